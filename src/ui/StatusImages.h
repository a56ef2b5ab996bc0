// The seven status images, drawn as SVG and compiled into the program, loaded
// by the names the status menu's table gives them ("con1.ico" ... ).
#pragma once

#include <QIcon>
#include <QList>
#include <QString>

namespace sentrel {

class StatusImages {
public:
    // Slots of the status-icon array.
    static constexpr int kConnected = 0; // also the connecting animation's first frame
    static constexpr int kDisconnected = 4;
    static constexpr int kCount = 7;

    // The image names in slot order.
    static const QList<QString> &names();
    // The image of a name, drawn sharp at whatever size it is shown at (and
    // only when it is shown); a null icon for an unknown name.
    static QIcon imageNamed(const QString &name);
    // All seven, in slot order.
    static QList<QIcon> load();
    static QIcon image(int slot);
};

} // namespace sentrel

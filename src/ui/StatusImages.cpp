#include "ui/StatusImages.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "log/DebuggingMessages.h"

// The resources live in a static library: their registration must be pulled in
// by name, or the linker drops it.
static void initStatusImageResources() {
    Q_INIT_RESOURCE(StatusImages);
}

namespace sentrel {

namespace {

// Rendered at each size instead of scaled from one bitmap, so the outline stays
// crisp at 16 pixels and the 64-pixel image is not a blown-up small one.
constexpr int kSizes[] = {16, 22, 24, 32, 48, 64, 128};

} // namespace

const QList<QString> &StatusImages::names() {
    static const QList<QString> list = {QStringLiteral("con1.ico"),           QStringLiteral("con2.ico"),
                                        QStringLiteral("con3.ico"),           QStringLiteral("con4.ico"),
                                        QStringLiteral("discon.ico"),         QStringLiteral("attention.ico"),
                                        QStringLiteral("disconattention.ico")};
    return list;
}

QIcon StatusImages::imageNamed(const QString &name) {
    static const bool registered = (initStatusImageResources(), true);
    (void)registered;
    QSvgRenderer renderer(QStringLiteral(":/status/") + name);
    if (!renderer.isValid()) {
        SENTREL_LOG("no status image %s", qUtf8Printable(name));
        return QIcon();
    }
    QIcon icon;
    for (int size : kSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QList<QIcon> StatusImages::load() {
    QList<QIcon> icons;
    for (const QString &name : names())
        icons.append(imageNamed(name));
    return icons;
}

QIcon StatusImages::image(int slot) {
    if (slot < 0 || slot >= kCount) return QIcon();
    return imageNamed(names().at(slot));
}

} // namespace sentrel

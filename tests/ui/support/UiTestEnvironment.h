// Checks the window tests share: where the agent's data goes, accessible names
// and the keyboard order.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace uitest {

// $XDG_DATA_HOME/Sentrel.
QString applicationSupportDirectory();

// Every control under window that a screen reader cannot read, by object name:
// a field or button with no accessible name, or a label whose accessible name
// hides its text.
QStringList controlsWithoutAccessibleName(QWidget *window);

// The widget Tab moves to from w.
QWidget *nextTabStop(QWidget *w);

} // namespace uitest

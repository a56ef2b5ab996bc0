// Checks the window tests share: where the agent's data goes, accessible names
// and the keyboard order.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace uitest {

// $XDG_DATA_HOME/Sentrel.
QString applicationSupportDirectory();

// Every focusable control under window that has no accessible name, by object name.
QStringList controlsWithoutAccessibleName(QWidget *window);

// The widget Tab moves to from w.
QWidget *nextTabStop(QWidget *w);

} // namespace uitest

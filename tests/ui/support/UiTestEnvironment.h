// What every window test needs: private settings and data directories (so the
// user's own files are never read or changed) and a QApplication.
#pragma once

#include <QString>

class QWidget;

namespace uitest {

// Points XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CONFIG_DIRS, XDG_RUNTIME_DIR and HOME at a
// temporary directory removed at exit. Call first thing in main.
void usePrivateXdgDirectories();
// $XDG_DATA_HOME/Sentrel.
QString applicationSupportDirectory();

// Creates the application (offscreen unless a platform is chosen), runs the
// tests and returns their result.
int runAllTests(int argc, char **argv);

// Every focusable control under window that has no accessible name, by object name.
QStringList controlsWithoutAccessibleName(QWidget *window);

// The widget Tab moves to from w.
QWidget *nextTabStop(QWidget *w);

} // namespace uitest

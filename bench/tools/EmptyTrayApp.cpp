// The yardstick of the agent's start and idle figures: a Qt program that shows a
// status icon with a one-entry menu and does nothing else.
//
//   sentrel-bench-emptyqt              quit as soon as the event loop runs
//   sentrel-bench-emptyqt SECONDS      stay idle that long, then quit
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGreen);
    QSystemTrayIcon icon{QIcon(pixmap)};
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
    icon.setContextMenu(&menu);
    icon.show();
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    return app.exec();
}

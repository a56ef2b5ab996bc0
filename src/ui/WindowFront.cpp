#include "ui/WindowFront.h"

#include <QWidget>

namespace sentrel::windowfront {

void keepOnScreen(QWidget *window) {
    window->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
}

void bringToFront(QWidget *window) {
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    // Some window managers refuse the first activation of a window that was
    // just mapped; raising it once more keeps it at least on top.
    window->raise();
}

} // namespace sentrel::windowfront

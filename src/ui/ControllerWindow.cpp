#include "ui/ControllerWindow.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QRegularExpression>

namespace sentrel {

QByteArray buttonTitle(const QAbstractButton *button) {
    QString title = button->text();
    title.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    return title.toUtf8();
}

ControllerWindow::ControllerWindow(QWidget *parent) : QDialog(parent) {}

void ControllerWindow::closeEvent(QCloseEvent *event) {
    // QDialog would turn a close into reject(), which is Escape's meaning here;
    // a close is only a close.
    event->accept();
    if (willClose_) willClose_();
}

void ControllerWindow::reject() {
    if (escape_)
        escape_();
    else
        close();
}

} // namespace sentrel

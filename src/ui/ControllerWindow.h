// The window a controller loads its window description into. It tells its
// controller when it is about to close, however that happens (its own close
// button, the title bar, the window manager), and what Escape means, so that
// each controller can keep its close handling in one place.
#pragma once

#include <QDialog>

#include <functional>

class QAbstractButton;

namespace sentrel {

// A button's title as the user reads it, without its mnemonic marker, for log lines.
QByteArray buttonTitle(const QAbstractButton *button);

class ControllerWindow : public QDialog {
    Q_OBJECT
public:
    explicit ControllerWindow(QWidget *parent = nullptr);

    // Runs once for every close, before the window is hidden.
    void setWillClose(std::function<void()> handler) { willClose_ = std::move(handler); }
    // Escape; without a handler it closes the window.
    void setEscape(std::function<void()> handler) { escape_ = std::move(handler); }

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    std::function<void()> willClose_;
    std::function<void()> escape_;
};

} // namespace sentrel

// The credentials dialog: asks for the user name and password, validates them,
// waits while the engine authenticates and shows the failure text when the PDP
// rejects them. It never talks to the engine: its delegate gets the answer.
//
// The widgets keep the names of the window description "PasswordAuth":
// usernameField, passwordField, messageField, savePasswordButton, okButton,
// cancelButton, progressIndicator, pleaseWaitField.
#pragma once

#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

#include "platform/SecretText.h"

class QLineEdit;

namespace Ui {
class PasswordAuth;
}

namespace sentrel {

class QVPasswordAuthDelegate;

class PasswordAuthController : public QDialog {
    Q_OBJECT

public:
    // init: loads "PasswordAuth"; no delegate; saving allowed.
    explicit PasswordAuthController(QWidget *parent = nullptr);
    ~PasswordAuthController() override;

    bool savePasswordEnabled() const { return savePasswordEnabled_; }
    // Also updates the check box while the dialog takes input.
    void setSavePasswordEnabled(bool enabled);
    QVPasswordAuthDelegate *authDelegate() const { return authDelegate_; }
    void setAuthDelegate(QVPasswordAuthDelegate *delegate) { authDelegate_ = delegate; }

    // Shows the window, raises it and asks the window manager for the focus.
    void showDialog();

    // The two buttons.
    void okButton();
    void cancelButton();
    // The PDP rejected the credentials: failure text, input state again, the
    // typed user name and password back in their fields.
    void faildAuthentication();

    void lockUI();
    void unLockUI();
    // Empty fields, no message, input state; forgets the typed password.
    void clear();

    // Sets a field's text on the main thread (from any thread, without waiting);
    // a null text gives the empty text.
    static void setTextField(QLineEdit *field, const QString &text);
    // A copy of a field's text in a wiping buffer; nothing (and a log line) for
    // a missing field.
    static std::optional<platform::SecretText> getFieldText(QLineEdit *field);

    void setUsername(const QString &username);
    QString getUsername() const;
    platform::SecretText getPassword() const;
    // True only when saving is allowed and the check box is on.
    bool isSavePassword() const;

protected:
    // Closing from the title bar answers nothing: the fields are cleared and the
    // owner shows the dialog again.
    void closeEvent(QCloseEvent *event) override;
    // Escape is Cancel.
    void reject() override;

private:
    void windowDidLoad();
    void windowWillClose();
    void showMessage(const QString &text);
    platform::SecretText takePassword();
    void wipePasswordField();

    std::unique_ptr<Ui::PasswordAuth> ui_;
    QVPasswordAuthDelegate *authDelegate_ = nullptr;
    bool savePasswordEnabled_ = true;
    bool locked_ = false;
    // The password handed over last, kept in a wiping buffer only to put it back
    // into its field after a rejection.
    platform::SecretText typedPassword_;
};

} // namespace sentrel

/*
 * Collects a user name and password and hands them to the delegate's authCtrl, which receives this
 * dialog, the trimmed name, the password in a SecretText and whether to save it. OK checks both
 * fields, then locks the input and shows the progress widgets until the owner calls
 * faildAuthentication or clear. Cancel and Escape send an empty name, an empty secret and no
 * saving. A copy of the handed-over password stays in typedPassword_ so that a rejection can
 * refill the field; clear, closing and destruction wipe it. locked_ decides whether OK acts and
 * whether setSavePasswordEnabled touches the check box.
 */
#include "ui/PasswordAuthController.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>

#include "log/DebuggingMessages.h"
#include "ui/QVPasswordAuthDelegate.h"
#include "ui/WindowFront.h"
#include "ui_PasswordAuth.h"

namespace sentrel {

PasswordAuthController::PasswordAuthController(QWidget *parent)
    : QDialog(parent), ui_(std::make_unique<Ui::PasswordAuth>()) {
    // setupUi must run first, because the connections below and windowDidLoad reach widgets that
    // it creates.
    ui_->setupUi(this);
    QObject::connect(ui_->okButton, &QPushButton::clicked, this, &PasswordAuthController::okButton);
    QObject::connect(ui_->cancelButton, &QPushButton::clicked, this, &PasswordAuthController::cancelButton);
    // Hides the message and progress widgets, so a new dialog starts in the input state.
    windowDidLoad();
}

PasswordAuthController::~PasswordAuthController() {
    SENTREL_LOG("%s: called", "dealloc");
    // The field's text and the kept copy are both wiped here, before the widgets go away with ui_.
    wipePasswordField();
    typedPassword_.clear();
}

void PasswordAuthController::windowDidLoad() {
    windowfront::keepOnScreen(this);
    setTabOrder(ui_->usernameField, ui_->passwordField);
    setTabOrder(ui_->passwordField, ui_->savePasswordButton);
    setTabOrder(ui_->savePasswordButton, ui_->okButton);
    setTabOrder(ui_->okButton, ui_->cancelButton);
    ui_->usernameField->setFocus();
    // savePasswordEnabled_ starts true, so the check box starts enabled until
    // setSavePasswordEnabled says otherwise.
    ui_->savePasswordButton->setEnabled(savePasswordEnabled_);
    ui_->messageField->hide();
    ui_->progressIndicator->hide();
    ui_->pleaseWaitField->hide();
}

void PasswordAuthController::setSavePasswordEnabled(bool enabled) {
    savePasswordEnabled_ = enabled;
    // While the dialog is locked the box stays disabled; unLockUI applies the stored flag later.
    if (!locked_) ui_->savePasswordButton->setEnabled(enabled);
}

void PasswordAuthController::showDialog() {
    windowfront::bringToFront(this);
}

void PasswordAuthController::showMessage(const QString &text) {
    ui_->messageField->setText(text);
    ui_->messageField->show();
}

void PasswordAuthController::okButton() {
    // A click during a pending attempt is ignored; lockUI has also disabled the button.
    if (locked_) return;
    // A name of blanks only is no name; the name goes on without surrounding
    // blanks, as the terminal front end sends it.
    const QString username = ui_->usernameField->text().trimmed();
    // The name is checked before the password, so with both fields empty only the username message
    // shows.
    if (username.isEmpty()) {
        showMessage(tr("Please fill in a username"));
        SENTREL_LOG("No username from authentication dialog");
        return;
    }
    if (ui_->passwordField->text().isEmpty()) {
        showMessage(tr("Please fill in a password"));
        SENTREL_LOG("No password from authentication dialog");
        return;
    }
    // Locking comes first, so no further typing or clicks arrive while the attempt is pending.
    lockUI();
    platform::SecretText password = takePassword();
    // The clone is what faildAuthentication puts back; the password itself moves to the delegate.
    typedPassword_ = password.clone();
    // A checked box counts only while saving is allowed, the same rule that isSavePassword uses.
    const bool save = ui_->savePasswordButton->isChecked() && savePasswordEnabled_;
    if (authDelegate_ == nullptr) {
        SENTREL_LOG("no delegate for the credentials");
        return;
    }
    authDelegate_->authCtrl(this, username, std::move(password), save);
}

void PasswordAuthController::cancelButton() {
    if (authDelegate_ == nullptr) return;
    // The delegate tells Cancel from OK by the empty name and secret; the dialog is neither closed
    // nor cleared here.
    authDelegate_->authCtrl(this, QString(), platform::SecretText(), false);
}

void PasswordAuthController::faildAuthentication() {
    showMessage(tr("Authentication failed:bad credentials"));
    // The field still holds the mask from takePassword; this puts the real characters back.
    if (!typedPassword_.isEmpty())
        ui_->passwordField->setText(
            QString::fromUtf8(typedPassword_.c_str(), qsizetype(typedPassword_.size())));
    unLockUI();
    // Focus and a full selection mean the next typing replaces the rejected password.
    ui_->passwordField->setFocus();
    ui_->passwordField->selectAll();
}

void PasswordAuthController::lockUI() {
    locked_ = true;
    ui_->okButton->setEnabled(false);
    ui_->usernameField->setEnabled(false);
    ui_->passwordField->setEnabled(false);
    ui_->savePasswordButton->setEnabled(false);
    ui_->progressIndicator->show();
    ui_->pleaseWaitField->show();
}

void PasswordAuthController::unLockUI() {
    locked_ = false;
    ui_->okButton->setEnabled(true);
    ui_->usernameField->setEnabled(true);
    ui_->passwordField->setEnabled(true);
    // The check box follows savePasswordEnabled_ instead of simply turning on.
    ui_->savePasswordButton->setEnabled(savePasswordEnabled_);
    ui_->progressIndicator->hide();
    ui_->pleaseWaitField->hide();
}

void PasswordAuthController::clear() {
    ui_->usernameField->clear();
    wipePasswordField();
    typedPassword_.clear();
    ui_->messageField->clear();
    ui_->messageField->hide();
    // unLockUI also hides the progress widgets, so a cleared dialog takes input again even if an
    // attempt was pending.
    unLockUI();
    ui_->usernameField->setFocus();
}

platform::SecretText PasswordAuthController::takePassword() {
    // Give the field a mask of the same length first: the string we hold is then
    // the only one that refers to the typed characters, so overwriting it in
    // place leaves no copy in the widget. The field keeps its dots meanwhile.
    QString typed = ui_->passwordField->text();
    // Example: "abc" becomes "000", and the field still shows three dots.
    ui_->passwordField->setText(QString(typed.size(), QLatin1Char('0')));
    return platform::SecretText::fromString(typed);
}

void PasswordAuthController::wipePasswordField() {
    QString typed = ui_->passwordField->text();
    ui_->passwordField->clear();
    platform::SecretText::fromString(typed).clear();
}

void PasswordAuthController::setTextField(QLineEdit *field, const QString &text) {
    if (field == nullptr) {
        SENTREL_LOG("%s: field is nil", "setTextField");
        return;
    }
    QPointer<QLineEdit> target(field);
    const QString value = text.isNull() ? QString(QLatin1String("")) : text;
    // The lambda is queued on the field's thread, so this call returns at once; the QPointer makes
    // it do nothing if the field is deleted before it runs.
    QMetaObject::invokeMethod(
        field,
        [target, value] {
            if (target) target->setText(value);
        },
        Qt::QueuedConnection);
}

std::optional<platform::SecretText> PasswordAuthController::getFieldText(QLineEdit *field) {
    if (field == nullptr) {
        SENTREL_LOG("%s: field is nil", "getFieldText");
        return std::nullopt;
    }
    QString copy = field->text();
    // The copy shares the field's buffer; detach it before overwriting so the
    // field keeps its text.
    copy.detach();
    return platform::SecretText::fromString(copy);
}

void PasswordAuthController::setUsername(const QString &username) {
    setTextField(ui_->usernameField, username);
}

QString PasswordAuthController::getUsername() const {
    return ui_->usernameField->text();
}

platform::SecretText PasswordAuthController::getPassword() const {
    std::optional<platform::SecretText> text = getFieldText(ui_->passwordField);
    // A missing field gives the caller an empty secret.
    return text ? std::move(*text) : platform::SecretText();
}

bool PasswordAuthController::isSavePassword() const {
    return savePasswordEnabled_ && ui_->savePasswordButton->isChecked();
}

void PasswordAuthController::closeEvent(QCloseEvent *event) {
    // Not QDialog's handler: it would turn the close into a Cancel.
    windowWillClose();
    // Accepting lets the window close; clear has already reset the fields and wiped the password.
    event->accept();
}

void PasswordAuthController::windowWillClose() {
    clear();
}

void PasswordAuthController::reject() {
    // Escape goes through the delegate like the Cancel button, and QDialog does not close the
    // window itself.
    cancelButton();
}

} // namespace sentrel

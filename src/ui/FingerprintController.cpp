#include "ui/FingerprintController.h"

#include <QCloseEvent>
#include <QFont>
#include <QStyle>

#include "engine/DisplayText.h"
#include "engine/TrustQuestion.h"
#include "log/DebuggingMessages.h"
#include "ui/QVFingerprintDelegate.h"
#include "ui/WindowFront.h"
#include "ui_Fingerprint.h"

namespace sentrel {

namespace {

constexpr int kWarningIconSize = 48;

} // namespace

FingerprintController::FingerprintController(const QString &host, const QString &fingerprint,
                                             const QString &cn, bool fingerprintChanged, QWidget *parent)
    : QDialog(parent), ui_(std::make_unique<Ui::Fingerprint>()), host_(host), fingerprint_(fingerprint),
      cn_(cn), fingerprintChanged_(fingerprintChanged) {
    ui_->setupUi(this);
    QObject::connect(ui_->trustButtonLabel, &QPushButton::clicked, this, &FingerprintController::trustButton);
    QObject::connect(ui_->dontTrustButtonLabel, &QPushButton::clicked, this,
                     &FingerprintController::dontTrustButton);
    awakeFromNib();
    windowDidLoad();
}

FingerprintController::~FingerprintController() {
    SENTREL_LOG("%s: called", "dealloc");
}

void FingerprintController::awakeFromNib() {
    // The first field names the certificate, not the host we connected to: the
    // name is what the administrator can confirm. Both come from the server, so
    // control, format and separator characters are shown as "?" and never
    // break the layout or reorder the text.
    ui_->hostField->setText(printable(cn_));
    ui_->fingerprintField->setText(printable(fingerprint_));
    failureForm_ = fingerprint_.isEmpty() || cn_.isEmpty();
    ui_->trustButtonLabel->setVisible(!failureForm_);
    if (!failureForm_) {
        ui_->dontTrustButtonLabel->setText(tr("Don't Trust"));
        ui_->dontTrustButtonLabel->setAccessibleName(tr("Don't trust this server"));
        // A changed certificate is no first contact: its own words replace the
        // first sentence, under the warning above.
        const QString opening =
            fingerprintChanged_
                ? tr("This server presents a certificate that differs from the one you approved before.")
                : tr("This is the first time you are connecting to this server.");
        ui_->trustText->setText(
            opening + tr("\nTo be absolutely sure that no one is impersonating your identity server, "
                         "compare the information below to the information provided by your System "
                         "Administrator.\n\nDo you approve this information as Valid?"));
        showChangedWarning();
        return;
    }
    ui_->dontTrustButtonLabel->setText(QStringLiteral("OK"));
    ui_->dontTrustButtonLabel->setAccessibleName(QStringLiteral("OK"));
    ui_->trustText->setText(
        tr("Validation of the certificate failed.\n\nPlease contact your system administrator."));
    showChangedWarning();
}

void FingerprintController::showQuestion(const TrustQuestion &question) {
    host_ = question.host;
    fingerprint_ = question.fingerprint;
    cn_ = question.cn;
    fingerprintChanged_ = question.changed;
    replacedApproval_ = replacedApprovalText(question);
    awakeFromNib();
    adjustSize();
}

void FingerprintController::windowDidLoad() {
    windowfront::keepOnScreen(this);
    ui_->dontTrustButtonLabel->setFocus();
}

void FingerprintController::setFingerprintChanged(bool changed) {
    fingerprintChanged_ = changed;
    awakeFromNib();
}

void FingerprintController::showChangedWarning() {
    const bool show = fingerprintChanged_ && !failureForm_;
    ui_->changedWarning->setVisible(show);
    if (!show) {
        ui_->trustButtonLabel->setDefault(!failureForm_);
        ui_->dontTrustButtonLabel->setDefault(failureForm_);
        return;
    }
    ui_->changedWarningIcon->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kWarningIconSize, kWarningIconSize));
    QFont bold = ui_->changedWarningText->font();
    bold.setBold(true);
    ui_->changedWarningText->setFont(bold);
    const QString replaced = replacedApproval_.isEmpty()
                                 ? tr("It differs from the certificate you approved for this server before.")
                                 : replacedApproval_;
    ui_->changedWarningText->setText(tr("WARNING: THE SERVER'S CERTIFICATE HAS CHANGED!\n") + replaced +
                                     tr(" Someone could be intercepting your connection right now (a "
                                        "man-in-the-middle attack), or your administrator has replaced the "
                                        "server's certificate.\nDo not trust it unless your administrator "
                                        "confirms this fingerprint."));
    // A reflexive Return must not approve a changed certificate.
    ui_->trustButtonLabel->setDefault(false);
    ui_->dontTrustButtonLabel->setDefault(true);
    ui_->dontTrustButtonLabel->setFocus();
}

void FingerprintController::showDialog() {
    windowfront::bringToFront(this);
}

QString FingerprintController::getHost() const {
    return ui_->hostField->text();
}

QString FingerprintController::getFingerprint() const {
    return ui_->fingerprintField->text();
}

void FingerprintController::trustButton() {
    answer(1);
}

void FingerprintController::dontTrustButton() {
    answer(0);
}

void FingerprintController::answer(int response) {
    if (fpDelegate_ == nullptr) return;
    // The words as the engine gave them: the field shows them with any control
    // character replaced, which only a broken certificate could carry.
    fpDelegate_->fpCtrl(this, response, fingerprint_, cn_);
}

void FingerprintController::closeEvent(QCloseEvent *event) {
    // Not QDialog's handler: it would turn the close into an answer.
    event->accept();
}

void FingerprintController::reject() {
    dontTrustButton();
}

} // namespace sentrel

#include "ui/FingerprintController.h"

#include <QCloseEvent>
#include <QFont>
#include <QStyle>

#include "log/DebuggingMessages.h"
#include "ui/DisplayText.h"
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
    // control characters are shown as "?" and never break the layout.
    ui_->hostField->setText(displaytext::printable(cn_));
    ui_->fingerprintField->setText(displaytext::printable(fingerprint_));
    if (!fingerprint_.isEmpty() && !cn_.isEmpty()) {
        ui_->trustText->setText(tr(
            "This is the first time you are connecting to this server.\nTo be absolutely sure that no one is "
            "impersonating your identity server, compare the information below to the information provided "
            "by your System Administrator.\n\nDo you approve this information as Valid?"));
        ui_->trustButtonLabel->setDefault(true);
        showChangedWarning();
        return;
    }
    failureForm_ = true;
    ui_->trustButtonLabel->hide();
    ui_->dontTrustButtonLabel->setText(QStringLiteral("OK"));
    ui_->dontTrustButtonLabel->setAccessibleName(QStringLiteral("OK"));
    ui_->dontTrustButtonLabel->setDefault(true);
    ui_->trustText->setText(
        tr("Validation of the certificate failed.\n\nPlease contact your system administrator."));
}

void FingerprintController::windowDidLoad() {
    windowfront::keepOnScreen(this);
    ui_->dontTrustButtonLabel->setFocus();
}

void FingerprintController::setFingerprintChanged(bool changed) {
    fingerprintChanged_ = changed;
    showChangedWarning();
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
    ui_->changedWarningText->setText(
        tr("WARNING: THE SERVER'S CERTIFICATE HAS CHANGED!\n"
           "It differs from the certificate you approved for this server before. Someone could be "
           "intercepting your connection right now (a man-in-the-middle attack), or your administrator has "
           "replaced the server's certificate.\n"
           "Do not trust it unless your administrator confirms this fingerprint."));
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

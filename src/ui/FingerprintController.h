// The fingerprint dialog: shows the PDP certificate's common name and
// fingerprint and asks whether to trust it; a certificate that failed
// validation gets only an explanation and an OK button. A fingerprint that
// differs from the one approved before is announced above the words with a
// warning icon and text, and then "Don't Trust" is the default button.
//
// The widgets keep the names of the window description "Fingerprint": hostField,
// fingerprintField, trustText, trustButtonLabel, dontTrustButtonLabel, and
// changedWarning (with changedWarningIcon and changedWarningText).
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class Fingerprint;
}

namespace sentrel {

class QVFingerprintDelegate;
struct TrustQuestion;

class FingerprintController : public QDialog {
    Q_OBJECT

public:
    // initWithHost:fingerprint:cn:fingerprintChanged: loads "Fingerprint" and
    // fills its texts; no delegate.
    FingerprintController(const QString &host, const QString &fingerprint, const QString &cn,
                          bool fingerprintChanged, QWidget *parent = nullptr);
    ~FingerprintController() override;

    QVFingerprintDelegate *fpDelegate() const { return fpDelegate_; }
    void setFpDelegate(QVFingerprintDelegate *delegate) { fpDelegate_ = delegate; }
    bool fingerprintChanged() const { return fingerprintChanged_; }
    void setFingerprintChanged(bool changed);

    // Replaces what the dialog shows by another question (the engine now
    // waits for that one), with the changed warning naming the approval it
    // would replace.
    void showQuestion(const TrustQuestion &question);

    // Shows the window, raises it and asks the window manager for the focus.
    void showDialog();

    // Answer 1 or 0 with the shown fingerprint and the common name.
    void trustButton();
    void dontTrustButton();

    // The texts the dialog shows.
    QString getHost() const;
    QString getFingerprint() const;
    QString getCN() const { return cn_; }
    // The PDP host the certificate came from.
    QString host() const { return host_; }

protected:
    // Closing from the title bar answers nothing; the owner shows it again.
    void closeEvent(QCloseEvent *event) override;
    // Escape is the safe answer: do not trust.
    void reject() override;

private:
    void awakeFromNib();
    void windowDidLoad();
    void showChangedWarning();
    void answer(int response);

    std::unique_ptr<Ui::Fingerprint> ui_;
    QVFingerprintDelegate *fpDelegate_ = nullptr;
    QString host_;
    QString fingerprint_;
    QString cn_;
    bool fingerprintChanged_ = false;
    QString replacedApproval_; // the sentence naming the approval a changed certificate replaces
    bool failureForm_ = false;
};

} // namespace sentrel

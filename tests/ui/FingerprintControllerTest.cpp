// The fingerprint dialog through its widgets: the texts it shows, the failure
// form with its one OK button, the answers, and the warning for a changed
// certificate.
#include "ui/FingerprintController.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/TrustQuestion.h"
#include "support/UiTestEnvironment.h"
#include "ui/QVFingerprintDelegate.h"

using namespace sentrel;

namespace {

// The fingerprint words the dialog is built with; the getters and every recorded answer must
// return them unchanged.
const QString kWords = QStringLiteral("ROME SLED TOGO HURL BIAS FLOG OAT SAC JAM DRAB LENT BERG");
const QString kCn = QStringLiteral("pdp.example.test");
// The explanation for a first contact; the changed-certificate test builds its expected text from
// this by swapping the first sentence.
const QString kFirstContact = QStringLiteral(
    "This is the first time you are connecting to this server.\nTo be absolutely sure that no one is "
    "impersonating your identity server, compare the information below to the information provided by your "
    "System Administrator.\n\nDo you approve this information as Valid?");
// Expected whenever the fingerprint or the common name is empty, including when the certificate is
// also marked as changed.
const QString kValidationFailed =
    QStringLiteral("Validation of the certificate failed.\n\nPlease contact your system administrator.");

// One recorded delegate call; keeping the controller pointer lets a test check that the answer
// names the dialog that sent it.
struct Answer {
    FingerprintController *controller;
    int response;
    QString fingerprint;
    QString cn;
};

// Records every fpCtrl call in order, so a test can count the answers and check which response
// each gesture gave.
class RecordingFingerprintDelegate : public QVFingerprintDelegate {
public:
    void fpCtrl(FingerprintController *controller, int response, const QString &fingerprint,
                const QString &cn) override {
        answers.push_back({controller, response, fingerprint, cn});
    }
    std::vector<Answer> answers;
};

// Builds a dialog for a fixed address and attaches the delegate before showing it, so the first
// answer is already recorded.
struct Dialog {
    Dialog(const QString &fingerprint, const QString &cn, bool changed)
        : controller(QStringLiteral("10.0.0.5"), fingerprint, cn, changed) {
        controller.setFpDelegate(&delegate);
        controller.showDialog();
    }
    // Looks a child up by object name; a missing widget is reported as a failure that names it,
    // and the test goes on.
    template <class T> T *widget(const char *name) {
        T *w = controller.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QPushButton *trust() { return widget<QPushButton>("trustButtonLabel"); }
    QPushButton *dontTrust() { return widget<QPushButton>("dontTrustButtonLabel"); }
    QString trustText() { return widget<QLabel>("trustText")->text(); }
    // isVisible is true only when the frame and all its ancestors are shown, so this depends on
    // the dialog being shown by the constructor.
    bool warningShown() { return widget<QFrame>("changedWarning")->isVisible(); }

    // Declared before the controller, so it is built first and destroyed last, and it outlives the
    // controller that holds its address.
    RecordingFingerprintDelegate delegate;
    FingerprintController controller;
};

TEST(FingerprintControllerTest, ShowsTheCommonNameAndWordsAndAnswersBothWays) {
    Dialog d(kWords, kCn, false);
    EXPECT_EQ(d.widget<QLabel>("hostField")->text(), kCn);
    EXPECT_EQ(d.controller.getHost(), kCn);
    // host() is the address the dialog was built with, while getHost() returns the common name.
    EXPECT_EQ(d.controller.host(), "10.0.0.5");
    EXPECT_EQ(d.controller.getFingerprint(), kWords);
    EXPECT_EQ(d.trustText(), kFirstContact);
    EXPECT_TRUE(d.trust()->isVisible());
    EXPECT_TRUE(d.dontTrust()->isVisible());
    EXPECT_FALSE(d.warningShown());
    // Every control in the dialog must carry an accessible name.
    EXPECT_TRUE(uitest::controlsWithoutAccessibleName(&d.controller).isEmpty());

    QTest::mouseClick(d.trust(), Qt::LeftButton);
    QTest::mouseClick(d.dontTrust(), Qt::LeftButton);
    // Escape is the safe answer; closing the window is none.
    QTest::keyClick(&d.controller, Qt::Key_Escape);
    // Closing sends no answer, so exactly the three answers from trust, don't trust and Escape are
    // recorded.
    d.controller.close();
    ASSERT_EQ(d.delegate.answers.size(), 3u);
    // Trust answers 1; Don't Trust and Escape both answer 0.
    const int expected[] = {1, 0, 0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d.delegate.answers[i].controller, &d.controller);
        EXPECT_EQ(d.delegate.answers[i].response, expected[i]);
        EXPECT_EQ(d.delegate.answers[i].fingerprint, kWords);
        EXPECT_EQ(d.delegate.answers[i].cn, kCn);
    }
}

// Covers an empty fingerprint, an empty name, and both empty with changed set; the last case shows
// that the failure form hides the changed warning.
TEST(FingerprintControllerTest, FailedValidationOffersOnlyOkWhichDeclines) {
    struct Case {
        QString fingerprint;
        QString cn;
        bool changed;
    } cases[] = {{QString(), kCn, false}, {kWords, QString(), false}, {QString(), QString(), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fingerprint.toStdString() + "/" + c.cn.toStdString());
        Dialog d(c.fingerprint, c.cn, c.changed);
        EXPECT_FALSE(d.trust()->isVisible());
        EXPECT_EQ(d.dontTrust()->text(), "OK");
        EXPECT_TRUE(d.dontTrust()->isDefault());
        EXPECT_EQ(d.trustText(), kValidationFailed);
        EXPECT_FALSE(d.warningShown());
        // Space activates the focused button, which here is the OK button.
        QTest::keyClick(d.dontTrust(), Qt::Key_Space);
        ASSERT_EQ(d.delegate.answers.size(), 1u);
        EXPECT_EQ(d.delegate.answers[0].response, 0);
    }
}

TEST(FingerprintControllerTest, AChangedCertificateIsAnnouncedAboveTheWords) {
    Dialog d(kWords, kCn, true);
    EXPECT_TRUE(d.controller.fingerprintChanged());
    ASSERT_TRUE(d.warningShown());
    const QString warning = d.widget<QLabel>("changedWarningText")->text();
    EXPECT_TRUE(warning.startsWith("WARNING: THE SERVER'S CERTIFICATE HAS CHANGED!"))
        << warning.toStdString();
    EXPECT_FALSE(d.widget<QLabel>("changedWarningIcon")->pixmap().isNull());
    // Above the explanation and the words.
    EXPECT_LT(d.widget<QFrame>("changedWarning")->geometry().bottom(), d.widget<QLabel>("trustText")->y());
    // Return does not approve it.
    EXPECT_TRUE(d.dontTrust()->isDefault());
    EXPECT_FALSE(d.trust()->isDefault());
    // Return activates the default button, so the recorded response is 0 and the changed
    // certificate is not approved.
    QTest::keyClick(&d.controller, Qt::Key_Return);
    ASSERT_EQ(d.delegate.answers.size(), 1u);
    EXPECT_EQ(d.delegate.answers[0].response, 0);
    // Under the warning, the changed certificate's own words: no first contact.
    EXPECT_EQ(
        d.trustText(),
        QString(kFirstContact)
            .replace("This is the first time you are connecting to this server.",
                     "This server presents a certificate that differs from the one you approved before."));

    // Clearing the flag hides the warning, makes Trust the default again and restores the
    // first-contact text.
    d.controller.setFingerprintChanged(false);
    EXPECT_FALSE(d.warningShown());
    EXPECT_TRUE(d.trust()->isDefault());
    EXPECT_EQ(d.trustText(), kFirstContact);
}

// The engine asks about another certificate while the dialog is open: the
// dialog shows that question, warning which approval it would replace, and
// answers about it.
TEST(FingerprintControllerTest, AnotherQuestionReplacesTheOneShown) {
    Dialog d(kWords, kCn, false);
    const TrustQuestion question{.host = "pdp2.example.test",
                                 .fingerprint = "OTHER WORDS",
                                 .cn = kCn,
                                 .changed = true,
                                 .replacedCn = kCn,
                                 .replacedFingerprint = kWords,
                                 .replacedHosts = {"pdp1.example.test", "10.0.0.5"}};
    // showQuestion replaces the host, the words and the warning in the dialog that is already
    // open, instead of opening a second one.
    d.controller.showQuestion(question);
    EXPECT_EQ(d.controller.host(), "pdp2.example.test");
    EXPECT_EQ(d.controller.getFingerprint(), "OTHER WORDS");
    ASSERT_TRUE(d.warningShown());
    EXPECT_TRUE(d.dontTrust()->isDefault());
    const QString warning = d.widget<QLabel>("changedWarningText")->text();
    // The warning names the new host, the certificate name, the name of the approval it replaces,
    // and that approval's hosts in their given order.
    EXPECT_NE(
        warning.indexOf("The server pdp2.example.test presents a certificate named pdp.example.test that "
                        "would replace the certificate you approved for pdp.example.test (approved at "
                        "pdp1.example.test, 10.0.0.5)."),
        -1)
        << warning.toStdString();
    EXPECT_EQ(d.trustText().indexOf("first time"), -1);
    QTest::mouseClick(d.trust(), Qt::LeftButton);
    ASSERT_EQ(d.delegate.answers.size(), 1u);
    // The answer carries the replacing fingerprint, not the one the dialog was built with.
    EXPECT_EQ(d.delegate.answers[0].fingerprint, "OTHER WORDS");

    // And back to a failed validation, then to a first contact.
    d.controller.showQuestion({.host = "pdp2.example.test", .fingerprint = QString(), .cn = kCn});
    EXPECT_FALSE(d.trust()->isVisible());
    EXPECT_EQ(d.trustText(), kValidationFailed);
    d.controller.showQuestion({.host = "pdp2.example.test", .fingerprint = kWords, .cn = kCn});
    EXPECT_TRUE(d.trust()->isVisible());
    // Leaving the failure form restores the Don't Trust label, which had read OK.
    EXPECT_EQ(d.dontTrust()->text(), "Don't Trust");
    EXPECT_FALSE(d.warningShown());
    EXPECT_EQ(d.trustText(), kFirstContact);
}

TEST(FingerprintControllerTest, ServerTextIsShownAsPlainSingleLineText) {
    // Line and paragraph separators, bidi controls and zero-width characters
    // are treated as the other control characters are.
    const QString hostile = QStringLiteral(
        "<b>pdp</b>\nFingerprint: FAKE\u202Etxt\u2028Trust it\u2029x\u2066y\u2069z\u200Bw\uFEFF");
    // The common name mixes HTML tags with a newline, bidi controls, line and paragraph
    // separators, zero-width characters and a byte-order mark.
    Dialog d(kWords, hostile, false);
    QLabel *host = d.widget<QLabel>("hostField");
    // Plain text, so the tags are shown as literal characters rather than as formatting.
    EXPECT_EQ(host->textFormat(), Qt::PlainText);
    // Each of the eight control or invisible characters becomes one '?', and the tags stay as
    // text.
    EXPECT_EQ(host->text(), QStringLiteral("<b>pdp</b>?Fingerprint: FAKE?txt?Trust it?x?y?z?w?"));
    QTest::mouseClick(d.trust(), Qt::LeftButton);
    ASSERT_EQ(d.delegate.answers.size(), 1u);
    // The answer names the certificate as it was presented.
    EXPECT_EQ(d.delegate.answers[0].cn, hostile);
}

} // namespace

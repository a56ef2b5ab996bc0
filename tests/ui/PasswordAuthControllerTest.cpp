// The credentials dialog driven through its widgets: what it says for missing
// input and in which order, the waiting state, the save choice, Cancel, and the
// failure text after a rejection.
#include "ui/PasswordAuthController.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/UiTestEnvironment.h"
#include "ui/QVPasswordAuthDelegate.h"

using namespace sentrel;

namespace {

// One recorded delegate call; the password is copied out of the SecretText into a std::string, so
// the test can still read it after the call returns.
struct Answer {
    PasswordAuthController *controller = nullptr;
    QString username;
    std::string password;
    bool save = false;
};

class RecordingAuthDelegate : public QVPasswordAuthDelegate {
public:
    // Appends every answer in call order, so the tests can check both how many times the dialog
    // answered and what each answer held.
    void authCtrl(PasswordAuthController *controller, const QString &username, platform::SecretText password,
                  bool save) override {
        answers.push_back({controller, username, std::string(password.view()), save});
    }
    // Empty means the dialog has not answered; the tests use its size to show that a locked dialog
    // or invalid input sends nothing more.
    std::vector<Answer> answers;
};

class PasswordAuthControllerTest : public ::testing::Test {
protected:
    // The delegate is attached before the dialog is shown, so an answer from the very first click
    // or key press is recorded.
    void SetUp() override {
        dialog.setAuthDelegate(&delegate);
        dialog.showDialog();
    }

    // Looks a child up by object name; a missing widget records a failure naming it, but the null
    // pointer is still returned to the caller.
    template <class T> T *widget(const char *name) {
        T *w = dialog.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLineEdit *username() { return widget<QLineEdit>("usernameField"); }
    QLineEdit *password() { return widget<QLineEdit>("passwordField"); }
    QLabel *message() { return widget<QLabel>("messageField"); }
    QCheckBox *saveBox() { return widget<QCheckBox>("savePasswordButton"); }
    QPushButton *ok() { return widget<QPushButton>("okButton"); }

    // Each field is cleared before typing, so looped cases and repeated calls replace the text
    // instead of appending to what earlier cases typed.
    void type(const QString &user, const QString &pass) {
        username()->clear();
        QTest::keyClicks(username(), user);
        password()->clear();
        QTest::keyClicks(password(), pass);
    }
    void clickOk() { QTest::mouseClick(ok(), Qt::LeftButton); }

    // True only if all four inputs are disabled and both the progress bar and the please-wait
    // label are visible; if any one of these differs, the result is false.
    bool locked() {
        return !ok()->isEnabled() && !username()->isEnabled() && !password()->isEnabled() &&
               !saveBox()->isEnabled() && widget<QProgressBar>("progressIndicator")->isVisible() &&
               widget<QLabel>("pleaseWaitField")->isVisible();
    }

    // Declared before the dialog, so it is destroyed after it, because members are destroyed in
    // reverse order.
    RecordingAuthDelegate delegate;
    PasswordAuthController dialog;
};

// The username is reported first even when both fields are empty, and a username of only spaces
// counts as missing; OK stays usable and the delegate is never called.
TEST_F(PasswordAuthControllerTest, MissingInputIsNamedUserFirstAndNothingIsSent) {
    struct Case {
        const char *user;
        const char *pass;
        const char *expected;
    } cases[] = {
        {"", "", "Please fill in a username"},
        {"", "secret", "Please fill in a username"},
        {"   ", "secret", "Please fill in a username"},
        {"alice", "", "Please fill in a password"},
    };
    for (const Case &c : cases) {
        // Labels each case as user/pass; for example, the second case shows as "/secret".
        SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
        type(QString::fromUtf8(c.user), QString::fromUtf8(c.pass));
        clickOk();
        EXPECT_TRUE(message()->isVisible());
        EXPECT_EQ(message()->text(), QString::fromUtf8(c.expected));
        EXPECT_TRUE(ok()->isEnabled());
        EXPECT_TRUE(delegate.answers.empty());
    }
}

TEST_F(PasswordAuthControllerTest, OkLocksTheDialogAndHandsOverThePassword) {
    // "s3cret pass" is 11 characters including the space, which is why the mask checked below is
    // eleven '0' characters.
    type("alice", "s3cret pass");
    // Return in the password field is OK.
    QTest::keyClick(password(), Qt::Key_Return);
    ASSERT_EQ(delegate.answers.size(), 1u);
    EXPECT_EQ(delegate.answers[0].controller, &dialog);
    EXPECT_EQ(delegate.answers[0].username, "alice");
    EXPECT_EQ(delegate.answers[0].password, "s3cret pass");
    EXPECT_FALSE(delegate.answers[0].save);
    EXPECT_TRUE(locked());
    // The widget no longer holds the typed characters, only a mask of their length.
    EXPECT_EQ(password()->text(), QString(11, QLatin1Char('0')));
    // getPassword reads the mask as well, so after submission the typed text is only in the
    // recorded answer.
    EXPECT_EQ(dialog.getPassword().view(), "00000000000");
    // A locked dialog answers once.
    clickOk();
    EXPECT_EQ(delegate.answers.size(), 1u);
}

TEST_F(PasswordAuthControllerTest, SaveOnlyWhereThePdpAllowsIt) {
    struct Case {
        bool allowed;
        bool checked;
        bool expected;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "allowed " << c.allowed << " checked " << c.checked);
        // Resets the dialog between cases; faildAuthentication at the end of the previous pass has
        // already unlocked it.
        dialog.clear();
        // The box is enabled and ticked before the real permission is applied, so each case starts
        // from the same state.
        dialog.setSavePasswordEnabled(true);
        saveBox()->setChecked(c.checked);
        dialog.setSavePasswordEnabled(c.allowed);
        EXPECT_EQ(saveBox()->isEnabled(), c.allowed);
        EXPECT_EQ(dialog.isSavePassword(), c.expected);
        type("alice", "pw");
        clickOk();
        ASSERT_FALSE(delegate.answers.empty());
        EXPECT_EQ(delegate.answers.back().save, c.expected);
        // After a rejection, the box returns to the allowed state rather than simply becoming
        // enabled.
        dialog.faildAuthentication();
        EXPECT_EQ(saveBox()->isEnabled(), c.allowed);
    }
}

// Cancel and Escape each still call the delegate, once each, with a null username, an empty
// password and no save, which is how "no credentials" is told apart from a submission.
TEST_F(PasswordAuthControllerTest, CancelAndEscapeAnswerNothing) {
    type("alice", "pw");
    QTest::mouseClick(widget<QPushButton>("cancelButton"), Qt::LeftButton);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    ASSERT_EQ(delegate.answers.size(), 2u);
    for (const Answer &a : delegate.answers) {
        EXPECT_TRUE(a.username.isNull());
        EXPECT_TRUE(a.password.empty());
        EXPECT_FALSE(a.save);
    }
}

TEST_F(PasswordAuthControllerTest, RejectionShowsTheFailureAndKeepsWhatWasTyped) {
    type("alice", "wrong");
    clickOk();
    dialog.faildAuthentication();
    // The failure text is "Authentication failed:" followed by the reason, with no space between
    // them.
    EXPECT_EQ(message()->text(), "Authentication failed:bad credentials");
    EXPECT_TRUE(message()->isVisible());
    EXPECT_FALSE(locked());
    EXPECT_TRUE(ok()->isEnabled());
    EXPECT_EQ(username()->text(), "alice");
    // The field showed a mask while locked; the rejection puts the typed password back.
    EXPECT_EQ(password()->text(), "wrong");

    // Trying again locks once more; the failure text stays until the answer.
    clickOk();
    EXPECT_TRUE(locked());
    EXPECT_TRUE(message()->isVisible());
    // The retry sends the same restored password a second time.
    ASSERT_EQ(delegate.answers.size(), 2u);
    EXPECT_EQ(delegate.answers[1].password, "wrong");
}

// Closing after a rejection empties both fields, hides the message and re-enables OK, without
// sending another answer.
TEST_F(PasswordAuthControllerTest, ClosingTheWindowClearsItWithoutAnAnswer) {
    type("alice", "wrong");
    clickOk();
    dialog.faildAuthentication();
    dialog.close();
    EXPECT_TRUE(delegate.answers.size() == 1u);
    EXPECT_TRUE(username()->text().isEmpty());
    EXPECT_TRUE(password()->text().isEmpty());
    EXPECT_FALSE(message()->isVisible());
    EXPECT_TRUE(ok()->isEnabled());
    // A rejection arriving afterwards has no password to put back.
    dialog.showDialog();
    // Because closing cleared the stored password, a later rejection has nothing to restore.
    dialog.faildAuthentication();
    EXPECT_TRUE(password()->text().isEmpty());
}

TEST_F(PasswordAuthControllerTest, KeyboardOrderAndAccessibleNames) {
    // Focus starts in the username field, and Tab moves through username, password, save box and
    // OK in that order.
    EXPECT_EQ(dialog.focusWidget(), username());
    EXPECT_EQ(uitest::nextTabStop(username()), password());
    EXPECT_EQ(uitest::nextTabStop(password()), saveBox());
    EXPECT_EQ(uitest::nextTabStop(saveBox()), ok());
    // On failure, the message lists the controls that have no accessible name.
    EXPECT_TRUE(uitest::controlsWithoutAccessibleName(&dialog).isEmpty())
        << uitest::controlsWithoutAccessibleName(&dialog).join(' ').toStdString();
    EXPECT_EQ(password()->echoMode(), QLineEdit::Password);
}

TEST_F(PasswordAuthControllerTest, FieldHelpers) {
    // A null username is accepted before the real value is set.
    dialog.setUsername(QString());
    dialog.setUsername("bob");
    // Queued events are processed before the read, so the value is checked as the user would see
    // it.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.getUsername(), "bob");
    // A null field gives an empty optional rather than an empty string.
    EXPECT_FALSE(PasswordAuthController::getFieldText(nullptr).has_value());
    type("bob", "pw");
    // Unlike after submission, reading the password here returns the typed text and does not mask
    // it.
    EXPECT_EQ(dialog.getPassword().view(), "pw");
    // Reading the password leaves the field as it was.
    EXPECT_EQ(password()->text(), "pw");
}

} // namespace

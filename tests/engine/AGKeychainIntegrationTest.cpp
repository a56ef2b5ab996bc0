// Against a real gnome-keyring-daemon on a private session bus.
#include "engine/AGKeychain.h"

#include "TestSupport.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include <gtest/gtest.h>

using sentrel::AGKeychain;
using sentrel::platform::SecretText;

namespace {

testsupport::PrivateSecretService *g_service = nullptr;

// Environment variable that marks a child process started by rerunCurrentTest; when it is set, the
// locked-collection test runs its body, and TearDown skips cleanup because the collection can no
// longer be unlocked.
constexpr const char *kLockedMarker = "SENTREL_TEST_LOCKED_KEYRING";

// Wraps the text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so a'b becomes 'a'\''b'.
std::string shellQuote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What secret-tool, a second client of the same service, finds.
std::string lookupWithSecretTool(const std::string &account, int *rc = nullptr) {
    std::string out;
    // Looks the item up by the same three attributes the agent uses (label, description, account);
    // stderr is discarded so out holds only what secret-tool prints for the secret.
    const int code = testsupport::runCommand("secret-tool lookup label NAC description UserPwd account " +
                                                 shellQuote(account) + " 2>/dev/null",
                                             &out);
    // rc is optional because most callers only compare the text.
    if (rc) *rc = code;
    return out;
}

std::string password(const QString &user) {
    auto p = AGKeychain::getPasswordFromKeychainItem("NAC", "UserPwd", user);
    return p ? std::string(p->view()) : std::string("<none>");
}

class AGKeychainIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp dereferences g_service, so main must have set it; a service that failed to start
        // skips the test with its error instead of failing it.
        if (!g_service->ok()) GTEST_SKIP() << "no private secret service: " << g_service->error();
        // Log mode 1 with the log directory in a private temporary directory, so each test can
        // read Sentrel.log through log(); DebuggingMessages holds a raw pointer to these settings,
        // which TearDown clears first.
        settings_ = std::make_unique<sentrel::platform::Settings>(
            QString::fromStdString(logDir_.file("settings.json")), QString());
        settings_->setInteger(1, sentrel::kLogMode);
        settings_->setObject(QString::fromStdString(logDir_.path()), sentrel::kLogDirectory);
        sentrel::DebuggingMessages::setSettings(settings_.get());
    }
    void TearDown() override {
        sentrel::DebuggingMessages::setSettings(nullptr);
        if (getenv(kLockedMarker)) return;
        // Each test starts from an empty collection.
        for (const char *user : {"alice", "bob", "Jörg", "long"})
            for (int i = 0; i < 3 && AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", user); ++i)
                ASSERT_TRUE(AGKeychain::deleteKeychainItem("NAC", "UserPwd", user));
    }
    // Reads the whole log file at each call, so it includes lines from earlier steps of the same
    // test.
    std::string log() const { return testsupport::readFile(logDir_.file("Sentrel.log")); }

    testsupport::TempDir logDir_;
    std::unique_ptr<sentrel::platform::Settings> settings_;
};

} // namespace

TEST_F(AGKeychainIntegrationTest, ASavedPasswordIsFoundByTheAgentAndBySecretTool) {
    EXPECT_TRUE(AGKeychain::isStoreReachable());
    EXPECT_FALSE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "alice"));
    // A lookup of an absent item logs how many items matched; "0 items found" shows the search
    // itself ran and matched nothing.
    EXPECT_NE(log().find("0 items found"), std::string::npos);
    EXPECT_EQ(password("alice"), "<none>");

    ASSERT_TRUE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", SecretText("s3cret pass")));
    EXPECT_TRUE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "alice"));
    EXPECT_EQ(password("alice"), "s3cret pass");
    EXPECT_EQ(lookupWithSecretTool("alice"), "s3cret pass");
    // peek reads without trying to unlock; here the collection is unlocked, so it returns the
    // stored secret.
    auto peeked = AGKeychain::peekPasswordFromKeychainItem("NAC", "UserPwd", "alice");
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->view(), "s3cret pass");

    // Adding again for the same user replaces the secret instead of making a twin.
    ASSERT_TRUE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", SecretText("second")));
    EXPECT_EQ(password("alice"), "second");
    ASSERT_TRUE(AGKeychain::deleteKeychainItem("NAC", "UserPwd", "alice"));
    EXPECT_FALSE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "alice"));
}

TEST_F(AGKeychainIntegrationTest, AnItemStoredByAnotherToolIsFound) {
    ASSERT_EQ(
        testsupport::runCommand(
            "printf 'from-tool' | secret-tool store --label=NAC label NAC description UserPwd account bob"),
        0);
    EXPECT_TRUE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "bob"));
    EXPECT_EQ(password("bob"), "from-tool");
}

// Each miss differs from the stored item in one attribute by case, a trailing space, a missing
// last letter or an empty value, showing that matching is exact and neither case-folding nor by
// prefix.
TEST_F(AGKeychainIntegrationTest, AllThreeAttributesMatchExactly) {
    ASSERT_TRUE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", SecretText("pw")));
    const struct {
        const char *label, *description, *account;
    } misses[] = {
        {"NAC", "UserPwd", "Alice"}, {"NAC", "UserPwd", "alice "}, {"NAC", "UserPwd", "alic"},
        {"nac", "UserPwd", "alice"}, {"NAC", "userpwd", "alice"},  {"NAC", "", "alice"},
    };
    for (const auto &m : misses) {
        const std::string row = std::string(m.label) + "/" + m.description + "/" + m.account;
        EXPECT_FALSE(AGKeychain::checkForExistanceOfKeychainItem(m.label, m.description, m.account)) << row;
        EXPECT_FALSE(AGKeychain::getPasswordFromKeychainItem(m.label, m.description, m.account)) << row;
        EXPECT_FALSE(AGKeychain::modifyKeychainItem(m.label, m.description, m.account, SecretText("x")))
            << row;
        // Deleting an item that does not exist reports success, so deletion is idempotent.
        EXPECT_TRUE(AGKeychain::deleteKeychainItem(m.label, m.description, m.account)) << row;
    }
    EXPECT_EQ(password("alice"), "pw") << "no miss touched the item";
}

TEST_F(AGKeychainIntegrationTest, ModifyChangesOnlyTheMatchingUsersSecret) {
    ASSERT_TRUE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", SecretText("a1")));
    ASSERT_TRUE(AGKeychain::addKeychainItem("NAC", "UserPwd", "bob", SecretText("b1")));
    EXPECT_TRUE(AGKeychain::modifyKeychainItem("NAC", "UserPwd", "alice", SecretText("a2")));
    EXPECT_EQ(password("alice"), "a2");
    EXPECT_EQ(password("bob"), "b1");
    EXPECT_EQ(lookupWithSecretTool("alice"), "a2");
}

TEST_F(AGKeychainIntegrationTest, PasswordsKeepTheirUtf8AndAreCutAt1023Bytes) {
    // 1500 bytes are read back as their first 1023 bytes.
    const std::string longAscii(1500, 'p');
    // 1022 ASCII bytes and a two-byte letter: the cut at 1023 splits the letter.
    const std::string splitLetter = std::string(1022, 'q') + "é";
    const struct {
        const char *user;
        std::string stored, read;
    } cases[] = {
        {"Jörg", "pässwörd ✓", "pässwörd ✓"},
        {"long", longAscii, longAscii.substr(0, 1023)},
        {"alice", splitLetter, ""},
        {"bob", std::string(1023, 'r'), std::string(1023, 'r')},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(
            AGKeychain::addKeychainItem("NAC", "UserPwd", QString::fromUtf8(c.user), SecretText(c.stored)))
            << c.user;
        EXPECT_EQ(password(QString::fromUtf8(c.user)), c.read) << c.user;
    }
    // The user name is stored with its full UTF-8 form (5 bytes for "Jörg").
    EXPECT_EQ(lookupWithSecretTool("Jörg"), "pässwörd ✓");
    // "Jorg" does not find "Jörg": accented letters are not folded.
    EXPECT_FALSE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "Jorg"));
}

TEST_F(AGKeychainIntegrationTest, AnUnreadableSecretIsNotHandedOutAsAPassword) {
    // Bytes that are no UTF-8 text read as an empty password, which the engine
    // treats like no saved password and asks the user.
    ASSERT_EQ(testsupport::runCommand("printf '\\377\\376ab' | secret-tool store --label=NAC label NAC "
                                      "description UserPwd account bob"),
              0);
    EXPECT_TRUE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "bob"));
    EXPECT_EQ(password("bob"), "");
    // A null item reference gives no password rather than failing.
    EXPECT_FALSE(AGKeychain::getPasswordFromSecKeychainItemRef(nullptr));
}

TEST_F(AGKeychainIntegrationTest, ALockedCollectionThatCannotBeUnlockedGivesNoPassword) {
    // The collection stays locked for the rest of the process: run in a child
    // that has a service of its own.
    if (!getenv(kLockedMarker)) {
        std::string output;
        // Runs this test again in a child process with the marker set; exit code 0 means the
        // child's expectations passed, and its output is printed when they did not.
        EXPECT_EQ(testsupport::rerunCurrentTest(kLockedMarker, "", &output), 0) << output;
        return;
    }
    ASSERT_TRUE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", SecretText("pw")));
    QString none;
    EXPECT_TRUE(AGKeychain::getPasswordFromKeychainItem("NAC", "UserPwd", "alice", &none));
    EXPECT_FALSE(AGKeychain::getPasswordFromKeychainItem("NAC", "UserPwd", "nobody", &none));
    // Neither the hit nor the miss reports a problem while the collection is unlocked.
    EXPECT_TRUE(none.isEmpty()) << none.toStdString();
    // Locks the collection through the service itself, as a desktop session would.
    ASSERT_TRUE(g_service->lockCollection());
    // Reading ahead never unlocks: nothing, where a read would try.
    EXPECT_FALSE(AGKeychain::peekPasswordFromKeychainItem("NAC", "UserPwd", "alice"));
    // Unlocking needs the user at a prompt, which a headless session cannot show.
    EXPECT_EQ(password("alice"), "");
    // The reader learns why, for the user who expected the saved password.
    QString problem;
    AGKeychain::getPasswordFromKeychainItem("NAC", "UserPwd", "alice", &problem);
    EXPECT_NE(problem.toStdString().find("locked"), std::string::npos) << problem.toStdString();
    // Modifying fails too, since it would also need the locked collection.
    EXPECT_FALSE(AGKeychain::modifyKeychainItem("NAC", "UserPwd", "alice", SecretText("new")));
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no service.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // The service lives on main's stack until RUN_ALL_TESTS returns, so g_service stays valid for
    // every test.
    testsupport::PrivateSecretService service;
    g_service = &service;
    return RUN_ALL_TESTS();
}

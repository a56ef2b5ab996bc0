// The keychain's helper program failing in every way it can: the operations
// fail (never succeed), say why, and the agent's process lives on.
#include "engine/AGKeychain.h"

#include "TestSupport.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using sentrel::AGKeychain;
using sentrel::platform::SecretText;

namespace {

// A well-formed "reachable" answer to a probe.
constexpr const char *kProbeOk =
    "printf '\\001\\000\\377\\377\\377\\377\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'";

class AGKeychainHelperFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = std::make_unique<sentrel::platform::Settings>(
            QString::fromStdString(dir_.file("settings.json")), QString());
        settings_->setInteger(1, sentrel::kLogMode);
        settings_->setObject(QString::fromStdString(dir_.path()), sentrel::kLogDirectory);
        sentrel::DebuggingMessages::setSettings(settings_.get());
        saved_ = getenv("SENTREL_KEYRING_HELPER") ? getenv("SENTREL_KEYRING_HELPER") : "";
    }
    void TearDown() override {
        sentrel::DebuggingMessages::setSettings(nullptr);
        setenv("SENTREL_KEYRING_HELPER", saved_.c_str(), 1);
    }
    // Makes the agent run a shell script as its helper.
    std::string useScript(const std::string &name, const std::string &body, mode_t mode = 0755) {
        const std::string path = dir_.file(name);
        testsupport::writeFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), mode);
        setenv("SENTREL_KEYRING_HELPER", path.c_str(), 1);
        return path;
    }
    std::string log() const { return testsupport::readFile(dir_.file("Sentrel.log")); }

    testsupport::TempDir dir_;
    std::unique_ptr<sentrel::platform::Settings> settings_;
    std::string saved_;
};

TEST_F(AGKeychainHelperFaultsTest, AHelperThatAnswersWellIsBelieved) {
    useScript("good", std::string("cat >/dev/null\n") + kProbeOk);
    QString reason;
    EXPECT_TRUE(AGKeychain::isStoreReachable(&reason)) << reason.toStdString();
}

TEST_F(AGKeychainHelperFaultsTest, EveryFailureOfTheHelperIsAFailureWithItsReason) {
    const struct {
        const char *name;
        std::string script; // empty: no such file
        mode_t mode;
        std::string reason;
    } cases[] = {
        {"missing", "", 0755, "could not be started: No such file or directory"},
        {"not-executable", std::string("cat >/dev/null\n") + kProbeOk, 0644,
         "could not be started: Permission denied"},
        {"exits-with-3", std::string("cat >/dev/null\n") + kProbeOk + "\nexit 3", 0755,
         "exited with status 3"},
        {"crashes", "kill -SEGV $$", 0755, "was killed by signal 11"},
        {"garbage", "cat >/dev/null\necho garbage", 0755, "gave a reply that is not understood"},
        {"silent", "cat >/dev/null", 0755, "gave a reply that is not understood: truncated header"},
        {"endless", "cat >/dev/null\nhead -c 1000000 /dev/zero\nexit 0", 0755, "not understood"},
        // Leaves without reading: the request's write breaks (no SIGPIPE may end us).
        {"reads-nothing", "exit 0", 0755, "not understood"},
    };
    // Longer than a pipe holds, so that a helper that reads nothing breaks the write.
    const SecretText longPassword(std::string(65536, 'p'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file(c.name);
        if (c.script.empty())
            setenv("SENTREL_KEYRING_HELPER", path.c_str(), 1);
        else
            path = useScript(c.name, c.script, c.mode);
        QString reason;
        EXPECT_FALSE(AGKeychain::isStoreReachable(&reason));
        EXPECT_TRUE(reason.startsWith(QString::fromStdString("the keyring helper " + path + " ")))
            << reason.toStdString();
        EXPECT_TRUE(reason.contains(QString::fromStdString(c.reason))) << reason.toStdString();
        EXPECT_FALSE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", longPassword));
        EXPECT_FALSE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "alice"));
        EXPECT_FALSE(AGKeychain::getPasswordFromKeychainItem("NAC", "UserPwd", "alice"));
        EXPECT_FALSE(AGKeychain::modifyKeychainItem("NAC", "UserPwd", "alice", SecretText("pw")));
        EXPECT_FALSE(AGKeychain::deleteKeychainItem("NAC", "UserPwd", "alice"));
    }
    // Each operation logs its failure in the service's words, and no password.
    const std::string text = log();
    for (const char *line :
         {"secret service: the keyring helper", "status -1 from SecKeychainSearchCreateFromAttributes",
          "Error creating new item: -1", "Error modifying item: -1", "Error deleting item: -1",
          "SecKeychainSearchCreateFromAttributes failed, error -1"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("ppppppppp"), std::string::npos);
}

TEST_F(AGKeychainHelperFaultsTest, TheHelperRefusesToRunForAnyoneButItsParentAndChecksItsInput) {
    const std::string helper = SENTREL_BINARY_DIR "/src/sentrel-keyring-helper";
    std::string out;
    EXPECT_EQ(testsupport::runCommand(helper + " </dev/null 2>&1", &out), 2) << out;
    EXPECT_NE(out.find("usage"), std::string::npos) << out;
    // Started by a shell that is not the process it names: it stops before anything else.
    EXPECT_EQ(testsupport::runCommand(helper + " 999999 </dev/null 2>&1", &out), 4) << out;
    // Its parent, but a request it cannot read: no reply, only a complaint.
    EXPECT_EQ(testsupport::runCommand("printf 'garbage' | " + helper + " $$ 2>&1", &out), 3) << out;
    EXPECT_NE(out.find("bad request"), std::string::npos) << out;
}

} // namespace

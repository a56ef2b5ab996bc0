// Without a reachable secret service every operation fails, and the password
// is not kept anywhere instead.
#include "engine/AGKeychain.h"

#include "TestSupport.h"
#include "log/DebuggingMessages.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include <filesystem>
#include <gtest/gtest.h>

using sentrel::AGKeychain;
using sentrel::platform::SecretText;

namespace {

// Set by main before any test runs; the private home whose contents must stay empty.
testsupport::TempDir *g_home = nullptr;

} // namespace

TEST(AGKeychainNoServiceTest, EveryOperationFailsAndNothingIsWritten) {
    testsupport::TempDir logDir;
    sentrel::platform::Settings settings(QString::fromStdString(logDir.file("settings.json")), QString());
    settings.setInteger(1, sentrel::kLogMode);
    settings.setObject(QString::fromStdString(logDir.path()), sentrel::kLogDirectory);
    // Routes the log into its own temporary directory, so the lines below can be searched; the
    // pointer is cleared again before the settings go out of scope.
    sentrel::DebuggingMessages::setSettings(&settings);

    EXPECT_FALSE(AGKeychain::checkForExistanceOfKeychainItem("NAC", "UserPwd", "alice"));
    EXPECT_FALSE(AGKeychain::addKeychainItem("NAC", "UserPwd", "alice", SecretText("top secret")));
    EXPECT_FALSE(AGKeychain::modifyKeychainItem("NAC", "UserPwd", "alice", SecretText("top secret")));
    EXPECT_FALSE(AGKeychain::deleteKeychainItem("NAC", "UserPwd", "alice"));
    EXPECT_FALSE(AGKeychain::getPasswordFromKeychainItem("NAC", "UserPwd", "alice"));
    QString reason;
    // With no service, the reason is filled in so the caller can show why.
    EXPECT_FALSE(AGKeychain::isStoreReachable(&reason));
    EXPECT_FALSE(reason.isEmpty());
    sentrel::DebuggingMessages::setSettings(nullptr);

    const std::string log = testsupport::readFile(logDir.file("Sentrel.log"));
    // Each failing operation leaves its own error line; the search error appears once for the
    // lookup and once for the read.
    for (const char *line :
         {"from SecKeychainSearchCreateFromAttributes", "Error creating new item:", "Error modifying item:",
          "Error deleting item:", "SecKeychainSearchCreateFromAttributes failed, error"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The password text never reaches the log, even when storing it fails.
    EXPECT_EQ(log.find("top secret"), std::string::npos);

    // Any entry under the private home at all fails the test, so a file written by any fallback
    // store is caught wherever it lands.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(g_home->path()))
        ADD_FAILURE() << "written: " << entry.path();
}

int main(int argc, char **argv) {
    // The home is created first because every variable below is built from its path.
    testsupport::TempDir home;
    g_home = &home;
    // A bus address that leads nowhere, and a home of our own so that any
    // fallback store would show up there.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.file("no-bus")).c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    // The XDG directories point at paths inside the home that do not exist yet, so anything
    // created through them appears under the home.
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

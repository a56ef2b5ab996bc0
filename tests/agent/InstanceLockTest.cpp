// The agent's lock file: private, naming its holder, refused when it is not a
// plain file of this user, and never blocking once its holder is gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "TestSupport.h"
#include "agent/AgentIdentity.h"
#include "agent/InstanceLock.h"

using sentrel::agent::AgentIdentity;
using sentrel::agent::InstanceLock;
using testsupport::TempDir;

namespace {

// A child process that takes the lock as holder and keeps it until killed.
pid_t holdInChild(const std::string &path, const char *holder) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        InstanceLock lock;
        const bool ok = lock.acquire(QString::fromStdString(path), QString::fromUtf8(holder)) ==
                        InstanceLock::Result::Acquired;
        const char byte = ok ? 'y' : 'n';
        [[maybe_unused]] ssize_t ignored = ::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool ok = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    return ok ? pid : -1;
}

TEST(InstanceLock, TheHolderIsNamedAndAKilledHolderNeverBlocks) {
    TempDir dir;
    const std::string path = dir.file("sentrel.lock");
    // A holder that writes what a terminal would obey gets plain words only.
    const pid_t holder = holdInChild(path, "tray\x1b]0;owned\x07");
    ASSERT_GT(holder, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    InstanceLock lock;
    ASSERT_EQ(lock.acquire(QString::fromStdString(path), QStringLiteral("terminal")), InstanceLock::Result::Held);
    EXPECT_EQ(lock.holderPid(), holder);
    EXPECT_EQ(lock.holder(), QStringLiteral("tray0owned"));
    EXPECT_EQ(InstanceLock::holderOf(QString::fromStdString(path)), holder);
    EXPECT_FALSE(lock.isHeld());

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(InstanceLock::holderOf(QString::fromStdString(path)), 0);
    ASSERT_EQ(lock.acquire(QString::fromStdString(path), QStringLiteral("terminal")),
              InstanceLock::Result::Acquired);
    EXPECT_EQ(testsupport::readFile(path), std::to_string(::getpid()) + " terminal\n");
    EXPECT_EQ(InstanceLock::holderOf(QString::fromStdString(path)), ::getpid());
    lock.release();
    EXPECT_EQ(InstanceLock::holderOf(QString::fromStdString(path)), 0);
}

TEST(InstanceLock, OnlyAPlainFileOfThisUserServes) {
    TempDir dir;
    InstanceLock lock;
    // A link planted where the lock goes is not followed.
    const std::string target = dir.file("elsewhere");
    testsupport::writeFile(target, "keep");
    std::filesystem::create_symlink(target, dir.file("link.lock"));
    EXPECT_EQ(lock.acquire(QString::fromStdString(dir.file("link.lock")), QStringLiteral("tray")),
              InstanceLock::Result::Failed);
    EXPECT_EQ(testsupport::readFile(target), "keep");
    std::filesystem::create_directory(dir.file("dir.lock"));
    EXPECT_EQ(lock.acquire(QString::fromStdString(dir.file("dir.lock")), QStringLiteral("tray")),
              InstanceLock::Result::Failed);
    EXPECT_FALSE(lock.error().isEmpty());

    // A lock file others could read or write is made private again.
    const std::string open = dir.file("open.lock");
    testsupport::writeFile(open, "");
    ::chmod(open.c_str(), 0666);
    ASSERT_EQ(lock.acquire(QString::fromStdString(open), QStringLiteral("tray")), InstanceLock::Result::Acquired);
    struct stat st {};
    ASSERT_EQ(::stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AgentIdentity, TheUsersSettingsGetTheWellKnownNameAndOthersTheirOwn) {
    TempDir dir;
    const std::string home = dir.file("home");
    const std::string runtime = dir.file("run");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);

    const AgentIdentity own =
        AgentIdentity::forSettingsFile(QString::fromStdString(home + "/.config/Sentrel/settings.json"));
    EXPECT_TRUE(own.isDefault);
    EXPECT_EQ(own.busName, QStringLiteral("com.quorvin.Sentrel"));
    EXPECT_EQ(own.lockFile, QString::fromStdString(runtime + "/sentrel.lock"));

    const AgentIdentity demo =
        AgentIdentity::forSettingsFile(QString::fromStdString(dir.file("demo/config/Sentrel/settings.json")));
    EXPECT_FALSE(demo.isDefault);
    EXPECT_TRUE(demo.busName.startsWith(QStringLiteral("com.quorvin.Sentrel.Settings_"))) << demo.busName.toStdString();
    EXPECT_EQ(demo.busName.size(), QStringLiteral("com.quorvin.Sentrel.Settings_").size() + 16);
    EXPECT_NE(demo.lockFile, own.lockFile);
    // The same directory written another way is the same agent.
    EXPECT_EQ(AgentIdentity::forSettingsFile(QString::fromStdString(dir.file("demo/config/../config/Sentrel/x.json")))
                  .busName,
              demo.busName);

    // A runtime directory others may enter is not used for the lock.
    ::chmod(runtime.c_str(), 0755);
    const AgentIdentity fallback =
        AgentIdentity::forSettingsFile(QString::fromStdString(home + "/.config/Sentrel/settings.json"));
    EXPECT_EQ(fallback.lockFile, QString::fromStdString(dir.file("data/Sentrel/sentrel.lock")));
}

} // namespace

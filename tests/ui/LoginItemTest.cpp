// The agent's login item over a private $XDG_CONFIG_HOME: registered once at the
// first launch, never twice, never switched back on after the user switched it
// off, and never left starting a program that is gone or that another user
// could have put in its place.
#include "ui/LoginItemRegistration.h"

#include "platform/LoginItems.h"
#include "platform/SettingsKeys.h"

#include "support/UiTestSupport.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

using namespace sentrel;

namespace {

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", dir.file("etc-xdg").c_str(), 1);
        savedPath_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", "/usr/bin:/bin", 1);
        // The installed agent: a program in a directory that no other user can
        // write. Temporary directories are under /tmp, which everyone can.
        std::string base = std::string(SENTREL_BINARY_DIR) + "/login-item-test-XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        installDir_ = base;
        chmod(installDir_.c_str(), 0755);
        kAgent = QString::fromStdString(writeProgram(installDir_ + "/sentrel"));
        QString why;
        if (!platform::isProgramOthersCannotReplace(kAgent, &why))
            GTEST_SKIP() << "the build directory can be written by other users: " << why.toStdString();
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        std::error_code ignored;
        if (!installDir_.empty()) std::filesystem::remove_all(installDir_, ignored);
    }
    static std::string writeProgram(const std::string &path) {
        testsupport::writeFile(path, "#!/bin/sh\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    QStringList entries() {
        return QDir(QString::fromStdString(dir.file("config/autostart")))
            .entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
    }
    void launch(const QString &program = QString()) {
        LoginItemRegistration::registerLoginItemForBasename(LoginItemRegistration::appBasename(),
                                                            program.isEmpty() ? kAgent : program);
    }
    void writeEntry(const std::string &name, const std::string &body) {
        QDir().mkpath(QString::fromStdString(dir.file("config/autostart")));
        testsupport::writeFile(dir.file("config/autostart/" + name), body);
    }
    std::string agentEntry() {
        return testsupport::readFile(
            dir.file("config/autostart/" + platform::kAutostartEntryName.toStdString()));
    }
    std::string exec(const QString &program) { return "\nExec=" + program.toStdString() + "\n"; }

    QString kAgent;
    testsupport::TempDir dir;
    std::string installDir_;
    std::string savedPath_;
};

} // namespace

TEST_F(LoginItemTest, TheFirstLaunchAddsOneEntryAndLaterLaunchesNone) {
    EXPECT_TRUE(LoginItemRegistration::loginItems().isEmpty());
    launch();
    ASSERT_EQ(entries(), QStringList{platform::kAutostartEntryName});
    const std::string first = agentEntry();
    EXPECT_NE(first.find(exec(kAgent)), std::string::npos) << first;

    launch();
    launch();
    EXPECT_EQ(entries().size(), 1);
    EXPECT_EQ(agentEntry(), first);
    const QVariantMap item =
        LoginItemRegistration::loginItemForBasename(LoginItemRegistration::appBasename());
    EXPECT_EQ(item.value(kPathKey), kAgent);
}

// A packaged install, found through PATH: the entry names the program as the
// desktop's own entry does, and PATH finds it at login.
TEST_F(LoginItemTest, APackagedInstallIsNamedAsPathFindsIt) {
    setenv("PATH", (installDir_ + ":/usr/bin:/bin").c_str(), 1);
    launch();
    EXPECT_NE(agentEntry().find("\nExec=sentrel\n"), std::string::npos) << agentEntry();
    const std::string first = agentEntry();
    launch();
    EXPECT_EQ(agentEntry(), first);
}

// A run from a copy in a temporary directory: that path is never registered
// (once deleted, any user could create it again). An entry an earlier version
// left there is turned to the installed program, or removed when there is none.
TEST_F(LoginItemTest, ARunFromATemporaryCopyNeverLeavesItsPathBehind) {
    testsupport::TempDir temporary;
    std::filesystem::create_directories(temporary.file("copy"));
    const QString copy = QString::fromStdString(writeProgram(temporary.file("copy/sentrel")));
    QString why;
    EXPECT_FALSE(platform::isProgramOthersCannotReplace(copy, &why));

    launch(copy);
    EXPECT_TRUE(entries().isEmpty());
    // With the agent installed, the copy registers the installed program.
    setenv("PATH", (installDir_ + ":/usr/bin:/bin").c_str(), 1);
    launch(copy);
    EXPECT_NE(agentEntry().find(exec(kAgent)), std::string::npos) << agentEntry();

    // The entry of an earlier version that named the copy, now deleted.
    QFile::remove(
        QString::fromStdString(dir.file("config/autostart/" + platform::kAutostartEntryName.toStdString())));
    writeEntry(platform::kAutostartEntryName.toStdString(),
               "[Desktop Entry]\nType=Application\nName=Sentrel\nExec=" + copy.toStdString() +
                   "\nX-GNOME-Autostart-enabled=true\n");
    std::filesystem::remove_all(temporary.file("copy"));
    setenv("PATH", "/usr/bin:/bin", 1);
    launch();
    EXPECT_EQ(entries(), QStringList{platform::kAutostartEntryName});
    EXPECT_NE(agentEntry().find(exec(kAgent)), std::string::npos) << agentEntry();
    EXPECT_EQ(agentEntry().find(copy.toStdString()), std::string::npos) << agentEntry();

    // And with no safe program at all, the dangling entry goes.
    writeEntry(platform::kAutostartEntryName.toStdString(),
               "[Desktop Entry]\nExec=" + copy.toStdString() + "\n");
    launch(copy);
    EXPECT_TRUE(entries().isEmpty());
}

// A program another user can replace (its directory is writable by all) is
// not ours to start: the entry is corrected; the user's switch stays as it was.
TEST_F(LoginItemTest, AnEntryStartingAProgramOthersCanReplaceIsCorrected) {
    testsupport::TempDir temporary;
    const std::string shared = temporary.file("shared");
    std::filesystem::create_directories(shared);
    chmod(shared.c_str(), 0777);
    const std::string planted = writeProgram(shared + "/sentrel");
    writeEntry("my-sentrel.desktop", "[Desktop Entry]\nName=Mine\nExec=" + planted +
                                         " --flag\nTryExec=" + planted + "\nHidden=true\n");
    launch();
    EXPECT_EQ(entries(), QStringList{"my-sentrel.desktop"});
    const std::string corrected = testsupport::readFile(dir.file("config/autostart/my-sentrel.desktop"));
    EXPECT_NE(corrected.find(exec(kAgent)), std::string::npos) << corrected;
    EXPECT_EQ(corrected.find(planted), std::string::npos) << corrected;
    EXPECT_NE(corrected.find("\nHidden=true\n"), std::string::npos) << corrected;
    EXPECT_NE(corrected.find("Name=Mine"), std::string::npos) << corrected;
}

TEST_F(LoginItemTest, AnEntryTheUserSwitchedOffStaysOff) {
    for (const char *off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        SCOPED_TRACE(off);
        QDir(QString::fromStdString(dir.file("config/autostart"))).removeRecursively();
        const std::string body =
            "[Desktop Entry]\nType=Application\nName=Sentrel\nExec=" + kAgent.toStdString() + "\n" + off;
        writeEntry("my-sentrel.desktop", body);
        launch();
        EXPECT_EQ(entries(), QStringList{"my-sentrel.desktop"});
        EXPECT_EQ(testsupport::readFile(dir.file("config/autostart/my-sentrel.desktop")), body);
    }
}

TEST_F(LoginItemTest, EntriesMatchByTheProgramPath) {
    // Another install of the agent, quoted, with arguments: already a login item.
    const std::string other = writeProgram(installDir_ + "/agent");
    std::filesystem::create_directories(installDir_ + "/opt bin");
    const std::string otherAgent = writeProgram(installDir_ + "/opt bin/sentrel");
    writeEntry("other.desktop", "[Desktop Entry]\nExec=\"" + otherAgent + "\" --x\n");
    launch();
    EXPECT_EQ(entries(), QStringList{"other.desktop"});

    // The same path under another name counts too, though it ends otherwise.
    QFile::remove(QString::fromStdString(dir.file("config/autostart/other.desktop")));
    writeEntry("renamed.desktop", "[Desktop Entry]\nExec=" + other + "\n");
    launch(QString::fromStdString(other));
    EXPECT_EQ(entries(), QStringList{"renamed.desktop"});

    // A program of another name does not.
    QFile::remove(QString::fromStdString(dir.file("config/autostart/renamed.desktop")));
    writeEntry("editor.desktop", "[Desktop Entry]\nExec=/usr/bin/sentrel-editor\n");
    launch();
    EXPECT_EQ(entries(), (QStringList{platform::kAutostartEntryName, "editor.desktop"}));
}

TEST_F(LoginItemTest, UnregisteringRemovesTheAgentsEntryOnly) {
    writeEntry("editor.desktop", "[Desktop Entry]\nExec=/usr/bin/editor\n");
    launch();
    ASSERT_EQ(entries().size(), 2);
    LoginItemRegistration::unregisterLoginItemForBasename(LoginItemRegistration::appBasename());
    EXPECT_EQ(entries(), QStringList{"editor.desktop"});
    // Nothing more to remove.
    LoginItemRegistration::unregisterLoginItemForBasename(LoginItemRegistration::appBasename());
    EXPECT_EQ(entries(), QStringList{"editor.desktop"});
}

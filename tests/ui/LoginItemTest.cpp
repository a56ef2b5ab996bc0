// The agent's login item over a private $XDG_CONFIG_HOME: registered once at the
// first launch, never twice, and never switched back on after the user
// switched it off.
#include "ui/PreferenceController.h"

#include "platform/LoginItems.h"
#include "platform/SettingsKeys.h"

#include "support/UiTestSupport.h"

#include <QDir>
#include <QFile>

#include <cstdlib>

using namespace sentrel;

namespace {

class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", dir.file("etc-xdg").c_str(), 1);
    }
    QStringList entries() {
        return QDir(QString::fromStdString(dir.file("config/autostart")))
            .entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
    }
    void launch() {
        PreferenceController::registerLoginItemForBasename(PreferenceController::appBasename(), kAgent);
    }
    void writeEntry(const std::string &name, const std::string &body) {
        QDir().mkpath(QString::fromStdString(dir.file("config/autostart")));
        testsupport::writeFile(dir.file("config/autostart/" + name), body);
    }
    const QString kAgent = QStringLiteral("/usr/bin/sentrel");
    testsupport::TempDir dir;
};

} // namespace

TEST_F(LoginItemTest, TheFirstLaunchAddsOneEntryAndLaterLaunchesNone) {
    EXPECT_TRUE(PreferenceController::loginItems().isEmpty());
    launch();
    ASSERT_EQ(entries(), QStringList{platform::kAutostartEntryName});
    const std::string path = dir.file("config/autostart/" + platform::kAutostartEntryName.toStdString());
    const std::string first = testsupport::readFile(path);
    EXPECT_NE(first.find("\nExec=/usr/bin/sentrel\n"), std::string::npos) << first;

    launch();
    launch();
    EXPECT_EQ(entries().size(), 1);
    EXPECT_EQ(testsupport::readFile(path), first);
    const QVariantMap item = PreferenceController::loginItemForBasename(PreferenceController::appBasename());
    EXPECT_EQ(item.value(kPathKey), kAgent);
}

TEST_F(LoginItemTest, AnEntryTheUserSwitchedOffStaysOff) {
    for (const char *off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
        SCOPED_TRACE(off);
        QDir(QString::fromStdString(dir.file("config/autostart"))).removeRecursively();
        const std::string body =
            std::string("[Desktop Entry]\nType=Application\nName=Sentrel\nExec=/usr/bin/sentrel\n") + off;
        writeEntry("my-sentrel.desktop", body);
        launch();
        EXPECT_EQ(entries(), QStringList{"my-sentrel.desktop"});
        EXPECT_EQ(testsupport::readFile(dir.file("config/autostart/my-sentrel.desktop")), body);
    }
}

TEST_F(LoginItemTest, EntriesMatchByTheProgramPath) {
    // Another install of the agent, quoted, with arguments: already a login item.
    writeEntry("other.desktop", "[Desktop Entry]\nExec=\"/opt/Sentrel Agent/bin/sentrel\" --x\n");
    launch();
    EXPECT_EQ(entries(), QStringList{"other.desktop"});

    // The same path under another name counts too, though it ends otherwise.
    QFile::remove(QString::fromStdString(dir.file("config/autostart/other.desktop")));
    writeEntry("renamed.desktop", "[Desktop Entry]\nExec=/home/u/bin/agent\n");
    PreferenceController::registerLoginItemForBasename(PreferenceController::appBasename(),
                                                       QStringLiteral("/home/u/bin/agent"));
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
    PreferenceController::unregisterLoginItemForBasename(PreferenceController::appBasename());
    EXPECT_EQ(entries(), QStringList{"editor.desktop"});
    // Nothing more to remove.
    PreferenceController::unregisterLoginItemForBasename(PreferenceController::appBasename());
    EXPECT_EQ(entries(), QStringList{"editor.desktop"});
}

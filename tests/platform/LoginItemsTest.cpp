// Login items as XDG autostart entries: reading Exec lines as desktops do,
// writing ones they read back, and the user folder over the system folders.
#include "platform/LoginItems.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstdlib>

using namespace sentrel::platform;

namespace {

// Points XDG_CONFIG_HOME at a home folder, and XDG_CONFIG_DIRS at sys1 and sys2 with a relative
// entry between them, so every autostart folder read lies inside the temporary tree.
class AutostartFolders : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", dir.file("home").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir.file("sys1") + ":relative:" + dir.file("sys2")).c_str(), 1);
    }
    // Writes a desktop entry into folder/autostart, creating the folder first, with the group
    // header and Type line already in place so each test gives only the keys that matter.
    void entry(const std::string &folder, const std::string &name, const std::string &body) {
        QDir().mkpath(QString::fromStdString(dir.file(folder + "/autostart")));
        testsupport::writeFile(dir.file(folder + "/autostart/" + name),
                               "[Desktop Entry]\nType=Application\n" + body);
    }
    QString file(const std::string &relative) { return QString::fromStdString(dir.file(relative)); }
    testsupport::TempDir dir;
};

} // namespace

TEST(LoginItemsTest, ExecProgramReadsTheFirstArgument) {
    struct Case {
        const char *exec, *program;
    };
    // Exec values are unescaped twice. First they are read as a desktop-file string, where a
    // doubled backslash becomes one and \s becomes a space. Then they are read as a command line,
    // where quotes group words and a backslash escapes the next character inside quotes. So the \s
    // in /opt/a\sb becomes a space that ends the first argument, leaving /opt/a, and %% becomes %.
    const Case cases[] = {
        {"/usr/bin/sentrel", "/usr/bin/sentrel"},
        {"/usr/bin/sentrel --terminal %U", "/usr/bin/sentrel"},
        {"  /opt/x/sentrel\t-a", "/opt/x/sentrel"},
        {"\"/opt/My Apps/sentrel\" --flag", "/opt/My Apps/sentrel"},
        {R"("/opt/a\\\\b/\\"q\\"/sentrel")", R"(/opt/a\b/"q"/sentrel)"},
        {R"("/opt/\\$HOME/\\`x\\`")", "/opt/$HOME/`x`"},
        {"/opt/100%%/sentrel", "/opt/100%/sentrel"},
        {R"(/opt/a\sb)", "/opt/a"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(execProgram(QString::fromUtf8(c.exec)), QString::fromUtf8(c.program));
    }
}

TEST(LoginItemsTest, ExecValuesRoundTrip) {
    for (const char *program : {"/usr/bin/sentrel", "/opt/My Apps/sentrel", R"(/tmp/a"b\c$d`e'f)",
                                "/tmp/100%/x", "/tmp/semi;colon&(sub)", "/tmp/tilde~/#hash"}) {
        SCOPED_TRACE(program);
        // Each path, with its quotes, shell characters and percent signs, must produce a value
        // that execProgram reads back unchanged.
        const QString value = execValueFor(QString::fromUtf8(program));
        ASSERT_FALSE(value.isEmpty());
        EXPECT_EQ(execProgram(value), QString::fromUtf8(program)) << value.toStdString();
    }
    // A newline would end the Exec line and start a key of the path's choosing.
    EXPECT_TRUE(execValueFor(QStringLiteral("/tmp/x\nHidden=true")).isEmpty());
    QString error;
    // addLoginItem refuses the same newline path and reports why.
    EXPECT_FALSE(addLoginItem(QStringLiteral("/tmp/x\nHidden=true"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(AutostartFolders, UserEntriesHideSystemEntriesOfTheSameName) {
    // b is off through X-GNOME-Autostart-enabled=false. The user's shadow entry hides the system
    // entry of the same name, and noexec is dropped for having no Exec. sys1's a.desktop wins over
    // sys2's. c is off through Hidden=true, and the Exec in its action group is not taken as its
    // program.
    entry("home", "b.desktop", "Exec=/usr/bin/b\nX-GNOME-Autostart-enabled=false\n");
    entry("home", "shadow.desktop", "Exec=/home/user/shadow\n");
    entry("home", "noexec.desktop", "Name=nothing to start\n");
    entry("sys1", "shadow.desktop", "Exec=/usr/bin/shadow\n");
    entry("sys1", "a.desktop", "Exec=/usr/bin/a\n");
    entry("sys2", "a.desktop", "Exec=/usr/bin/a-second\n");
    entry("sys2", "c.desktop", "Hidden=true\nExec=/usr/bin/c\n[Desktop Action x]\nExec=/usr/bin/other\n");

    const QVariantList items = readLoginItems();
    QStringList seen;
    for (const QVariant &item : items) {
        const QVariantMap map = item.toMap();
        seen << QStringLiteral("%1 %2").arg(map.value(kLoginItemPath).toString(),
                                            map.value(kLoginItemEnabled).toBool() ? "on" : "off");
    }
    // The expected order lists the user folder's entries ahead of those from the system folders.
    EXPECT_EQ(seen.join(u','),
              QStringLiteral("/usr/bin/b off,/home/user/shadow on,/usr/bin/a on,/usr/bin/c off"));
    // kLoginItemFile names the file an item was read from.
    EXPECT_EQ(items.first().toMap().value(kLoginItemFile), file("home/autostart/b.desktop"));
}

TEST_F(AutostartFolders, AddingNeverReplacesAFile) {
    ASSERT_TRUE(addLoginItem(QStringLiteral("/usr/bin/sentrel")));
    // The first add writes kAutostartEntryName into the user autostart folder, with several
    // desktop-specific keys alongside Exec and Type.
    const QString first = file("home/autostart/") + kAutostartEntryName;
    ASSERT_TRUE(QFile::exists(first));
    const std::string text = testsupport::readFile(first.toStdString());
    for (const char *key : {"Exec=/usr/bin/sentrel\n", "Type=Application\n", "X-GNOME-Autostart-Delay=",
                            "X-KDE-autostart-after=panel\n", "X-LXQt-Need-Tray=true\n"})
        EXPECT_NE(text.find(key), std::string::npos) << key;

    // An administrator's entry of the same name in a system folder is not hidden by ours.
    entry("sys1", "com.quorvin.Sentrel-2.desktop", "Exec=/usr/bin/something-else\n");
    // The first name is taken in the user folder and the -2 name sits in a system folder, so the
    // second add leaves the first file as it was and picks the -3 name.
    ASSERT_TRUE(addLoginItem(QStringLiteral("/opt/sentrel")));
    EXPECT_EQ(testsupport::readFile(first.toStdString()), text);
    EXPECT_TRUE(QFile::exists(file("home/autostart/com.quorvin.Sentrel-3.desktop")));
}

TEST_F(AutostartFolders, WritingItemsRemovesUserEntriesAndHidesSystemOnes) {
    entry("home", "keep.desktop", "Exec=/usr/bin/keep\n");
    entry("home", "drop.desktop", "Exec=/usr/bin/drop\n");
    entry("sys1", "system.desktop", "Exec=/usr/bin/system\n");
    QVariantList items;
    for (const QVariant &item : readLoginItems())
        if (item.toMap().value(kLoginItemPath) == QStringLiteral("/usr/bin/keep")) items << item;
    // A new item that carries only a path is expected to read back enabled.
    items << QVariantMap{{kLoginItemPath, QStringLiteral("/usr/bin/new")}};

    // writeLoginItems deletes a user entry that is missing from the list, but leaves the system
    // file on disk, where it still reads back, marked off.
    ASSERT_TRUE(writeLoginItems(items));
    EXPECT_FALSE(QFile::exists(file("home/autostart/drop.desktop")));
    EXPECT_TRUE(QFile::exists(file("sys1/autostart/system.desktop")));
    QStringList seen;
    for (const QVariant &item : readLoginItems())
        seen << QStringLiteral("%1 %2").arg(item.toMap().value(kLoginItemPath).toString(),
                                            item.toMap().value(kLoginItemEnabled).toBool() ? "on" : "off");
    seen.sort();
    EXPECT_EQ(seen.join(u','), QStringLiteral("/usr/bin/keep on,/usr/bin/new on,/usr/bin/system off"));
}

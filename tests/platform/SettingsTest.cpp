/*
 * Tests Settings, a JSON key-value store with a user file layered over an optional system file.
 * Writes keep their types and reach a private file at once. User values shadow system values key
 * by key, while registered defaults answer reads but are never saved. Reads convert between types.
 * Broken, unreadable and unwritable files are handled, as are concurrent threads, edits by other
 * writers, symbolic links and XDG path selection. The fixture routes every diagnostic into a list,
 * so tests can count reports.
 */
#include "platform/Settings.h"
#include "platform/Diagnostics.h"
#include "platform/SettingsKeys.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

using sentrel::platform::Settings;

namespace {

QString qs(const std::string &text) {
    return QString::fromStdString(text);
}

// Returns -1 when stat fails, so a missing file never matches an expected mode.
int modeOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mode & 0777;
}

// A missing file or one that is not a JSON object gives an empty object, so key checks on it
// simply fail.
QJsonObject fileObject(const std::string &path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(testsupport::readFile(path))).object();
}

// Nested lists of maps mixing ints, strings, empty strings and an empty list. It checks that a
// round trip keeps the structure and the integer types.
QVariantList sampleRuleBase() {
    const QVariantMap server1{{sentrel::kPdpAddress, QStringLiteral("pdp1.example.com")},
                              {sentrel::kPdpUrl, QStringLiteral("/_SentrelAgent/ccc")},
                              {sentrel::kPdpPort, 443},
                              {sentrel::kPdpPriority, 10}};
    const QVariantMap server2{{sentrel::kPdpAddress, QStringLiteral("10.0.0.7")},
                              {sentrel::kPdpUrl, QStringLiteral("/_SentrelAgent/ccc")},
                              {sentrel::kPdpPort, 8443},
                              {sentrel::kPdpPriority, 100}};
    const QVariantMap ipv4Rule{{sentrel::kRuleOrder, 1},
                               {sentrel::kRuleType, 0},
                               {sentrel::kRuleSourceIp, QStringLiteral("192.168.1.0")},
                               {sentrel::kRuleSourceNetMask, QStringLiteral("255.255.255.0")},
                               {sentrel::kRulePdpList, QVariantList{server1, server2}}};
    const QVariantMap defaultRule{{sentrel::kRuleOrder, 2},
                                  {sentrel::kRuleType, 1},
                                  {sentrel::kRuleSourceIp, QString()},
                                  {sentrel::kRuleSourceNetMask, QString()},
                                  {sentrel::kRulePdpList, QVariantList{}}};
    return {ipv4Rule, defaultRule};
}

// Collects what the store reports instead of printing it.
class SettingsTest : public ::testing::Test {
protected:
    // The sink may be called from several threads at once (see the concurrency test), so appends
    // take the mutex.
    void SetUp() override {
        sentrel::platform::setDiagnosticSink([this](const char *, int, const char *, const QString &message) {
            QMutexLocker lock(&diagnosticsMutex_);
            diagnostics_.append(message);
        });
    }
    // The sink lambda captures this, so it is cleared before the fixture's members go away.
    void TearDown() override { sentrel::platform::setDiagnosticSink({}); }

    QStringList diagnostics() {
        QMutexLocker lock(&diagnosticsMutex_);
        return diagnostics_;
    }

    testsupport::TempDir dir_;
    // Both paths lie two levels below directories that do not exist yet, so the first save must
    // create config and config/Sentrel.
    std::string userFile_ = dir_.file("config/Sentrel/settings.json");
    std::string systemFile_ = dir_.file("xdg/Sentrel/settings.json");
    QMutex diagnosticsMutex_;
    QStringList diagnostics_;
};

// After a save, the file is 0600 and each directory created for it is 0700.
TEST_F(SettingsTest, WritesPersistWithTheirTypesInAPrivateFile) {
    {
        Settings settings(qs(userFile_), {});
        settings.setInteger(1, sentrel::kServerMode);
        settings.setObject(QStringLiteral("pdp.example.com"), sentrel::kServerAddress);
        settings.setInteger(8443, sentrel::kServerPort);
        settings.setBool(true, sentrel::kAdvancedMode);
        settings.setObject(sampleRuleBase(), sentrel::kPDPRuleBase);
        settings.setObject(QVariantHash{{QStringLiteral("k"), 1u}}, QStringLiteral("hash"));
        EXPECT_TRUE(settings.synchronize());
    }
    EXPECT_EQ(modeOf(userFile_), 0600);
    EXPECT_EQ(modeOf(dir_.file("config/Sentrel")), 0700);
    EXPECT_EQ(modeOf(dir_.file("config")), 0700);

    Settings reopened(qs(userFile_), {});
    EXPECT_EQ(reopened.integerForKey(sentrel::kServerMode), 1);
    EXPECT_EQ(reopened.stringForKey(sentrel::kServerAddress), u"pdp.example.com");
    EXPECT_EQ(reopened.integerForKey(sentrel::kServerPort), 8443);
    EXPECT_TRUE(reopened.boolForKey(sentrel::kAdvancedMode));
    // A QVariantHash holding an unsigned 1 comes back as a QVariantMap holding an int 1.
    EXPECT_EQ(reopened.dictionaryForKey(QStringLiteral("hash")), (QVariantMap{{QStringLiteral("k"), 1}}));
    // JSON has one number type, so these checks show that ints and bools are given back as such
    // after reopening.
    EXPECT_EQ(reopened.objectForKey(sentrel::kServerPort).typeId(), QMetaType::Int);
    EXPECT_EQ(reopened.objectForKey(sentrel::kAdvancedMode).typeId(), QMetaType::Bool);

    const QVariantList rules = reopened.arrayForKey(sentrel::kPDPRuleBase);
    EXPECT_EQ(rules, sampleRuleBase());
    const QVariantMap firstServer =
        rules.value(0).toMap().value(sentrel::kRulePdpList).toList().value(0).toMap();
    EXPECT_EQ(firstServer.value(sentrel::kPdpPort).typeId(), QMetaType::Int);

    // The keys stand in the file as they are, so administrators can read and write it.
    const QJsonObject onDisk = fileObject(userFile_);
    EXPECT_EQ(onDisk.value(QStringLiteral("Server Port")).toInteger(), 8443);
    EXPECT_TRUE(onDisk.value(QStringLiteral("PDPConnectRuleBase")).isArray());
}

// A set or a remove is visible in the file immediately, with no synchronize call.
TEST_F(SettingsTest, EveryWriteIsOnDiskWithoutSynchronize) {
    Settings settings(qs(userFile_), {});
    settings.setObject(QStringLiteral("alice"), sentrel::kDefaultUserName);
    EXPECT_EQ(fileObject(userFile_).value(QStringLiteral("DefaultUserName")).toString(), u"alice");
    settings.removeObjectForKey(sentrel::kDefaultUserName);
    EXPECT_FALSE(fileObject(userFile_).contains(QStringLiteral("DefaultUserName")));
}

// The system file supplies mode and port, and the user layer overrides only the address. Removing
// the user's address lets the system value show through. The system file is never written, and the
// user file never copies a system key.
TEST_F(SettingsTest, UserLayerWinsOverSystemLayerKeyByKey) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(systemFile_)).absolutePath()));
    const std::string systemText =
        R"({"Server Mode": 1, "Server Address": "admin.example.com", "Server Port": 4443})";
    testsupport::writeFile(systemFile_, systemText);
    {
        Settings settings(qs(userFile_), qs(systemFile_));
        settings.setObject(QStringLiteral("user.example.com"), sentrel::kServerAddress);
    }
    Settings settings(qs(userFile_), qs(systemFile_));
    EXPECT_EQ(settings.integerForKey(sentrel::kServerMode), 1);
    EXPECT_EQ(settings.integerForKey(sentrel::kServerPort), 4443);
    EXPECT_EQ(settings.stringForKey(sentrel::kServerAddress), u"user.example.com");

    settings.removeObjectForKey(sentrel::kServerAddress);
    EXPECT_EQ(settings.stringForKey(sentrel::kServerAddress), u"admin.example.com");
    EXPECT_EQ(testsupport::readFile(systemFile_), systemText);
    EXPECT_FALSE(fileObject(userFile_).contains(QStringLiteral("Server Mode")));
}

// Defaults give ServerMode 0, LogMode 1 and the given log directory. Setting LogMode to 0 and then
// removing it brings back the default 1. The saved file holds only DefaultUserName. With an empty
// directory argument, no LogDirectory default is registered.
TEST_F(SettingsTest, RegisteredDefaultsAnswerButAreNeverSaved) {
    {
        Settings settings(qs(userFile_), {});
        sentrel::platform::registerAgentDefaults(settings, QStringLiteral("/home/u/.local/share/Sentrel"));
        EXPECT_EQ(settings.integerForKey(sentrel::kServerMode), 0);
        EXPECT_EQ(settings.integerForKey(sentrel::kLogMode), 1);
        EXPECT_EQ(settings.stringForKey(sentrel::kLogDirectory), u"/home/u/.local/share/Sentrel");
        EXPECT_TRUE(settings.objectForKey(sentrel::kServerMode).isValid());

        settings.setInteger(0, sentrel::kLogMode);
        EXPECT_EQ(settings.integerForKey(sentrel::kLogMode), 0);
        settings.removeObjectForKey(sentrel::kLogMode);
        EXPECT_EQ(settings.integerForKey(sentrel::kLogMode), 1);
        settings.setObject(QStringLiteral("bob"), sentrel::kDefaultUserName);
        EXPECT_TRUE(settings.synchronize());
    }
    EXPECT_EQ(fileObject(userFile_).keys(), QStringList{QStringLiteral("DefaultUserName")});

    Settings fresh(qs(userFile_), {});
    EXPECT_FALSE(fresh.objectForKey(sentrel::kLogMode).isValid());
    sentrel::platform::registerAgentDefaults(fresh, QString());
    EXPECT_EQ(fresh.integerForKey(sentrel::kLogMode), 1);
    EXPECT_FALSE(fresh.objectForKey(sentrel::kLogDirectory).isValid());
}

// integerForKey clamps 5000000000 to 2147483647, truncates 2.75 to 2, reads true as 1 and "42" as
// 42, and reads "YES" as 0. boolForKey is true for non-zero numbers and for "42" and "YES", but
// false for "abc". stringForKey is non-null only for strings. A JSON null reads as absent, and
// objectForKey keeps the full 64-bit value.
TEST_F(SettingsTest, TypedReads) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(userFile_)).absolutePath()));
    testsupport::writeFile(userFile_, R"({"int": 7, "big": 5000000000, "frac": 2.75, "true": true,
        "numtext": "42", "yes": "YES", "text": "abc", "list": [1, "a"], "map": {"k": 1}, "null": null})");
    Settings settings(qs(userFile_), {});

    struct Case {
        const char *key;
        int integer;
        bool boolean;
        bool isString;
    };
    const Case cases[] = {
        {"absent", 0, false, false}, {"int", 7, true, false},   {"big", 2147483647, true, false},
        {"frac", 2, true, false},    {"true", 1, true, false},  {"numtext", 42, true, true},
        {"yes", 0, true, true},      {"text", 0, false, true},  {"list", 0, false, false},
        {"map", 0, false, false},    {"null", 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const QString key = QString::fromLatin1(c.key);
        EXPECT_EQ(settings.integerForKey(key), c.integer);
        EXPECT_EQ(settings.boolForKey(key), c.boolean);
        EXPECT_EQ(settings.stringForKey(key).isNull(), !c.isString);
    }
    EXPECT_FALSE(settings.objectForKey(QStringLiteral("absent")).isValid());
    EXPECT_FALSE(settings.objectForKey(QStringLiteral("null")).isValid());
    EXPECT_TRUE(settings.arrayForKey(QStringLiteral("absent")).isEmpty());
    EXPECT_TRUE(settings.arrayForKey(QStringLiteral("map")).isEmpty());
    EXPECT_EQ(settings.arrayForKey(QStringLiteral("list")), (QVariantList{1, QStringLiteral("a")}));
    EXPECT_TRUE(settings.dictionaryForKey(QStringLiteral("list")).isEmpty());
    EXPECT_EQ(settings.dictionaryForKey(QStringLiteral("map")), (QVariantMap{{QStringLiteral("k"), 1}}));
    EXPECT_EQ(settings.objectForKey(QStringLiteral("big")).toLongLong(), 5000000000LL);
}

// A raw QByteArray and a list containing one are both refused, with one diagnostic each. The old
// address stays, and the rule base is never set. Setting an invalid QVariant removes the key.
TEST_F(SettingsTest, UnsupportedValueIsRefusedAndKeepsTheOldOne) {
    Settings settings(qs(userFile_), {});
    settings.setObject(QStringLiteral("kept"), sentrel::kServerAddress);
    settings.setObject(QByteArray("raw"), sentrel::kServerAddress);
    settings.setObject(QVariantList{QVariant::fromValue(QByteArray("x"))}, sentrel::kPDPRuleBase);
    EXPECT_EQ(settings.stringForKey(sentrel::kServerAddress), u"kept");
    EXPECT_FALSE(settings.objectForKey(sentrel::kPDPRuleBase).isValid());
    EXPECT_EQ(diagnostics().size(), 2);
    settings.setObject(QVariant(), sentrel::kServerAddress);
    EXPECT_FALSE(settings.objectForKey(sentrel::kServerAddress).isValid());
}

// The four contents are a truncated object, an array, a bare string and bytes that are not valid
// UTF-8. Each file is renamed to settings.json.corrupt-* with its contents unchanged, and the
// store starts empty. The last diagnostic names the renamed file, and the next write creates a
// fresh settings.json.
TEST_F(SettingsTest, InvalidUserFileIsMovedAsideAndLogged) {
    const std::string contents[] = {"{\"Server Mode\": 1,", "[1, 2]", "\"text\"", "\x01\xff"};
    for (const std::string &content : contents) {
        SCOPED_TRACE(content);
        testsupport::TempDir dir;
        const std::string file = dir.file("settings.json");
        testsupport::writeFile(file, content);

        // The sink reads the store it logs about: reporting must not hold its lock.
        std::unique_ptr<Settings> settings;
        sentrel::platform::setDiagnosticSink([&](const char *, int, const char *, const QString &message) {
            // Reads only once the pointer is set, so a report made while the constructor runs
            // skips the read.
            if (settings) settings->integerForKey(sentrel::kLogMode);
            diagnostics_.append(message);
        });
        settings = std::make_unique<Settings>(qs(file), QString());
        sentrel::platform::registerAgentDefaults(*settings, QStringLiteral("/support"));
        EXPECT_EQ(settings->integerForKey(sentrel::kServerMode), 0);
        EXPECT_EQ(settings->integerForKey(sentrel::kLogMode), 1);

        const QStringList aside = QDir(qs(dir.path())).entryList({QStringLiteral("settings.json.corrupt-*")});
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(testsupport::readFile(dir.file(aside.first().toStdString())), content);
        EXPECT_FALSE(QFileInfo::exists(qs(file)));
        ASSERT_FALSE(diagnostics_.isEmpty());
        EXPECT_TRUE(diagnostics_.last().contains(aside.first())) << diagnostics_.last().toStdString();

        settings->setInteger(1, sentrel::kServerMode);
        EXPECT_EQ(fileObject(file).value(QStringLiteral("Server Mode")).toInt(), 1);
        diagnostics_.clear();
    }
}

// A whitespace-only file counts as an empty store: there is no diagnostic and no renaming, and the
// next write replaces it.
TEST_F(SettingsTest, EmptyUserFileIsAnEmptyStore) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(userFile_)).absolutePath()));
    testsupport::writeFile(userFile_, "  \n");
    Settings settings(qs(userFile_), {});
    EXPECT_TRUE(diagnostics().isEmpty());
    settings.setInteger(1, sentrel::kServerMode);
    EXPECT_EQ(fileObject(userFile_).value(QStringLiteral("Server Mode")).toInt(), 1);
}

// Nulls nested in arrays and objects are written back unchanged, while a top-level key whose value
// is null is dropped on save.
TEST_F(SettingsTest, NullsInsideListsAndMapsSurviveASave) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(userFile_)).absolutePath()));
    testsupport::writeFile(userFile_, R"({"Kept": [1, null, {"n": null}], "Gone": null})");
    Settings settings(qs(userFile_), {});
    settings.setInteger(1, sentrel::kServerMode);
    const QJsonObject saved = fileObject(userFile_);
    EXPECT_EQ(saved.value(QStringLiteral("Server Mode")).toInt(), 1);
    EXPECT_EQ(QJsonDocument(saved.value(QStringLiteral("Kept")).toArray()).toJson(QJsonDocument::Compact),
              QByteArray(R"([1,null,{"n":null}])"));
    EXPECT_FALSE(saved.contains(QStringLiteral("Gone")));
}

// A broken system file produces exactly one diagnostic. It is left unchanged, and reads fall back
// to zero.
TEST_F(SettingsTest, InvalidSystemFileIsIgnoredAndLeftAlone) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(systemFile_)).absolutePath()));
    testsupport::writeFile(systemFile_, "not json");
    Settings settings(qs(userFile_), qs(systemFile_));
    EXPECT_EQ(settings.integerForKey(sentrel::kServerMode), 0);
    EXPECT_EQ(testsupport::readFile(systemFile_), "not json");
    EXPECT_EQ(diagnostics().size(), 1);
}

// With mode 0 the file cannot be read, so the store does not overwrite it and synchronize returns
// false. The contents are checked after restoring 0600.
TEST_F(SettingsTest, UnreadableUserFileIsNeverReplaced) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(userFile_)).absolutePath()));
    testsupport::writeFile(userFile_, R"({"Server Mode": 1})");
    ASSERT_EQ(::chmod(userFile_.c_str(), 0), 0);
    Settings settings(qs(userFile_), {});
    settings.setInteger(0, sentrel::kServerMode);
    EXPECT_FALSE(settings.synchronize());
    ASSERT_EQ(::chmod(userFile_.c_str(), 0600), 0);
    EXPECT_EQ(testsupport::readFile(userFile_), R"({"Server Mode": 1})");
}

// A regular file blocks creation of the directory, yet the value is still read from memory.
// synchronize returns false, and at least two diagnostics are expected (the failed write on set,
// then again on synchronize).
TEST_F(SettingsTest, FailedSaveIsReportedAndRetried) {
    testsupport::writeFile(dir_.file("blocker"), "a file where the directory should be");
    Settings settings(qs(dir_.file("blocker/Sentrel/settings.json")), {});
    settings.setInteger(1, sentrel::kServerMode);
    EXPECT_EQ(settings.integerForKey(sentrel::kServerMode), 1);
    EXPECT_FALSE(settings.synchronize());
    EXPECT_GE(diagnostics().size(), 2);
}

// Four writers each run 40 rounds, calling synchronize every tenth round, while two readers check
// that the default LogMode stays 1 throughout. Each key must end at round 40 with the list {w,
// 40}, and no diagnostics may appear.
TEST_F(SettingsTest, ConcurrentReadersAndWritersLeaveAConsistentFile) {
    Settings settings(qs(userFile_), {});
    sentrel::platform::registerAgentDefaults(settings, QStringLiteral("/support"));
    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&settings, w] {
            const QString key = QStringLiteral("writer %1").arg(w);
            for (int round = 1; round <= kRounds; ++round) {
                settings.setInteger(round, key);
                settings.setObject(QVariantList{w, round}, key + QStringLiteral(" list"));
                if (round % 10 == 0) settings.synchronize();
            }
        });
    }
    std::atomic<bool> readersOk{true};
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&settings, &readersOk] {
            for (int i = 0; i < 2000; ++i)
                if (settings.integerForKey(sentrel::kLogMode) != 1) readersOk = false;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_TRUE(readersOk);
    EXPECT_TRUE(settings.synchronize());

    Settings reopened(qs(userFile_), {});
    for (int w = 0; w < kWriters; ++w) {
        const QString key = QStringLiteral("writer %1").arg(w);
        EXPECT_EQ(reopened.integerForKey(key), kRounds);
        EXPECT_EQ(reopened.arrayForKey(key + QStringLiteral(" list")), (QVariantList{w, kRounds}));
    }
    EXPECT_TRUE(diagnostics().isEmpty()) << diagnostics().join(u'\n').toStdString();
}

// Another program edits the file while the agent runs (the user's editor, a
// second agent, `sentrel --terminal`): its edit stays, and only the keys this
// store changed are written over it.
TEST_F(SettingsTest, AnotherWritersEditIsKeptAndOnlyOurKeysGoOverIt) {
    Settings agent(qs(userFile_), {});
    agent.setInteger(1, sentrel::kServerMode);
    agent.setObject(QStringLiteral("pdp.example.com"), sentrel::kServerAddress);
    agent.setObject(QStringLiteral("alice"), sentrel::kDefaultUserName);

    // The editor: a new key, another value for a key the agent wrote before,
    // and a key removed.
    testsupport::writeFile(userFile_, R"({"Server Mode": 1, "Server Address": "edited.example.com",
                                          "Server Port": 8443})");
    // The next write keeps the edited address and the new port, and sets only the key this store
    // changed.
    agent.setObject(QStringLiteral("bob"), sentrel::kDefaultUserName);
    QJsonObject onDisk = fileObject(userFile_);
    EXPECT_EQ(onDisk.value(sentrel::kServerAddress).toString(), QStringLiteral("edited.example.com"));
    EXPECT_EQ(onDisk.value(sentrel::kServerPort).toInt(), 8443);
    EXPECT_EQ(onDisk.value(sentrel::kDefaultUserName).toString(), QStringLiteral("bob"));
    // The store reads what it wrote.
    EXPECT_EQ(agent.stringForKey(sentrel::kServerAddress), QStringLiteral("edited.example.com"));
    EXPECT_EQ(agent.integerForKey(sentrel::kServerPort), 8443);

    // A removal here is applied over the next edit; with nothing changed here,
    // synchronize takes the edit in.
    testsupport::writeFile(userFile_, R"({"Server Mode": 0, "DefaultUserName": "bob", "Log Mode": 0})");
    // The removal is applied over the second edit, while that edit's Server Mode 0 and Log Mode 0
    // stay.
    agent.removeObjectForKey(sentrel::kDefaultUserName);
    onDisk = fileObject(userFile_);
    EXPECT_FALSE(onDisk.contains(sentrel::kDefaultUserName));
    EXPECT_EQ(onDisk.value(sentrel::kServerMode).toInt(), 0);
    EXPECT_EQ(onDisk.value(sentrel::kLogMode).toInt(), 0);
    testsupport::writeFile(userFile_, R"({"Server Mode": 1, "Log Mode": 0})");
    // With nothing changed locally, synchronize reads the edit and rewrites nothing: the file text
    // stays byte for byte.
    EXPECT_TRUE(agent.synchronize());
    EXPECT_EQ(agent.integerForKey(sentrel::kServerMode), 1);
    EXPECT_EQ(testsupport::readFile(userFile_), R"({"Server Mode": 1, "Log Mode": 0})") << "nothing to write";

    // Two stores on one file, as two processes: each keeps the other's keys.
    Settings other(qs(userFile_), {});
    other.setInteger(7, QStringLiteral("other key"));
    agent.setInteger(3, QStringLiteral("agent key"));
    other.setInteger(8, QStringLiteral("other key"));
    Settings reopened(qs(userFile_), {});
    EXPECT_EQ(reopened.integerForKey(QStringLiteral("agent key")), 3);
    EXPECT_EQ(reopened.integerForKey(QStringLiteral("other key")), 8);
    EXPECT_EQ(reopened.integerForKey(sentrel::kServerMode), 1);
    EXPECT_EQ(modeOf(userFile_), 0600);
    EXPECT_TRUE(diagnostics().isEmpty()) << diagnostics().join(u'\n').toStdString();
}

// A settings file linked in from elsewhere (a dotfiles repository) stays a
// link; the file it leads to is replaced.
TEST_F(SettingsTest, ASymbolicLinkIsWrittenThrough) {
    // The link is relative: from config/Sentrel, "../../dotfiles/sentrel.json" leads to
    // dir/dotfiles/sentrel.json. After a write the link remains a link, and its target holds both
    // the old and the new key.
    const std::string target = dir_.file("dotfiles/sentrel.json");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(target)).absolutePath()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(qs(userFile_)).absolutePath()));
    testsupport::writeFile(target, R"({"Server Mode": 1})");
    ASSERT_EQ(::symlink("../../dotfiles/sentrel.json", userFile_.c_str()), 0);
    Settings settings(qs(userFile_), {});
    EXPECT_EQ(settings.integerForKey(sentrel::kServerMode), 1);
    settings.setObject(QStringLiteral("pdp.example.com"), sentrel::kServerAddress);
    struct stat link {};
    ASSERT_EQ(::lstat(userFile_.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(fileObject(target).value(sentrel::kServerAddress).toString(), QStringLiteral("pdp.example.com"));
    EXPECT_EQ(fileObject(target).value(sentrel::kServerMode).toInt(), 1);
}

// The log sink reads the shared store, so a problem found while the shared store
// is first built must be reported only once it exists, and once the defaults
// say whether and where the log writes.
TEST(SettingsStandardTest, ReportsALoadProblemThroughASinkThatReadsTheStore) {
    // XDG_CONFIG_HOME points at a broken user file, and XDG_CONFIG_DIRS points at a directory that
    // does not exist, so there is no system layer. The sink calls Settings::standard() again. No
    // message may arrive until the defaults are registered, then exactly one naming the renamed
    // file.
    testsupport::TempDir dir;
    ASSERT_TRUE(QDir().mkpath(qs(dir.file("Sentrel"))));
    testsupport::writeFile(dir.file("Sentrel/settings.json"), "{broken");
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", dir.file("none").c_str(), 1);

    QStringList messages;
    sentrel::platform::setDiagnosticSink([&](const char *, int, const char *, const QString &message) {
        Settings::standard().integerForKey(sentrel::kLogMode);
        messages.append(message);
    });
    Settings &settings = Settings::standard();
    EXPECT_TRUE(messages.isEmpty());
    sentrel::platform::registerAgentDefaults(settings, qs(dir.file("support")));
    sentrel::platform::setDiagnosticSink({});
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_DIRS");

    EXPECT_EQ(settings.userFile(), qs(dir.file("Sentrel/settings.json")));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.first().contains(QStringLiteral("settings.json.corrupt-")));
    // standard() returns the same instance on every call.
    EXPECT_EQ(&Settings::standard(), &settings);
    // The recorded problem holds the original file, where it was moved and a non-empty error. The
    // store starts without the file's keys.
    const auto problem = settings.userFileProblem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->file, settings.userFile());
    EXPECT_TRUE(problem->movedTo.contains(QStringLiteral("settings.json.corrupt-")));
    EXPECT_FALSE(problem->error.isEmpty());
    EXPECT_FALSE(settings.isSet(sentrel::kServerMode));
}

// An unset or relative XDG_CONFIG_HOME falls back to ~/.config. Relative or empty entries in
// XDG_CONFIG_DIRS are ignored, falling back to /etc/xdg. The system file is the first listed
// directory that holds Sentrel/settings.json ("/first:" + second gives second), or else the first
// listed directory ("/first:/other" gives /first).
TEST(SettingsPathsTest, FollowTheXdgVariables) {
    testsupport::TempDir dir;
    const std::string second = dir.file("second");
    ASSERT_TRUE(QDir().mkpath(qs(second + "/Sentrel")));
    testsupport::writeFile(second + "/Sentrel/settings.json", "{}");
    struct Case {
        const char *configHome;
        std::string configDirs;
        QString user;
        QString system;
    };
    const QString home = QDir::homePath();
    const Case cases[] = {
        {nullptr, "", home + "/.config/Sentrel/settings.json", "/etc/xdg/Sentrel/settings.json"},
        {"relative/dir", "relative:", home + "/.config/Sentrel/settings.json",
         "/etc/xdg/Sentrel/settings.json"},
        {"/cfg", "/first:" + second, "/cfg/Sentrel/settings.json", qs(second) + "/Sentrel/settings.json"},
        {"/cfg", "/first:/other", "/cfg/Sentrel/settings.json", "/first/Sentrel/settings.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configDirs);
        if (c.configHome)
            ::setenv("XDG_CONFIG_HOME", c.configHome, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("XDG_CONFIG_DIRS", c.configDirs.c_str(), 1);
        EXPECT_EQ(Settings::defaultUserFile(), c.user);
        EXPECT_EQ(Settings::defaultSystemFile(), c.system);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_CONFIG_DIRS");
}

} // namespace

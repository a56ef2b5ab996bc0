/*
 * Checks how DBManager keeps approvals in Database.plist: a Host2Info table mapping each host to a
 * dictionary with its "cn", and a CN2Fingerprint table mapping each cn to its fingerprint. Each
 * test builds DBManager instances on a temporary directory, or on a DirectoryProvider callback,
 * drives setCN, setFingerprint, clearDB and saveDatabase, and reads the file back with PlistFile
 * to see what was persisted. The fixture routes the log into a second temporary directory so
 * logged lines can be checked. The tests cover file mode, keys of other writers, removals held in
 * memory, damaged files, failed saves, concurrent callers, merging with another process and
 * symbolic links.
 */
#include "engine/DBManager.h"

#include "TestSupport.h"
#include "log/DebuggingMessages.h"
#include "platform/PlistFile.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using sentrel::DBManager;
using sentrel::platform::PlistFile;
using testsupport::TempDir;

namespace {

QString qs(const std::string &s) {
    return QString::fromStdString(s);
}

// A database directory, and a log written next to it so lines can be checked.
class DBManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ =
            std::make_unique<sentrel::platform::Settings>(qs(logDir_.file("settings.json")), QString());
        settings_->setInteger(1, sentrel::kLogMode);
        settings_->setObject(qs(logDir_.path()), sentrel::kLogDirectory);
        sentrel::DebuggingMessages::setSettings(settings_.get());
    }
    // Clears the logging pointer before settings_ is destroyed with the fixture.
    void TearDown() override { sentrel::DebuggingMessages::setSettings(nullptr); }

    std::string dbPath() const { return dir_.file("Database.plist"); }
    // A missing or unreadable file reads as an empty map, so the lookups below then return empty
    // strings.
    QVariantMap onDisk() const { return PlistFile::read(qs(dbPath())).value_or(QVariantMap()); }
    std::string log() const { return testsupport::readFile(logDir_.file("Sentrel.log")); }

    TempDir dir_;
    TempDir logDir_;
    std::unique_ptr<sentrel::platform::Settings> settings_;
};

// Each value() along the chain yields an empty value when its key is missing, so an absent host or
// cn gives "" rather than an error.
QString cnOnDisk(const QVariantMap &db, const QString &host) {
    return db.value("Host2Info").toMap().value(host).toMap().value("cn").toString();
}

QString fpOnDisk(const QVariantMap &db, const QString &cn) {
    return db.value("CN2Fingerprint").toMap().value(cn).toString();
}

} // namespace

TEST_F(DBManagerTest, AnApprovalIsWrittenAtOnceAndReadByTheNextStart) {
    {
        DBManager db(qs(dir_.path()));
        EXPECT_TRUE(db.cnForHost("pdp1").isNull());
        EXPECT_TRUE(db.fingerprintForCN("pdp.example.com").isNull());
        EXPECT_FALSE(std::filesystem::exists(dbPath())) << "loading writes nothing";

        EXPECT_TRUE(db.setCN("pdp.example.com", "pdp1"));
        EXPECT_TRUE(db.setFingerprint("INCH SEA ANNE LONG AHEM TOUR", "pdp.example.com"));
        const QVariantMap disk = onDisk();
        EXPECT_EQ(cnOnDisk(disk, "pdp1"), "pdp.example.com");
        EXPECT_EQ(fpOnDisk(disk, "pdp.example.com"), "INCH SEA ANNE LONG AHEM TOUR");

        // A second host with the same certificate shares the fingerprint entry.
        EXPECT_TRUE(db.setCN("pdp.example.com", "10.0.0.2"));
        // Both hosts name the same cn, so CN2Fingerprint still holds one entry.
        EXPECT_EQ(onDisk().value("CN2Fingerprint").toMap().size(), 1);
    }
    // After the first manager is destroyed the file is readable and writable by the owner only
    // (mode 0600).
    struct stat st {};
    ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DBManager again(qs(dir_.path()));
    EXPECT_EQ(again.cnForHost("pdp1"), "pdp.example.com");
    EXPECT_EQ(again.cnForHost("10.0.0.2"), "pdp.example.com");
    EXPECT_EQ(again.fingerprintForCN("pdp.example.com"), "INCH SEA ANNE LONG AHEM TOUR");
    EXPECT_TRUE(again.cnForHost("PDP1").isNull()) << "hosts match exactly";
}

TEST_F(DBManagerTest, KeysOfOtherWritersSurviveSavesAndClearing) {
    // A file from another writer: a Version key and an extra "note" in the host entry that
    // DBManager does not use itself.
    ASSERT_TRUE(PlistFile::write(
        {{"Version", 3},
         {"CN2Fingerprint", QVariantMap{{"old.example.com", "OLD WORDS"}}},
         {"Host2Info", QVariantMap{{"pdp1", QVariantMap{{"cn", "old.example.com"}, {"note", "kept"}}}}}},
        qs(dbPath())));
    DBManager db(qs(dir_.path()));
    ASSERT_TRUE(db.setCN("new.example.com", "pdp1"));
    QVariantMap disk = onDisk();
    EXPECT_EQ(disk.value("Version").toInt(), 3);
    EXPECT_EQ(disk.value("Host2Info").toMap().value("pdp1").toMap().value("note").toString(), "kept");
    EXPECT_EQ(fpOnDisk(disk, "old.example.com"), "OLD WORDS");

    // clearDB empties both tables on disk but keeps the other top-level keys such as Version.
    db.clearDB();
    disk = onDisk();
    EXPECT_EQ(disk.value("Version").toInt(), 3);
    EXPECT_TRUE(disk.value("CN2Fingerprint").toMap().isEmpty());
    EXPECT_TRUE(disk.value("Host2Info").toMap().isEmpty());
    EXPECT_TRUE(db.cnForHost("pdp1").isNull());
}

TEST_F(DBManagerTest, RemovalsStayInMemoryUntilTheNextWrite) {
    DBManager db(qs(dir_.path()));
    db.setCN("a.example.com", "pdp1");
    db.setFingerprint("FP A", "a.example.com");

    // A null cn or fingerprint removes the entry and returns true, but the removal is only in
    // memory; the file still holds the old values.
    EXPECT_TRUE(db.setCN(QString(), "pdp1"));
    EXPECT_TRUE(db.setFingerprint(QString(), "a.example.com"));
    EXPECT_TRUE(db.cnForHost("pdp1").isNull());
    EXPECT_TRUE(db.fingerprintForCN("a.example.com").isNull());
    EXPECT_EQ(cnOnDisk(onDisk(), "pdp1"), "a.example.com");
    EXPECT_EQ(fpOnDisk(onDisk(), "a.example.com"), "FP A");

    // The next write, even for an unrelated cn, carries the pending removals to disk.
    db.setFingerprint("FP B", "b.example.com");
    // The host entry stays and only its cn key goes, so cnOnDisk reads "".
    EXPECT_EQ(cnOnDisk(onDisk(), "pdp1"), "");
    EXPECT_TRUE(onDisk().value("Host2Info").toMap().contains("pdp1")) << "only the cn goes";
    EXPECT_FALSE(onDisk().value("CN2Fingerprint").toMap().contains("a.example.com"));
    EXPECT_NE(log().find("remove cn for host pdp1"), std::string::npos);
}

// A null host or cn is refused with false, logged, and never creates the file.
TEST_F(DBManagerTest, MissingNamesAreRefusedAndLogged) {
    DBManager db(qs(dir_.path()));
    EXPECT_FALSE(db.setCN("x", QString()));
    EXPECT_FALSE(db.setFingerprint("fp", QString()));
    EXPECT_TRUE(db.cnForHost(QString()).isNull());
    EXPECT_TRUE(db.fingerprintForCN(QString()).isNull());
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
    const std::string text = log();
    for (const char *line : {"setCN with no host", "with no cn", "with no host", "no cn"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(DBManagerTest, UnreadableOrMisshapenFilesGiveAnEmptyDatabase) {
    const std::pair<const char *, std::string> cases[] = {
        {"not a property list", "garbage"},
        {"array at the top",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
        {"tables of the wrong kind", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                     "<key>CN2Fingerprint</key><string>x</string>"
                                     "<key>Host2Info</key><dict><key>pdp1</key><string>y</string></dict>"
                                     "</dict></plist>"},
    };
    // Each case writes a fresh damaged file and opens a new manager; lookups find nothing and the
    // next setCN writes a usable file.
    for (const auto &[name, text] : cases) {
        testsupport::writeFile(dbPath(), text);
        DBManager db(qs(dir_.path()));
        EXPECT_TRUE(db.cnForHost("pdp1").isNull()) << name;
        EXPECT_TRUE(db.fingerprintForCN("x").isNull()) << name;
        EXPECT_TRUE(db.setCN("c", "pdp1")) << name;
        EXPECT_EQ(cnOnDisk(onDisk(), "pdp1"), "c") << name;
    }
}

TEST_F(DBManagerTest, ATruncatedFileIsMovedAsideAndNeverOverwritten) {
    {
        DBManager db(qs(dir_.path()));
        db.setCN("a.example.com", "pdp1");
        db.setFingerprint("FP A", "a.example.com");
    }
    const std::string whole = testsupport::readFile(dbPath());
    // Half of a valid file, cut mid-structure, so it can no longer be parsed.
    const std::string truncated = whole.substr(0, whole.size() / 2);
    testsupport::writeFile(dbPath(), truncated);

    std::string aside;
    {
        DBManager db(qs(dir_.path()));
        EXPECT_TRUE(db.cnForHost("pdp1").isNull());
        // Loading moves the damaged file away, so the original name no longer exists.
        EXPECT_FALSE(std::filesystem::exists(dbPath()));
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().rfind("Database.plist.corrupt-", 0) == 0)
                aside = entry.path().string();
        ASSERT_FALSE(aside.empty()) << "moved aside";
        EXPECT_NE(log().find("moved it to " + aside), std::string::npos);
    }
    // Nothing changed, so nothing was written: the next start finds no
    // database, and the damaged one is still there to be repaired.
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
    // The moved file keeps the truncated bytes unchanged.
    EXPECT_EQ(testsupport::readFile(aside), truncated);
}

TEST_F(DBManagerTest, AnUnchangedDatabaseIsNotWrittenAgainAtTheEnd) {
    {
        DBManager db(qs(dir_.path()));
        db.setCN("a.example.com", "pdp1");
    }
    DBManager::DirectoryProvider directory = [this] { return qs(dir_.path()); };
    auto db = std::make_unique<DBManager>(directory);
    EXPECT_EQ(db->cnForHost("pdp1"), "a.example.com");
    // Another program (another instance, an administrator) changes the file
    // meanwhile; this instance changed nothing and must not undo that.
    ASSERT_TRUE(
        PlistFile::write({{"Host2Info", QVariantMap{{"pdp9", QVariantMap{{"cn", "z"}}}}}}, qs(dbPath())));
    // Destroying an unchanged manager writes nothing, so the other program's file stays as it was,
    // without pdp1.
    db.reset();
    EXPECT_EQ(cnOnDisk(onDisk(), "pdp9"), "z");
    EXPECT_EQ(cnOnDisk(onDisk(), "pdp1"), "");
}

TEST_F(DBManagerTest, AFailedWriteKeepsTheOldFileAndTheMemoryCopy) {
    {
        DBManager db(qs(dir_.path()));
        db.setCN("a.example.com", "pdp1");
    }
    const std::string before = testsupport::readFile(dbPath());

    // Make the directory refuse new files: the file is replaced through a
    // temporary file there, so the old one must survive untouched.
    const std::string sub = dir_.file("sub");
    // A non-empty directory takes the place of Database.plist inside sub, so a save there cannot
    // succeed.
    std::filesystem::create_directories(sub + "/Database.plist/blocker");
    DBManager blocked(qs(sub));
    EXPECT_FALSE(blocked.saveDatabase());
    // setCN still returns true and the value stays readable from memory even though saving to this
    // directory fails.
    EXPECT_TRUE(blocked.setCN("b.example.com", "pdp2"));
    EXPECT_EQ(blocked.cnForHost("pdp2"), "b.example.com");

    // A provider that gives a null path makes every save fail and log that the path is empty.
    DBManager nowhere(DBManager::DirectoryProvider([] { return QString(); }));
    EXPECT_FALSE(nowhere.saveDatabase());
    EXPECT_NE(log().find("saveDatabasetoFile: path is empty"), std::string::npos);
    // Neither failed save touched the first directory's file.
    EXPECT_EQ(testsupport::readFile(dbPath()), before);
}

TEST_F(DBManagerTest, TheDirectoryIsAskedAtEverySave) {
    TempDir other;
    QString current = qs(dir_.path());
    // The lambda captures current by reference, so changing current moves the next save to the
    // other directory.
    DBManager db(DBManager::DirectoryProvider([&] { return current; }));
    db.setCN("a", "h1");
    current = qs(other.path());
    db.setCN("b", "h2");
    // h2 went only to the new directory, not to the first file.
    EXPECT_FALSE(onDisk().value("Host2Info").toMap().contains("h2"));
    EXPECT_EQ(cnOnDisk(PlistFile::read(qs(other.file("Database.plist"))).value(), "h2"), "b");
}

TEST_F(DBManagerTest, ConcurrentApprovalsAllReachTheFile) {
    // 4 threads × 25 iterations give 100 distinct hosts and 100 distinct cns, all of which must
    // reach the file.
    constexpr int kThreads = 4, kEach = 25;
    {
        DBManager db(qs(dir_.path()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&db, t] {
                for (int i = 0; i < kEach; ++i) {
                    const QString cn = QString("cn-%1-%2").arg(t).arg(i);
                    db.setCN(cn, QString("host-%1-%2").arg(t).arg(i));
                    db.setFingerprint("FP " + cn, cn);
                    // Each thread reads back its own fingerprint at once, while the other threads
                    // keep writing.
                    EXPECT_EQ(db.fingerprintForCN(cn), "FP " + cn);
                }
            });
        for (auto &th : threads)
            th.join();
    }
    const QVariantMap disk = onDisk();
    EXPECT_EQ(disk.value("Host2Info").toMap().size(), kThreads * kEach);
    EXPECT_EQ(disk.value("CN2Fingerprint").toMap().size(), kThreads * kEach);
}

// Two processes on one database, as `sentrel --forget-server` beside a running
// agent: what one wrote is read again by the other before it looks or writes,
// so a forgotten approval stays forgotten and neither loses the other's.
TEST_F(DBManagerTest, AnotherWritersChangesAreKeptAndTheirsAppliedOnTop) {
    DBManager agent(qs(dir_.path()));
    ASSERT_TRUE(agent.setCN("pdp.example.com", "pdp1"));
    ASSERT_TRUE(agent.setFingerprint("WORDS ONE", "pdp.example.com"));
    ASSERT_TRUE(agent.setCN("other.example.com", "pdp2"));
    ASSERT_TRUE(agent.setFingerprint("WORDS TWO", "other.example.com"));

    {
        DBManager forgetting(qs(dir_.path()));
        // This manager removes the approval in memory; saveDatabase below writes the removal to
        // the shared file.
        forgetting.setCN(QString(), "pdp1");
        forgetting.setFingerprint(QString(), "pdp.example.com");
        ASSERT_TRUE(forgetting.saveDatabase());
    }
    // The agent's next lookup no longer finds the approval...
    EXPECT_TRUE(agent.cnForHost("pdp1").isNull());
    EXPECT_TRUE(agent.fingerprintForCN("pdp.example.com").isNull());
    // ...and its next write does not bring it back, but keeps its own change.
    ASSERT_TRUE(agent.setCN("third.example.com", "pdp3"));
    QVariantMap db = onDisk();
    EXPECT_TRUE(cnOnDisk(db, "pdp1").isEmpty());
    EXPECT_TRUE(fpOnDisk(db, "pdp.example.com").isEmpty());
    EXPECT_EQ(cnOnDisk(db, "pdp2"), "other.example.com");
    EXPECT_EQ(cnOnDisk(db, "pdp3"), "third.example.com");

    // A change only in memory (a removal, written with the next save) is
    // applied to what another writer stored meanwhile.
    agent.setCN(QString(), "pdp2");
    {
        DBManager other(qs(dir_.path()));
        ASSERT_TRUE(other.setCN("fourth.example.com", "pdp4"));
    }
    // The save rereads the file and applies the pending removal on top, keeping pdp4 and pdp3.
    ASSERT_TRUE(agent.saveDatabase());
    db = onDisk();
    EXPECT_TRUE(cnOnDisk(db, "pdp2").isEmpty());
    EXPECT_EQ(cnOnDisk(db, "pdp4"), "fourth.example.com");
    EXPECT_EQ(cnOnDisk(db, "pdp3"), "third.example.com");
    EXPECT_FALSE(agent.hasUnsavedChanges());
}

// A database kept elsewhere and linked into place is written through the
// link: the link stays, the file it leads to holds the approvals.
TEST_F(DBManagerTest, ASymbolicLinkIsWrittenThroughNotReplaced) {
    TempDir elsewhere;
    const std::string target = elsewhere.file("approvals.plist");
    {
        DBManager first(qs(elsewhere.path()));
        ASSERT_TRUE(first.setCN("pdp.example.com", "pdp1"));
    }
    // Moves the file elsewhere and links Database.plist to it, so the manager finds a symbolic
    // link at its path.
    std::filesystem::rename(elsewhere.file("Database.plist"), target);
    std::filesystem::create_symlink(target, dbPath());

    DBManager db(qs(dir_.path()));
    EXPECT_EQ(db.cnForHost("pdp1"), "pdp.example.com");
    ASSERT_TRUE(db.setFingerprint("WORDS ONE", "pdp.example.com"));
    EXPECT_TRUE(std::filesystem::is_symlink(dbPath()));
    const QVariantMap written = PlistFile::read(qs(target)).value_or(QVariantMap());
    EXPECT_EQ(fpOnDisk(written, "pdp.example.com"), "WORDS ONE");
    EXPECT_EQ(cnOnDisk(written, "pdp1"), "pdp.example.com");
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so exactly 0600 is required
    // of the target.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Nothing was left beside either of them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 1);
}

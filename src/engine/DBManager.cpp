/*
 * Keeps two approval tables in memory, loaded from a property-list file and written back whole.
 * Each mutation goes through change(): it first reloads the file if its stamp differs from the one
 * taken at the last read or write, applies the change, and records it in changes_ until a write to
 * the database path. refreshIfChanged replays those recorded changes over a fresh load, so edits
 * made by another process and edits made here are combined rather than one overwriting the other.
 * Public methods hold lock_, which must be recursive because setCN and the others call
 * saveDatabase while already holding it.
 */
#include "engine/DBManager.h"

#include "log/DebuggingMessages.h"
#include "platform/CorruptFile.h"
#include "platform/Directories.h"
#include "platform/PlistFile.h"
#include "platform/SettingsKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

namespace sentrel {

namespace {

// The two table keys are taken out of data_ at load and put back at save; the "cn" key inside each
// host entry is the only one this code reads or writes there.
const QString kCN2Fingerprint = QStringLiteral("CN2Fingerprint");
const QString kHost2Info = QStringLiteral("Host2Info");
const QString kHostInfoCN = QStringLiteral("cn");

// The database holds approvals, so only its owner may read or change it.
constexpr mode_t kDatabaseFileMode = 0600;

// A table from the file. A value of the wrong kind where a table belongs
// (written by hand or by another program) counts as an empty table.
QVariantMap tableOf(const QVariantMap &data, const QString &key) {
    // For example, a "CN2Fingerprint" that holds a string reads as an empty table, and the next
    // save writes a dictionary in its place.
    const QVariant value = data.value(key);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

// A string from a table; anything else reads as none.
QString stringOf(const QVariant &value) {
    // A number stored as a cn or a fingerprint reads as a null string, the same as an absent one.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

// The provider runs at every load and save, so the directory is looked up again each time rather
// than fixed at construction.
DBManager::DBManager() : DBManager(DirectoryProvider([] { return platform::findOrCreateDirectory(); })) {}

DBManager::DBManager(const QString &directory)
    : DBManager(DirectoryProvider([directory] { return directory; })) {}

// The first load takes no lock; no other thread can see the object yet.
DBManager::DBManager(DirectoryProvider directory) : directory_(std::move(directory)) {
    SENTREL_LOG("start init");
    loadDatabase();
    SENTREL_LOG("finished init");
}

DBManager::~DBManager() {
    // Only a pending change causes a write, and saveDatabase refreshes first, so writes made by
    // another process meanwhile are kept.
    if (unsaved_) saveDatabase();
}

QString DBManager::databasePath() const {
    // With no provider, the path is empty; every caller treats that as no file.
    const QString directory = directory_ ? directory_() : QString();
    if (directory.isEmpty()) return {};
    return QDir(directory).filePath(kDatabaseFile);
}

bool DBManager::loadDatabase() {
    // All state is reset, including changes_; refreshIfChanged saves its own copy before calling
    // here and restores it afterwards.
    cnToFPDictionary_.clear();
    hostToInfo_.clear();
    unsaved_ = false;
    changes_.clear();
    loadProblem_.reset();
    protectedPath_.clear();
    const QString path = databasePath();
    // Taken before the read: a write that comes after it is seen as a change.
    stamp_ = platform::fileStamp(path);
    std::optional<QVariantMap> loaded = loadDatabaseFromFile(path);
    // loaded being empty while the file exists means the file is unreadable or is not a
    // dictionary; a missing file is a quiet empty start with no load problem.
    if (!loaded && !path.isEmpty() && QFileInfo(path).isFile()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            // Not damaged, only closed to us (its mode, its owner): the user can
            // mend that, and a fresh database written over it would lose it.
            protectedPath_ = path;
            loadProblem_ = platform::FileLoadProblem{path, file.errorString(), QString()};
            SENTREL_LOG("Database %s cannot be read (%s); starting empty and leaving the file as it is",
                        qUtf8Printable(path), qUtf8Printable(file.errorString()));
        } else {
            file.close();
            const QString reason = QStringLiteral("not a property-list dictionary");
            QString error;
            // moveAsideCorruptFile returns a null string when the move fails; the file then stays
            // in place and is protected from being overwritten.
            const QString aside = platform::moveAsideCorruptFile(path, &error);
            loadProblem_ = platform::FileLoadProblem{path, reason, aside};
            if (aside.isNull()) {
                protectedPath_ = path;
                SENTREL_LOG("Database %s cannot be read and cannot be moved aside (%s); starting empty",
                            qUtf8Printable(path), qUtf8Printable(error));
            } else {
                SENTREL_LOG("Database %s cannot be read; moved it to %s and started empty",
                            qUtf8Printable(path), qUtf8Printable(aside));
            }
        }
    }
    // data_ keeps every other top-level key, so composedData can write back keys this code does
    // not know.
    data_ = loaded.value_or(QVariantMap());
    cnToFPDictionary_ = tableOf(data_, kCN2Fingerprint);
    hostToInfo_ = tableOf(data_, kHost2Info);
    data_.remove(kCN2Fingerprint);
    data_.remove(kHost2Info);
    // The result is always true; problems are reported through loadProblem_.
    return true;
}

void DBManager::refreshIfChanged() {
    const QString path = databasePath();
    // Only an equal stamp skips the reload.
    if (path.isEmpty() || platform::fileStamp(path) == stamp_) return;
    SENTREL_LOG("Database %s changed on disk; reading it again", qUtf8Printable(path));
    // Example: here, a removal of hostA is still unsaved while another process added hostB; after
    // the reload hostB is present, and replaying the removal drops hostA again.
    const std::vector<Change> mine = changes_;
    const bool unsaved = unsaved_;
    loadDatabase();
    for (const Change &c : mine)
        apply(c);
    // loadDatabase cleared both of these, but the replayed changes still have not reached the
    // file.
    changes_ = mine;
    unsaved_ = unsaved;
}

void DBManager::change(const Change &c) {
    // Refreshing first makes the change land on the current file contents instead of a stale copy.
    refreshIfChanged();
    apply(c);
    changes_.push_back(c);
    unsaved_ = true;
}

void DBManager::apply(const Change &c) {
    switch (c.kind) {
    // Clear empties only the two tables; other top-level keys in data_ survive.
    case Change::Kind::Clear:
        cnToFPDictionary_ = QVariantMap();
        hostToInfo_ = QVariantMap();
        return;
    case Change::Kind::Fingerprint:
        if (c.value.isNull())
            cnToFPDictionary_.remove(c.key);
        else
            cnToFPDictionary_.insert(c.key, c.value);
        return;
    case Change::Kind::HostCN: {
        // Removing a host that has no entry does nothing, so a removal never creates an empty {}
        // entry.
        if (c.value.isNull() && !hostToInfo_.contains(c.key)) return;
        const QVariant stored = hostToInfo_.value(c.key);
        // A host entry that is not a dictionary is replaced; other keys inside a dictionary entry
        // are kept.
        QVariantMap info = stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
        if (c.value.isNull())
            info.remove(kHostInfoCN);
        else
            info.insert(kHostInfoCN, c.value);
        hostToInfo_.insert(c.key, info);
        return;
    }
    }
}

std::optional<QVariantMap> DBManager::loadDatabaseFromFile(const QString &path) {
    SENTREL_LOG("Reading database from file %s", qUtf8Printable(path));
    // An empty path gives nothing, and loadDatabase's isFile check then skips the problem
    // handling.
    if (path.isEmpty()) return std::nullopt;
    return platform::PlistFile::read(path);
}

QVariantMap DBManager::composedData() const {
    QVariantMap all = data_;
    all.insert(kCN2Fingerprint, cnToFPDictionary_);
    all.insert(kHost2Info, hostToInfo_);
    return all;
}

QVariantMap DBManager::data() {
    QMutexLocker locker(&lock_);
    refreshIfChanged();
    return composedData();
}

bool DBManager::saveDatabase() {
    QMutexLocker locker(&lock_);
    // The lock is recursive, so this call works both on its own and from setCN, setFingerprint and
    // clearDB, which already hold it.
    refreshIfChanged();
    return saveDatabasetoFile(databasePath());
}

bool DBManager::saveDatabasetoFile(const QString &path) {
    if (path.isEmpty()) {
        SENTREL_LOG("%s: path is empty", __func__);
        lastSaveError_ = QStringLiteral("no application-support directory");
        return false;
    }
    // The refusal leaves unsaved_ as it was, so hasUnsavedChanges still reports the pending
    // change.
    if (path == protectedPath_) {
        SENTREL_LOG("%s: not saving: %s could not be read and is left as it is", __func__,
                    qUtf8Printable(path));
        lastSaveError_ = QStringLiteral("%1 could not be read and is left as it is").arg(path);
        return false;
    }
    SENTREL_LOG("%s: Saving database to file %s", __func__, qUtf8Printable(path));
    // Written to a temporary file and renamed over the old one: a crash or a
    // full disk in the middle leaves the previous database, never half of one.
    QString error;
    if (!platform::PlistFile::write(composedData(), path, kDatabaseFileMode, &error)) {
        SENTREL_LOG("%s: failed to save the database: %s", __func__, qUtf8Printable(error));
        lastSaveError_ = error;
        return false;
    }
    // After a write to some other path, changes_ and stamp_ are kept, so a later refresh of the
    // database file still replays these changes.
    unsaved_ = false;
    lastSaveError_.clear();
    if (path == databasePath()) {
        changes_.clear();
        // The stamp is retaken after this object's own write, so that write is not mistaken for an
        // outside change.
        stamp_ = platform::fileStamp(path);
    }
    return true;
}

bool DBManager::hasUnsavedChanges() {
    QMutexLocker locker(&lock_);
    return unsaved_;
}

QString DBManager::lastSaveError() {
    QMutexLocker locker(&lock_);
    return lastSaveError_;
}

std::optional<platform::FileLoadProblem> DBManager::loadProblem() {
    QMutexLocker locker(&lock_);
    return loadProblem_;
}

void DBManager::clearDB() {
    QMutexLocker locker(&lock_);
    change({Change::Kind::Clear, QString(), QString()});
    saveDatabase();
}

bool DBManager::setCN(const QString &cn, const QString &host) {
    if (host.isEmpty()) {
        SENTREL_LOG("%s with no host", __func__);
        return false;
    }
    QMutexLocker locker(&lock_);
    // Only a null cn counts as a removal; an empty but non-null "" is stored and written like any
    // other cn.
    if (!cn.isNull()) {
        change({Change::Kind::HostCN, host, cn});
        saveDatabase();
        return true;
    }
    // The refresh comes before contains, so a host that was just added by another process is seen;
    // the removal itself is not written and stays pending until the next save or the destructor.
    refreshIfChanged();
    if (hostToInfo_.contains(host)) change({Change::Kind::HostCN, host, QString()});
    SENTREL_LOG("%s: remove cn for host %s", __func__, qUtf8Printable(host));
    return true;
}

QString DBManager::cnForHost(const QString &host) {
    if (host.isEmpty()) {
        SENTREL_LOG("with no host");
        return {};
    }
    QMutexLocker locker(&lock_);
    refreshIfChanged();
    const QVariant info = hostToInfo_.value(host);
    // Both an absent host and a non-dictionary entry end here.
    if (info.typeId() != QMetaType::QVariantMap) {
        SENTREL_LOG(" no info for host %s", qUtf8Printable(host));
        return {};
    }
    const QString cn = stringOf(info.toMap().value(kHostInfoCN));
    // A stored "" is returned as an empty, non-null string and is not logged.
    if (cn.isNull()) SENTREL_LOG("no cn for host %s", qUtf8Printable(host));
    return cn;
}

bool DBManager::setFingerprint(const QString &fingerprint, const QString &cn) {
    if (cn.isEmpty()) {
        SENTREL_LOG("with no cn");
        return false;
    }
    QMutexLocker locker(&lock_);
    if (!fingerprint.isNull()) {
        change({Change::Kind::Fingerprint, cn, fingerprint});
        saveDatabase();
        return true;
    }
    refreshIfChanged();
    // The removal is recorded only for a cn that is present, so removing an unknown cn leaves
    // unsaved_ unchanged.
    if (cnToFPDictionary_.contains(cn)) change({Change::Kind::Fingerprint, cn, QString()});
    SENTREL_LOG("remove fingerprint for cn %s", qUtf8Printable(cn));
    return true;
}

QString DBManager::fingerprintForCN(const QString &cn) {
    if (cn.isEmpty()) {
        SENTREL_LOG("no cn");
        return {};
    }
    QMutexLocker locker(&lock_);
    refreshIfChanged();
    const QString fingerprint = stringOf(cnToFPDictionary_.value(cn));
    if (fingerprint.isNull()) SENTREL_LOG("no fingerprint for cn %s", qUtf8Printable(cn));
    return fingerprint;
}

QStringList DBManager::hostsApprovedAs(const QString &cn) {
    QMutexLocker locker(&lock_);
    refreshIfChanged();
    QStringList hosts;
    // Entries that are not dictionaries are skipped; Qt treats null and empty strings as equal, so
    // an empty cn also matches hosts that have no string cn.
    for (auto it = hostToInfo_.begin(); it != hostToInfo_.end(); ++it)
        if (it.value().typeId() == QMetaType::QVariantMap &&
            stringOf(it.value().toMap().value(kHostInfoCN)) == cn)
            hosts.append(it.key());
    return hosts;
}

} // namespace sentrel

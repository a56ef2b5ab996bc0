// The fingerprint database: which certificate common name each PDP host was
// approved with, and which fingerprint each approved common name has. Kept in
// memory, written to "Database.plist" in the application-support directory at
// every stored change. Safe to use from any thread: every lookup and change
// holds the object's own recursive lock, including the file write it starts.
//
// Another process may change the file meanwhile (`sentrel --forget-server`
// beside a running agent): a file changed on disk is read again before a
// lookup or a write, and this object's own changes since its last write are
// applied on top, so neither side undoes the other.
#pragma once

#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/CorruptFile.h"

namespace sentrel {

class DBManager {
public:
    // Where the database file lives; asked afresh at every load and save. An
    // empty answer means the directory could not be found or made.
    using DirectoryProvider = std::function<QString()>;

    // Loads the database of the user's application-support directory.
    DBManager();
    // Loads the database of the directory the provider names (tests, tools).
    explicit DBManager(DirectoryProvider directory);
    explicit DBManager(const QString &directory);
    // Writes the database once more if a change has not reached the file yet
    // (a removal, or a write that failed). An unchanged database is never
    // written: the file may have been changed by someone else meanwhile.
    ~DBManager();

    DBManager(const DBManager &) = delete;
    DBManager &operator=(const DBManager &) = delete;

    // Replaces the memory copy with the file's contents: an empty database when
    // the file is missing or not a property-list dictionary. A file that is
    // there but cannot be read as one is moved aside first
    // ("Database.plist.corrupt-<UTC time>"), so that the next approval does not
    // write over approvals the user may recover; one that cannot be opened at
    // all (its mode) stays where it is and is never written over. Writes nothing.
    // Called by the constructors; takes no lock.
    bool loadDatabase();
    // The file's top-level dictionary, or nothing.
    static std::optional<QVariantMap> loadDatabaseFromFile(const QString &path);
    // Writes the whole database, keys this program does not know included:
    // the file as it is on disk now, with this object's changes applied.
    bool saveDatabase();
    // The same to an explicit file; false for an empty path or a failed write,
    // in which case the old file stays as it was.
    bool saveDatabasetoFile(const QString &path);

    // Forgets every approval and writes the empty database.
    void clearDB();
    // Approves cn for host and writes the file. A null cn removes the host's
    // approval from memory only (the next write takes the removal along).
    // False when host is empty.
    bool setCN(const QString &cn, const QString &host);
    // The common name approved for host; a null string when there is none.
    QString cnForHost(const QString &host);
    // Stores fingerprint for cn and writes the file. A null fingerprint removes
    // the entry from memory only. False when cn is empty.
    bool setFingerprint(const QString &fingerprint, const QString &cn);
    // The fingerprint stored for cn; a null string when there is none.
    QString fingerprintForCN(const QString &cn);
    // The hosts approved with common name cn.
    QStringList hostsApprovedAs(const QString &cn);

    // The whole database as it would be written, for inspection.
    QVariantMap data();

    // Whether memory holds a change the file does not (its write failed), and
    // why the last write failed; empty after a write that worked.
    bool hasUnsavedChanges();
    QString lastSaveError();
    // What was wrong with the file at the last load, for the front end to tell
    // the user: nothing when it was fine or absent. A file that could not be
    // opened is left where it is and never written over; one that opened but
    // is no property-list dictionary was moved aside.
    std::optional<platform::FileLoadProblem> loadProblem();

private:
    // One change this object made, kept until it reached the file.
    struct Change {
        enum class Kind { HostCN, Fingerprint, Clear } kind;
        QString key;   // host or common name
        QString value; // common name or fingerprint; null removes
    };

    QString databasePath() const;
    QVariantMap composedData() const;
    void change(const Change &change);
    void apply(const Change &change);
    void refreshIfChanged();

    DirectoryProvider directory_;
    QRecursiveMutex lock_;
    // The file's top level with the two tables taken out; they are put back
    // in at every save, so keys of other writers are kept.
    QVariantMap data_;
    QVariantMap cnToFPDictionary_; // "CN2Fingerprint": common name -> fingerprint
    QVariantMap hostToInfo_;       // "Host2Info": host -> {"cn": common name}
    bool unsaved_ = false;         // memory holds a change the file does not
    QString lastSaveError_;
    std::optional<platform::FileLoadProblem> loadProblem_;
    // A file that could not be read nor moved aside: never replaced.
    QString protectedPath_;
    // The file as last read or written, and what changed here since.
    platform::FileStamp stamp_;
    std::vector<Change> changes_;
};

} // namespace sentrel

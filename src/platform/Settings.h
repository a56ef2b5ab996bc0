// The agent's settings store: a JSON file in $XDG_CONFIG_HOME/Sentrel over the
// administrators' read-only /etc/xdg/Sentrel layer, over a volatile layer of
// registered defaults that is never saved. Safe to use from any thread.
//
// Every write is saved to the user's file at once (atomically), so a crash never
// loses a setting; synchronize() retries a save that failed, takes in what
// another program wrote to the file, and reports whether the file is current.
// Another program's edit is never undone: when the file changed since it was
// read, a save reads it again and applies only the keys this store changed.
#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "platform/AtomicFile.h"
#include "platform/CorruptFile.h"

#include <cstdint>
#include <optional>

namespace sentrel::platform {

class Settings {
public:
    // The store every part of the agent shares. Its files are found from the
    // XDG variables when it is first used.
    static Settings &standard();

    // $XDG_CONFIG_HOME/Sentrel/settings.json, ~/.config when the variable is
    // unset or not absolute.
    static QString defaultUserFile();
    // Sentrel/settings.json in the first $XDG_CONFIG_DIRS entry that has one
    // (default /etc/xdg); the first entry's path when none has.
    static QString defaultSystemFile();

    // A store on explicit files, for tests and tools. systemFile may be empty.
    Settings(const QString &userFile, const QString &systemFile);
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    // Absent keys read as 0, false or no value.
    int integerForKey(const QString &key) const;
    bool boolForKey(const QString &key) const;
    QString stringForKey(const QString &key) const;  // null QString when absent or not a string
    QVariant objectForKey(const QString &key) const; // invalid QVariant when absent
    QVariantList arrayForKey(const QString &key) const;
    QVariantMap dictionaryForKey(const QString &key) const;

    void setInteger(int value, const QString &key);
    void setBool(bool value, const QString &key);
    // Takes numbers, booleans, strings and lists and maps of these. An invalid
    // QVariant removes the key; a value JSON cannot hold is refused and logged.
    void setObject(const QVariant &value, const QString &key);
    void removeObjectForKey(const QString &key);

    // The volatile fallback layer; replaces the previously registered values key by key.
    void registerDefaults(const QVariantMap &defaults);

    // Writes this store's changes to the user's file atomically, or when it has
    // none reads the file again if another program changed it. Returns false
    // (and logs) on failure.
    bool synchronize();

    QString userFile() const;

    // What was wrong with the user's file when it was loaded, so that a front
    // end can tell the user: nothing when the file was fine or absent.
    using LoadProblem = FileLoadProblem;
    std::optional<LoadProblem> userFileProblem() const;

    // Whether the user's or the system file sets key; registered defaults do not count.
    bool isSet(const QString &key) const;

    // Logs the problems met while the shared store was loaded. They wait for
    // the registered defaults, which tell the log whether and where to write;
    // registerAgentDefaults calls this. Each problem is reported once.
    void reportDeferred();

private:
    // A diagnostic noted while a lock is held and logged once it is released:
    // the log sink itself reads this store.
    struct Note {
        int line;
        const char *func;
        QString text;
    };
    using Notes = QList<Note>;
    enum class LoadReport { Now, Deferred };
    Settings(const QString &userFile, const QString &systemFile, LoadReport report);

    void load(Notes &notes);
    QVariant lookup(const QString &key) const;
    void store(const QString &key, const QVariant &value);
    bool save(Notes &notes);
    // The user's file as it is now. One no longer valid is moved aside and
    // lastKnown stands in for it; nothing (and a note) when it can be neither
    // read nor moved aside, and must not be written over.
    std::optional<QVariantMap> reread(const QVariantMap &lastKnown, Notes &notes);
    // Puts this store's pending changes (values and removals) over file's
    // contents; mutex_ held.
    void overlayChanges(QVariantMap &file) const;
    static void report(const Notes &notes);

    // mutex_ guards the layers and counters; writeMutex_ orders the file writes so
    // that readers never wait for the disk. Lock order: writeMutex_ before mutex_.
    mutable QMutex mutex_;
    QMutex writeMutex_;
    QString userFile_;
    QString systemFile_;
    QVariantMap user_;
    QVariantMap system_;
    QVariantMap defaults_;
    std::uint64_t generation_ = 0; // bumped by every change of user_
    // The keys this store changed since the file was last read or written,
    // with the generation of their last change.
    QHash<QString, std::uint64_t> changed_;
    FileStamp stamp_; // the user's file as last read or written
    bool userFileUnreadable_ = false;   // never replace a file we could not read or move aside
    Notes deferredNotes_;
    std::optional<LoadProblem> userFileProblem_;
};

// Registers the agent's three defaults: "Server Mode" 0, "Log Mode" 1 and "Log
// Directory" the application-support directory, left out when that is empty.
void registerAgentDefaults(Settings &settings, const QString &applicationSupportDir);

} // namespace sentrel::platform

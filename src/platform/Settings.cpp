/*
 * Implements a three-layer settings store: the user's JSON file over an optional system file over
 * registered defaults, and each lookup answers from the first layer that holds the key. Loading
 * reads both files once. A user file that cannot be parsed is moved aside, and one that cannot be
 * read or moved blocks all later saves. Each setter changes the user layer under mutex_, records
 * the key with a new generation number in changed_, and then saves outside that lock under
 * writeMutex_. A save rereads the file when its stamp differs from the last one taken, puts only
 * the keys in changed_ over it, writes it atomically and drops the changes it covered.
 */
#include "platform/Settings.h"

#include "platform/CorruptFile.h"
#include "platform/Diagnostics.h"
#include "platform/Directories.h"
#include "platform/SettingsKeys.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace sentrel::platform {

namespace {

// Source name passed to diagnostic() with each note, alongside the line and function recorded in
// the note.
constexpr const char *kSourceFile = "src/platform/Settings";
// Appended to a config base directory, so /home/u/.config gives
// /home/u/.config/Sentrel/settings.json.
const QString kRelativePath = QStringLiteral("Sentrel/settings.json");

// Integral JSON numbers come back as integers (int when they fit) so that a
// port or a rule type written as an integer reads back as one.
QVariant fromJson(const QJsonValue &value) {
    // Null and undefined JSON values fall to the default case and become an invalid QVariant,
    // which parseSettings drops at the top level and toJson writes back as null.
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // Examples: 3.0 returns int 3, 2.5 stays a double, 5000000000.0 returns a qint64, and an
        // integral value above the limit stays a double.
        if (std::trunc(number) != number || std::abs(number) > 9007199254740992.0) return number;
        const qint64 integer = value.toInteger();
        if (integer >= std::numeric_limits<int>::min() && integer <= std::numeric_limits<int>::max())
            return static_cast<int>(integer);
        return integer;
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &element : value.toArray())
            list.append(fromJson(element));
        return list;
    }
    case QJsonValue::Object: {
        QVariantMap map;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            map.insert(it.key(), fromJson(it.value()));
        return map;
    }
    default:
        return {};
    }
}

// Turns a stored value back into JSON for writing, or gives nothing when any part of it has no
// JSON form; setObject refuses the value in that case.
std::optional<QJsonValue> toJson(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        // A null inside a list or map of the file reads as an invalid value;
        // it is written back as the null it was, or the file could never be
        // saved again and every later change would be lost.
        return QJsonValue(QJsonValue::Null);
    case QMetaType::Bool:
        return QJsonValue(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // Every signed type and the small unsigned ones fit in a qint64, so one conversion covers
        // them all.
        return QJsonValue(value.toLongLong());
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // An unsigned value above the qint64 maximum cannot become a JSON integer here and is
        // refused.
        if (value.toULongLong() > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return QJsonValue(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        // NaN and the infinities have no JSON form.
        if (!std::isfinite(value.toDouble())) return std::nullopt;
        return QJsonValue(value.toDouble());
    case QMetaType::QString:
        return QJsonValue(value.toString());
    case QMetaType::QStringList:
        return QJsonValue(QJsonArray::fromStringList(value.toStringList()));
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant &element : value.toList()) {
            auto json = toJson(element);
            if (!json) return std::nullopt;
            array.append(*json);
        }
        return QJsonValue(array);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            auto json = toJson(it.value());
            if (!json) return std::nullopt;
            object.insert(it.key(), *json);
        }
        return QJsonValue(object);
    }
    default:
        return std::nullopt;
    }
}

// Parses a settings file into a map. Returns nothing and sets *error when the
// file is not a JSON object; an empty file is an empty store.
std::optional<QVariantMap> parseSettings(const QByteArray &contents, QString *error) {
    // Whitespace-only contents count as empty, so a file holding only a newline loads as an empty
    // store rather than as a corrupt one.
    if (contents.trimmed().isEmpty()) return QVariantMap();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(contents, &parseError);
    // A null document means the text did not parse, and parseError holds the reason.
    if (document.isNull()) {
        *error = parseError.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("the top level is not an object");
        return std::nullopt;
    }
    QVariantMap map = fromJson(document.object()).toMap();
    // A null at the top level says nothing; treat the key as absent.
    for (auto it = map.begin(); it != map.end();)
        it = it->isValid() ? std::next(it) : map.erase(it);
    return map;
}

// Returns the variable's value only when it is an absolute path; an unset, empty or relative value
// gives an empty string, which the callers treat as unset.
QString firstAbsolute(const QString &variable) {
    const QString value = qEnvironmentVariable(variable.toLatin1().constData());
    return QDir::isAbsolutePath(value) ? value : QString();
}

} // namespace

// The function-local static is built on the first call, with thread-safe initialisation under C++
// rules, and lives until exit; its load notes wait in deferredNotes_.
Settings &Settings::standard() {
    // Load problems are reported once the defaults are registered: the log
    // sink reads this very store, and only the defaults switch the log on.
    static Settings store(defaultUserFile(), defaultSystemFile(), LoadReport::Deferred);
    return store;
}

QString Settings::defaultUserFile() {
    QString base = firstAbsolute(QStringLiteral("XDG_CONFIG_HOME"));
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + u'/' + kRelativePath;
}

QString Settings::defaultSystemFile() {
    QStringList dirs;
    // Relative entries are dropped: with XDG_CONFIG_DIRS=etc:/opt/a:/opt/b, the result is
    // /opt/a/Sentrel/settings.json if that exists, else /opt/b's if that exists, else /opt/a's
    // path.
    for (const QString &dir : qEnvironmentVariable("XDG_CONFIG_DIRS").split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir)) dirs.append(dir);
    if (dirs.isEmpty()) dirs.append(QStringLiteral("/etc/xdg"));
    for (const QString &dir : dirs) {
        const QString file = dir + u'/' + kRelativePath;
        if (QFileInfo::exists(file)) return file;
    }
    // When no candidate exists, the path returned names a missing file, which load skips without a
    // note.
    return dirs.first() + u'/' + kRelativePath;
}

Settings::Settings(const QString &userFile, const QString &systemFile)
    : Settings(userFile, systemFile, LoadReport::Now) {}

// Loads at once; with Now the notes are logged immediately, and with Deferred they are kept until
// reportDeferred.
Settings::Settings(const QString &userFile, const QString &systemFile, LoadReport loadReport)
    : userFile_(userFile), systemFile_(systemFile) {
    Notes notes;
    load(notes);
    if (loadReport == LoadReport::Now) {
        report(notes);
        return;
    }
    deferredNotes_ = notes;
}

void Settings::load(Notes &notes) {
    QMutexLocker lock(&mutex_);
    // A missing system file is skipped silently; one that exists but cannot be opened or parsed
    // leaves the system layer empty and adds a note.
    if (!systemFile_.isEmpty() && QFileInfo::exists(systemFile_)) {
        QFile file(systemFile_);
        QString error;
        std::optional<QVariantMap> map;
        if (!file.open(QIODevice::ReadOnly))
            error = file.errorString();
        else
            map = parseSettings(file.readAll(), &error);
        if (map)
            system_ = *map;
        else
            notes.append({__LINE__, __func__,
                          QStringLiteral("Ignoring system settings %1: %2").arg(systemFile_, error)});
    }

    // The stamp is taken even when the file is absent, so a save can tell whether another program
    // created or changed the file after this load.
    stamp_ = fileStamp(userFile_);
    if (!QFileInfo::exists(userFile_)) return;
    QFile file(userFile_);
    if (!file.open(QIODevice::ReadOnly)) {
        // This flag blocks every later save that has changes, so a file that exists but cannot be
        // opened is never replaced by a store built from defaults.
        userFileUnreadable_ = true;
        userFileProblem_ = LoadProblem{userFile_, file.errorString(), QString()};
        notes.append(
            {__LINE__, __func__,
             QStringLiteral("Cannot read settings %1 (%2); using the defaults and leaving the file as it is")
                 .arg(userFile_, file.errorString())});
        return;
    }
    QString error;
    const std::optional<QVariantMap> map = parseSettings(file.readAll(), &error);
    file.close();
    if (map) {
        user_ = *map;
        return;
    }
    // Never write over a file the user may want to repair: move it aside first.
    const QString aside = moveAsideCorruptFile(userFile_);
    // Recorded whether or not the move worked; a null aside path marks the failed move.
    userFileProblem_ = LoadProblem{userFile_, error, aside};
    if (aside.isNull()) {
        userFileUnreadable_ = true;
        notes.append({__LINE__, __func__,
                      QStringLiteral("Settings %1 are not valid (%2) and cannot be moved aside; using the "
                                     "defaults and leaving the file as it is")
                          .arg(userFile_, error)});
        return;
    }
    notes.append(
        {__LINE__, __func__,
         QStringLiteral("Settings %1 are not valid (%2); moved them to %3 and started from the defaults")
             .arg(userFile_, error, aside)});
}

void Settings::report(const Notes &notes) {
    for (const Note &note : notes)
        diagnostic(kSourceFile, note.line, note.func, "%s", qUtf8Printable(note.text));
}

void Settings::reportDeferred() {
    Notes notes;
    {
        QMutexLocker lock(&mutex_);
        // Swapping under the lock empties deferredNotes_, so a second call logs nothing; the
        // logging itself runs after the lock is released.
        notes.swap(deferredNotes_);
    }
    report(notes);
}

QVariant Settings::lookup(const QString &key) const {
    QMutexLocker lock(&mutex_);
    // Layers in precedence order: the user's file, then the system file, then the registered
    // defaults. The first layer holding the key wins, so a user value hides the administrators'
    // value.
    for (const QVariantMap *layer : {&user_, &system_, &defaults_}) {
        auto it = layer->constFind(key);
        if (it != layer->constEnd()) return *it;
    }
    return {};
}

// Converts whatever the layers hold. A bool gives 0 or 1. A qint64 or double is truncated toward
// zero and clamped, so 2.9 gives 2 and 5e9 gives INT_MAX. A string must parse whole after
// trimming, so " 42 " gives 42 and "4x" gives 0. Lists, maps and absent keys give 0.
int Settings::integerForKey(const QString &key) const {
    const QVariant value = lookup(key);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
        return value.toInt();
    case QMetaType::LongLong:
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (number >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (number <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(number);
    }
    case QMetaType::QString: {
        bool ok = false;
        const int number = value.toString().trimmed().toInt(&ok);
        return ok ? number : 0;
    }
    default:
        return 0;
    }
}

// A bool is returned as it is, and any nonzero number is true. A string is true for yes or true in
// any letter case, or for a nonzero integer, so "Yes" and "2" are true while "no" and "1.5" are
// false.
bool Settings::boolForKey(const QString &key) const {
    const QVariant value = lookup(key);
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return value.toDouble() != 0;
    case QMetaType::QString: {
        const QString text = value.toString().trimmed().toLower();
        if (text == u"yes" || text == u"true") return true;
        return text.toInt() != 0;
    }
    default:
        return false;
    }
}

QString Settings::stringForKey(const QString &key) const {
    const QVariant value = lookup(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

QVariant Settings::objectForKey(const QString &key) const {
    return lookup(key);
}

// Only a QVariantList qualifies. setObject stores a QStringList as the QVariantList that fromJson
// makes of it, so a string list set there reads back here.
QVariantList Settings::arrayForKey(const QString &key) const {
    const QVariant value = lookup(key);
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList();
}

QVariantMap Settings::dictionaryForKey(const QString &key) const {
    const QVariant value = lookup(key);
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

// An int or a bool is already the type fromJson gives for such a JSON value, so it goes to store
// without the round trip that setObject makes.
void Settings::setInteger(int value, const QString &key) {
    store(key, value);
}

void Settings::setBool(bool value, const QString &key) {
    store(key, value);
}

void Settings::setObject(const QVariant &value, const QString &key) {
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    const std::optional<QJsonValue> json = toJson(value);
    if (!json) {
        diagnostic(kSourceFile, __LINE__, __func__, "Refusing to store a value of type %s for key %s",
                   value.typeName(), qUtf8Printable(key));
        return;
    }
    // Stored as it will read back from the file, so a read gives the same
    // types before and after a restart.
    store(key, fromJson(*json));
}

// An invalid QVariant is store's signal for removal.
void Settings::removeObjectForKey(const QString &key) {
    store(key, QVariant());
}

// Changes the user layer and then saves at once. The save runs after mutex_ is released, because
// save takes writeMutex_ first, as the lock order requires.
void Settings::store(const QString &key, const QVariant &value) {
    {
        QMutexLocker lock(&mutex_);
        auto it = user_.find(key);
        if (!value.isValid()) {
            // Removing a key the user layer lacks changes nothing and triggers no save.
            if (it == user_.end()) return;
            user_.erase(it);
        } else {
            // The type is compared too, so an equal value of another type still counts as a
            // change; only an identical value skips the save.
            if (it != user_.end() && *it == value && it->typeId() == value.typeId()) return;
            user_.insert(key, value);
        }
        // Each change gets a new generation number, which save uses to tell which changes a write
        // covered.
        changed_.insert(key, ++generation_);
    }
    Notes notes;
    save(notes);
    report(notes);
}

// Defaults never enter changed_, so they are never written to the file.
void Settings::registerDefaults(const QVariantMap &defaults) {
    QMutexLocker lock(&mutex_);
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        defaults_.insert(it.key(), it.value());
}

bool Settings::synchronize() {
    Notes notes;
    const bool saved = save(notes);
    report(notes);
    return saved;
}

bool Settings::save(Notes &notes) {
    // Held for the whole save, so that two saves never interleave their reread and write; mutex_
    // is taken only around the steps that touch the layers.
    QMutexLocker writeLock(&writeMutex_);
    QVariantMap base;
    FileStamp readStamp;
    bool nothingToWrite = false;
    {
        QMutexLocker lock(&mutex_);
        nothingToWrite = changed_.isEmpty();
        // When the file is unreadable, a save with nothing pending still succeeds, but pending
        // changes are refused and stay in changed_.
        if (userFileUnreadable_) {
            if (nothingToWrite) return true;
            notes.append({__LINE__, __func__,
                          QStringLiteral("Not saving settings: %1 could not be read and is left as it is")
                              .arg(userFile_)});
            return false;
        }
        // Starts from what was last loaded or written; working on a copy lets the disk work run
        // without mutex_.
        base = user_;
        readStamp = stamp_;
    }

    // Another program (an editor, a second agent, `sentrel --terminal`) may
    // have written the file since: its keys win over what this store read,
    // only the keys changed here are ours to write.
    const bool outsideChange = fileStamp(userFile_) != readStamp;
    if (outsideChange) {
        // A failed reread leaves changed_ intact, so the changes stay pending for a later save or
        // synchronize().
        std::optional<QVariantMap> onDisk = reread(base, notes);
        if (!onDisk) return false;
        base = *onDisk;
    }
    // With nothing to write, a changed file is adopted in memory without being written.
    // overlayChanges still applies any change made since changed_ was checked.
    if (nothingToWrite) {
        if (!outsideChange) return true;
        QMutexLocker lock(&mutex_);
        overlayChanges(base);
        user_ = base;
        stamp_ = fileStamp(userFile_);
        return true;
    }
    std::uint64_t generation = 0;
    {
        QMutexLocker lock(&mutex_);
        overlayChanges(base);
        // Captured under the same lock as the overlay, so every change up to this generation is in
        // base. For example, with 5 captured, a set made during the write gets 6 and stays pending
        // after the cleanup below.
        generation = generation_;
    }

    QString error;
    // On failure changed_ is untouched, so the changes stay pending.
    if (!makePrivateDirectories(QFileInfo(userFile_).absolutePath(), &error)) {
        notes.append(
            {__LINE__, __func__, QStringLiteral("Cannot create the settings directory %1").arg(error)});
        return false;
    }
    // Mode 0600 keeps the file private to the user.
    if (!writeFileAtomically(userFile_, QJsonDocument(toJson(base)->toObject()).toJson(), 0600, &error)) {
        notes.append({__LINE__, __func__, QStringLiteral("Cannot save settings to %1: %2").arg(userFile_, error)});
        return false;
    }
    QMutexLocker lock(&mutex_);
    // Changes made while the file was written stay pending, over what was written.
    for (auto it = changed_.begin(); it != changed_.end();)
        it = it.value() <= generation ? changed_.erase(it) : std::next(it);
    // Reapplying what is still pending keeps user_ showing the newest values, including any set
    // during the write.
    overlayChanges(base);
    user_ = base;
    // Restamping after the write keeps this store's own write from looking like another program's
    // change at the next save.
    stamp_ = fileStamp(userFile_);
    return true;
}

// A changed key missing from user_ was removed here, so it is removed from file too; any other
// changed key takes user_'s value. Keys not in changed_ keep file's value.
void Settings::overlayChanges(QVariantMap &file) const {
    for (auto it = changed_.constBegin(); it != changed_.constEnd(); ++it) {
        auto value = user_.constFind(it.key());
        if (value == user_.constEnd())
            file.remove(it.key());
        else
            file.insert(it.key(), *value);
    }
}

std::optional<QVariantMap> Settings::reread(const QVariantMap &lastKnown, Notes &notes) {
    QFile file(userFile_);
    // A file that another program deleted rereads as empty, so the new file holds only the keys
    // this store changed.
    if (!file.exists()) return QVariantMap();
    if (!file.open(QIODevice::ReadOnly)) {
        notes.append({__LINE__, __func__,
                      QStringLiteral("Not saving settings: %1 changed and cannot be read (%2)")
                          .arg(userFile_, file.errorString())});
        return std::nullopt;
    }
    QString error;
    std::optional<QVariantMap> map = parseSettings(file.readAll(), &error);
    file.close();
    if (map) return map;
    // As at the start: never write over a file the user may want to repair.
    const QString aside = moveAsideCorruptFile(userFile_);
    if (aside.isNull()) {
        notes.append({__LINE__, __func__,
                      QStringLiteral("Not saving settings: %1 is no longer valid (%2) and cannot be moved aside")
                          .arg(userFile_, error)});
        return std::nullopt;
    }
    notes.append({__LINE__, __func__,
                  QStringLiteral("Settings %1 were changed into something not valid (%2); moved them to %3")
                      .arg(userFile_, error, aside)});
    // The moved-aside contents are replaced by what this store last loaded or wrote, with the
    // pending changes put over it by the caller.
    return lastKnown;
}

QString Settings::userFile() const {
    return userFile_;
}

std::optional<Settings::LoadProblem> Settings::userFileProblem() const {
    QMutexLocker lock(&mutex_);
    return userFileProblem_;
}

bool Settings::isSet(const QString &key) const {
    QMutexLocker lock(&mutex_);
    return user_.contains(key) || system_.contains(key);
}

void registerAgentDefaults(Settings &settings, const QString &applicationSupportDir) {
    QVariantMap defaults{{kServerMode, kServerModeDiscovery}, {kLogMode, 1}};
    if (!applicationSupportDir.isEmpty()) defaults.insert(kLogDirectory, applicationSupportDir);
    settings.registerDefaults(defaults);
    // Called after the registration, so the deferred load notes are logged with the agent's log
    // defaults in place.
    settings.reportDeferred();
}

} // namespace sentrel::platform

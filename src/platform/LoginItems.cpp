/*
 * Reads and changes the XDG autostart entries that start programs at login, in the user's
 * autostart directory and in each system one named by XDG_CONFIG_DIRS. readLoginItems turns
 * entries, one per file name with the first directory winning, into maps of program, file and
 * enabled state; writeLoginItems takes such a list back, deleting user files, masking system ones
 * with a Hidden user entry, and adding entries for items with no file. execValueFor and
 * execProgram are inverse steps for Exec values, each handling both the string escapes and the
 * argument quoting. isProgramOthersCannotReplace separately checks that a program and every
 * directory above it are writable only by root or this user.
 */
#include "platform/LoginItems.h"

#include "platform/AtomicFile.h"
#include "platform/Diagnostics.h"
#include "platform/Directories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::platform {

namespace {

// Handed to diagnostic with the line and function when writeLoginItems fails.
constexpr const char *kSourceFile = "src/platform/LoginItems";
const QString kDesktopEntryGroup = QStringLiteral("Desktop Entry");

// How long desktops that know the key wait before starting the agent, so that
// the panel with its tray is there when the status icon asks for one.
constexpr int kAutostartDelaySeconds = 5;

// Only an absolute XDG_CONFIG_HOME counts; unset, empty or relative values such as "cfg" fall back
// to ~/.config.
QString configHome() {
    const QString value = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.config"));
}

// The keys of a desktop entry's main group, values as written in the file.
QHash<QString, QString> readDesktopEntry(const QString &path) {
    // Lines before the first group header are skipped since inMainGroup starts false; an
    // unreadable file gives an empty hash, which readLoginItems drops because its Exec is empty.
    QHash<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return keys;
    bool inMainGroup = false;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            inMainGroup = line == u'[' + kDesktopEntryGroup + u']';
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        // Drops lines without '=' and lines whose key would be empty, such as "=value".
        if (!inMainGroup || equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        // The first occurrence counts; a repeated key is an error in the file.
        if (!keys.contains(key)) keys.insert(key, line.mid(equals + 1).trimmed());
    }
    return keys;
}

// Undoes the escapes of a string value: \s \n \t \r and \\.
QString unescapeString(const QString &value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out += u' ';
            break;
        case 'n':
            out += u'\n';
            break;
        case 't':
            out += u'\t';
            break;
        case 'r':
            out += u'\r';
            break;
        default:
            out += next;
            break;
        }
    }
    return out;
}

// Missing keys count as enabled; only the exact values disable, so Hidden=True does not.
bool isEnabled(const QHash<QString, QString> &keys) {
    return keys.value(QStringLiteral("Hidden")) != QLatin1String("true") &&
           keys.value(QStringLiteral("X-GNOME-Autostart-enabled")) != QLatin1String("false");
}

// Only readable regular files, sorted by name and matched without regard to case; a missing
// directory gives an empty list.
QStringList desktopFiles(const QString &directory) {
    // Filtered here rather than by a name pattern, which QDir matches through a
    // regular expression: the agent reads these at every start, and the
    // expression engine would be loaded for them alone.
    QStringList names = QDir(directory).entryList(QDir::Files | QDir::Readable, QDir::Name);
    names.removeIf([](const QString &name) { return !name.endsWith(u".desktop", Qt::CaseInsensitive); });
    return names;
}

// Any file of that name in any autostart directory counts, whatever program it starts.
bool isTaken(const QString &name) {
    if (QFileInfo::exists(QDir(userAutostartDirectory()).filePath(name))) return true;
    for (const QString &directory : systemAutostartDirectories())
        if (QFileInfo::exists(QDir(directory).filePath(name))) return true;
    return false;
}

// The agent's entry name, or a numbered variant when a file of another program
// already has it.
QString freeEntryName() {
    // For foo.desktop the tries are foo-2.desktop, foo-3.desktop and so on; the loop ends only by
    // returning a free name.
    if (!isTaken(kAutostartEntryName)) return kAutostartEntryName;
    const QString stem = kAutostartEntryName.chopped(QStringLiteral(".desktop").size());
    for (int n = 2;; ++n) {
        const QString name = QStringLiteral("%1-%2.desktop").arg(stem).arg(n);
        if (!isTaken(name)) return name;
    }
}

// Creates the directory with makePrivateDirectories, then writes the file with mode 0644 through
// writeFileAtomically; false, with error set by whichever step failed.
bool writeEntry(const QString &path, const QByteArray &contents, QString *error) {
    if (!makePrivateDirectories(QFileInfo(path).absolutePath(), error)) return false;
    return writeFileAtomically(path, contents, 0644, error);
}

// Two failures read "cannot remove a; cannot remove b".
void appendError(QString &errors, const QString &error) {
    if (!errors.isEmpty()) errors += QStringLiteral("; ");
    errors += error;
}

// Owned by root or this user, and writable by no one else (a root group may
// write: that is the system's owner too).
bool onlyOwnersWrite(const struct stat &st) {
    // A directory of this user with mode 0775 and group 100 fails; root's, group 0, mode 0775
    // passes; mode 0757 fails for any owner.
    const uid_t me = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != me) return false;
    if (st.st_mode & S_IWOTH) return false;
    return !(st.st_mode & S_IWGRP) || st.st_gid == 0;
}

// Checks path and each directory above it, without following the last link.
bool pathOthersCannotReplace(const QString &path, QString *why) {
    // Walks up through QFileInfo::path: /usr/bin/tool, /usr/bin, /usr, then / ends it; the first
    // failing component is the one in why.
    QString prefix = QDir::cleanPath(path);
    for (;;) {
        struct stat st {};
        if (::lstat(QFile::encodeName(prefix).constData(), &st) != 0) {
            if (why)
                *why = QStringLiteral("%1: %2").arg(prefix, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // lstat describes a link itself, whose mode bits are not checked; what it points to is
        // covered when the caller walks the resolved target.
        if (!onlyOwnersWrite(st) && !S_ISLNK(st.st_mode)) {
            if (why) *why = QStringLiteral("%1 can be changed by other users").arg(prefix);
            return false;
        }
        if (prefix == QLatin1String("/")) return true;
        prefix = QFileInfo(prefix).path();
    }
}

} // namespace

bool isProgramOthersCannotReplace(const QString &path, QString *why) {
    // The walk in pathOthersCannotReplace ends only at "/", which walking up a relative path never
    // reaches.
    if (!QDir::isAbsolutePath(path)) {
        if (why) *why = QStringLiteral("%1 is not an absolute path").arg(path);
        return false;
    }
    // Resolves every link; empty when the file is missing, a dangling link included.
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty()) {
        if (why) *why = QStringLiteral("%1 does not exist").arg(path);
        return false;
    }
    // A directory, or a file without the owner's execute bit, is refused.
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & S_IXUSR)) {
        if (why) *why = QStringLiteral("%1 is not an executable file").arg(path);
        return false;
    }
    // The path as given covers every directory and link on the way to it, the resolved target the
    // file and its real directories.
    return pathOthersCannotReplace(path, why) && pathOthersCannotReplace(target, why);
}

bool setLoginItemProgram(const QString &file, const QString &program, QString *error) {
    // Empty when the program holds a control character, the only case execValueFor refuses.
    const QString exec = execValueFor(program);
    if (exec.isEmpty()) {
        if (error) *error = QStringLiteral("%1 cannot be started from an autostart entry").arg(program);
        return false;
    }
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot read %1: %2").arg(file, source.errorString());
        return false;
    }
    // Works on raw lines, so comments, other groups and every other key come back unchanged; a
    // cleared TryExec stays as an empty line.
    QList<QByteArray> lines = source.readAll().split('\n');
    bool inMainGroup = false;
    for (QByteArray &line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith('[')) {
            inMainGroup = trimmed == '[' + kDesktopEntryGroup.toUtf8() + ']';
            continue;
        }
        const qsizetype equals = trimmed.indexOf('=');
        if (!inMainGroup || equals <= 0) continue;
        const QByteArray key = trimmed.left(equals).trimmed();
        // Every Exec key of the main group is rewritten, a repeated one included.
        if (key == "Exec") line = "Exec=" + exec.toUtf8();
        // It names the old program: the entry would stay hidden.
        else if (key == "TryExec")
            line.clear();
    }
    // Always written to the user directory under the same file name, so editing a system entry
    // leaves a user copy that readLoginItems finds first.
    const QString target = QDir(userAutostartDirectory()).filePath(QFileInfo(file).fileName());
    return writeEntry(target, lines.join('\n'), error);
}

QString userAutostartDirectory() {
    return configHome() + QStringLiteral("/autostart");
}

QStringList systemAutostartDirectories() {
    // "/etc/xdg:rel:/opt/x" gives /etc/xdg/autostart and /opt/x/autostart; the relative entry is
    // dropped and the order kept.
    QString value = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (value.isEmpty()) value = QStringLiteral("/etc/xdg");
    QStringList directories;
    for (const QString &entry : value.split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(entry)) directories << QDir::cleanPath(entry) + QStringLiteral("/autostart");
    return directories;
}

// The user directory comes first and seen is keyed by file name, so a user file hides system files
// of that name and earlier system directories win over later ones. An entry without a program is
// skipped but still claims its name.
QVariantList readLoginItems() {
    QVariantList items;
    QSet<QString> seen;
    const QStringList directories = QStringList{userAutostartDirectory()} + systemAutostartDirectories();
    for (const QString &directory : directories) {
        for (const QString &name : desktopFiles(directory)) {
            if (seen.contains(name)) continue;
            seen.insert(name);
            const QString file = QDir(directory).filePath(name);
            const QHash<QString, QString> keys = readDesktopEntry(file);
            const QString program = execProgram(keys.value(QStringLiteral("Exec")));
            if (program.isEmpty()) continue;
            items.append(QVariantMap{
                {kLoginItemPath, program}, {kLoginItemFile, file}, {kLoginItemEnabled, isEnabled(keys)}});
        }
    }
    return items;
}

QString execProgram(const QString &execValue) {
    // String escapes are undone before the argument is taken apart, the reverse of the order
    // execValueFor applies them.
    const QString value = unescapeString(execValue).trimmed();
    QString program;
    if (value.startsWith(u'"')) {
        // A quoted argument: a backslash makes the next character literal.
        for (qsizetype i = 1; i < value.size(); ++i) {
            const QChar c = value.at(i);
            if (c == u'"') break;
            if (c == u'\\' && i + 1 < value.size()) {
                program += value.at(++i);
                continue;
            }
            program += c;
        }
    } else {
        // The program ends at the first blank (found without a regular
        // expression, for the same reason as the file names above).
        qsizetype end = 0;
        while (end < value.size() && !value.at(end).isSpace())
            ++end;
        program = value.left(end);
    }
    // A field code after a blank, as in "foo %U", is cut off with the arguments, giving "foo".
    return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

QString execValueFor(const QString &program) {
    // /opt/my app/run holds a space and comes out in double quotes; /a\b comes out as "/a\\\\b",
    // which execProgram reads back as /a\b.
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    bool quote = false;
    for (const QChar c : program) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
        if (reserved.contains(c)) quote = true;
    }
    QString argument = program;
    // Doubled before quoting, so /x%y is written /x%%y and read back as /x%y.
    argument.replace(u'%', QStringLiteral("%%"));
    if (quote) {
        QString quoted = QStringLiteral("\"");
        for (const QChar c : argument) {
            // These four keep a special meaning inside double quotes, so each gets a backslash.
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
            quoted += c;
        }
        argument = quoted + u'"';
    }
    // The value is a string too: its own escape rule doubles every backslash.
    return argument.replace(u'\\', QStringLiteral("\\\\"));
}

bool addLoginItem(const QString &program, QString *error) {
    // Always a new file in the user directory under a name no autostart directory uses, so no
    // existing entry is overwritten.
    const QString exec = execValueFor(program);
    if (exec.isEmpty()) {
        if (error) *error = QStringLiteral("%1 cannot be started from an autostart entry").arg(program);
        return false;
    }
    const QByteArray entry = QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Sentrel\n"
                                            "Comment=Tells the network's policy server who works here\n"
                                            "Exec=%1\n"
                                            "Icon=com.quorvin.Sentrel\n"
                                            "Terminal=false\n"
                                            "X-GNOME-Autostart-enabled=true\n"
                                            "X-GNOME-Autostart-Delay=%2\n"
                                            "X-MATE-Autostart-Delay=%2\n"
                                            "X-KDE-autostart-after=panel\n"
                                            "X-LXQt-Need-Tray=true\n")
                                 .arg(exec)
                                 .arg(kAutostartDelaySeconds)
                                 .toUtf8();
    return writeEntry(QDir(userAutostartDirectory()).filePath(freeEntryName()), entry, error);
}

bool writeLoginItems(const QVariantList &items, QString *error) {
    // items is the whole wanted list: an item with a file keeps that entry, one without is a
    // program to add, and each current entry whose file no item names is taken out.
    QSet<QString> kept;
    for (const QVariant &item : items) {
        const QString file = item.toMap().value(kLoginItemFile).toString();
        if (!file.isEmpty()) kept.insert(file);
    }
    QString errors;
    const QString userDirectory = userAutostartDirectory();
    for (const QVariant &current : readLoginItems()) {
        const QVariantMap item = current.toMap();
        const QString file = item.value(kLoginItemFile).toString();
        if (kept.contains(file)) continue;
        QString failure;
        // Only files directly in the user directory are deleted; any other is treated as a system
        // entry.
        if (QFileInfo(file).absolutePath() == userDirectory) {
            if (!QFile::remove(file)) failure = QStringLiteral("cannot remove %1").arg(file);
        } else {
            // A system entry cannot be deleted; a hidden user entry of the same
            // name takes it out of this user's session.
            const QByteArray hidden =
                QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nHidden=true\n")
                    .arg(QFileInfo(file).completeBaseName(),
                         execValueFor(item.value(kLoginItemPath).toString()))
                    .toUtf8();
            // The hidden entry has the system file's name, so readLoginItems meets it in the user
            // directory first; a failure lands in failure like the others.
            writeEntry(QDir(userDirectory).filePath(QFileInfo(file).fileName()), hidden, &failure);
        }
        if (!failure.isEmpty()) appendError(errors, failure);
    }
    // Additions follow the removals, so a name freed by a deleted user entry can be taken again by
    // freeEntryName.
    for (const QVariant &value : items) {
        const QVariantMap item = value.toMap();
        if (!item.value(kLoginItemFile).toString().isEmpty()) continue;
        QString failure;
        if (!addLoginItem(item.value(kLoginItemPath).toString(), &failure)) appendError(errors, failure);
    }
    // Every change is attempted and its failure collected first; the failures are then logged once
    // and returned together.
    if (errors.isEmpty()) return true;
    diagnostic(kSourceFile, __LINE__, __func__, "%s", qUtf8Printable(errors));
    if (error) *error = errors;
    return false;
}

} // namespace sentrel::platform

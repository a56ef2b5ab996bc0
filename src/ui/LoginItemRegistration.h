// The agent's login item, an XDG autostart entry: registered at every launch
// unless one is there, and corrected when the program it starts is gone or
// could have been put there by another user. The entry names the installed
// program: its absolute path, or for a packaged install (the program that
// PATH finds) its name, as the desktop's own entry does. A copy run from a
// place that others can write (a temporary directory) is never registered:
// once it is deleted, anyone could create that path and be started at login.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace sentrel {

class LoginItemRegistration {
public:
    static QString appBasename(); // the executable's name, "sentrel"
    static QString appFullPath(); // the running executable
    static QVariantList loginItems();
    // The first login item whose program path ends with basename (or is
    // fullPath, when given); an empty map when none does. Items the user
    // switched off count.
    static QVariantMap loginItemForBasename(const QString &basename, const QString &fullPath = {});
    // Adds the agent (fullPath) as a login item unless one matches already;
    // one that starts a program that is missing or not safely ours is given
    // the agent's program instead (or removed when there is none to give).
    static void registerLoginItemForBasename(const QString &basename, const QString &fullPath);
    static void addAppAsLoginItem(const QString &fullPath = appFullPath());
    static void unregisterLoginItemForBasename(const QString &basename);
    static void setLoginItems(const QVariantList &items);

    // What an entry should start for the agent running as fullPath: its name,
    // its absolute path, or the installed program PATH finds; empty when there
    // is no program that others cannot replace.
    static QString programToRegister(const QString &basename, const QString &fullPath);
    // Whether the program an entry names (a path, or a name looked up in PATH)
    // exists and cannot have been put there by another user; *why when not.
    static bool startsProgramOthersCannotReplace(const QString &program, QString *why = nullptr);
};

} // namespace sentrel

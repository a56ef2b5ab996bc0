// The user's login items, kept as XDG autostart desktop entries: the files of
// $XDG_CONFIG_HOME/autostart, over those of each $XDG_CONFIG_DIRS entry's
// autostart folder (a user file hides a system file of the same name, as
// desktops do when they start the session).
//
// A login item is a dictionary: "Path" the program its Exec line starts, "File"
// the desktop entry's file, "Enabled" false when the user switched it off
// (Hidden=true or X-GNOME-Autostart-enabled=false).
#pragma once

#include "platform/SettingsKeys.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

namespace sentrel::platform {

inline const QString &kLoginItemPath = kPathKey;
inline const QString kLoginItemFile = QStringLiteral("File");
inline const QString kLoginItemEnabled = QStringLiteral("Enabled");

// Name of the desktop entry the agent writes, the same as its installed
// application entry, so that an administrator's system-wide autostart entry of
// that name is replaced by the user's and the agent never starts twice.
inline const QString kAutostartEntryName = QStringLiteral("com.quorvin.Sentrel.desktop");

// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset or relative).
QString userAutostartDirectory();
// <dir>/autostart for every absolute $XDG_CONFIG_DIRS entry (default /etc/xdg).
QStringList systemAutostartDirectories();

// Every autostart entry that starts a program, user entries first, each folder
// in file-name order. Files without a program are left out.
QVariantList readLoginItems();

// Writes a new user autostart entry that starts program after the panel is up
// (the agent's status icon needs a tray). Never replaces an existing file.
// False with *error set when program cannot be written into an Exec line or
// the file cannot be written.
bool addLoginItem(const QString &program, QString *error = nullptr);

// Makes the login items those of items: user entries missing from items are
// deleted, system entries missing from items are hidden for this user, and
// items without a "File" get a new entry for their "Path". False with *error
// when a file could not be changed (the others are still changed).
bool writeLoginItems(const QVariantList &items, QString *error = nullptr);

// Gives the login item in file (a user or a system entry) another program:
// its Exec line starts program without arguments, everything else is kept.
// The result is the user's entry of that name (a system entry is overridden
// for this user, not changed). False with *error when it cannot be written.
bool setLoginItemProgram(const QString &file, const QString &program, QString *error = nullptr);

// Whether the program at path is one that only this user or the system's
// owner can have put there: an executable regular file, and neither it nor any
// directory on its way (through symbolic links too) writable by another user.
// A copy under /tmp fails: once deleted, anyone may create the path anew.
// False with *why saying what fails.
bool isProgramOthersCannotReplace(const QString &path, QString *why = nullptr);

// The program of a desktop entry's Exec value (its first argument, unquoted and
// unescaped); empty when there is none.
QString execProgram(const QString &execValue);
// The Exec value that starts program without arguments; empty when program
// holds a character that an Exec line cannot carry (control characters).
QString execValueFor(const QString &program);

} // namespace sentrel::platform

// The standard directories the agent keeps its files in. The application-support
// directory ($XDG_DATA_HOME/Sentrel, by default ~/.local/share/Sentrel) holds the
// fingerprint database and the log files.
#pragma once

#include "platform/SettingsKeys.h"

#include <QString>
#include <QVariantMap>

namespace sentrel::platform {

// Kinds and domains of standard directories, numbered as the callers know them.
constexpr unsigned kApplicationSupportDirectory = 14;
constexpr unsigned kUserDomainMask = 1;

inline const QString kDirectoryLocationDomain = QStringLiteral("DirectoryLocationDomain");
inline const QString kPosixErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

// Why a directory could not be found or made. Lookup failures carry the domain
// kDirectoryLocationDomain with code 0 (no such standard directory) or 1 (a file
// is in the way), and "NSSearchPathDirectory" / "NSSearchPathDomainMask" in
// userInfo; a failed creation carries kPosixErrorDomain with the errno value and
// "NSFilePath".
struct DirectoryError {
    QString domain;
    int code = 0;
    QString description;
    QVariantMap userInfo;
};

// The standard directory of the given kind in the given domain, with component
// appended when it is not empty; created with its missing parents when it does
// not exist. Returns an empty string on failure and fills *error when given;
// clears *error on success.
//
// Every directory it creates is private to the user (0700): the agent's files
// hold session ids and user names.
QString findOrCreateDirectory(unsigned directory = kApplicationSupportDirectory,
                              unsigned domainMask = kUserDomainMask,
                              const QString &component = ApplicationName, DirectoryError *error = nullptr);

// Creates path and its missing parents, each 0700, as makePrivateDirectories of
// platform/posix does (an existing part must be a directory). False with
// "PART: REASON" in *error when it could not.
bool makePrivateDirectories(const QString &path, QString *error);

} // namespace sentrel::platform

/*
 * Maps the numbered directory kinds to XDG paths and creates missing directories private to the
 * user through the posix helper. Only the application-support kind in the user domain resolves, to
 * the data home; anything else fails the lookup. findOrCreateDirectory reports failures as
 * DirectoryError records with a domain, a code and userInfo, while the QString overload of
 * makePrivateDirectories reports them as one "part: reason" line.
 */
#include "platform/Directories.h"

#include "platform/posix/PrivateDirectories.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace sentrel::platform {

namespace {

// $XDG_DATA_HOME, or ~/.local/share when the variable is unset or relative (the
// XDG rules say a relative value is to be ignored).
QString dataHome() {
    // Empty when unset, and an empty value is not absolute, so it falls through to the home
    // directory like a relative one.
    const QString value = qEnvironmentVariable("XDG_DATA_HOME");
    if (QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    const QString home = QDir::homePath();
    // Without a home directory the empty result becomes the code 0 lookup error in
    // findOrCreateDirectory.
    if (home.isEmpty()) return {};
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}

QString searchPath(unsigned directory, unsigned domainMask) {
    // Kind 14 with mask 1, or any mask with bit 1 set, gives the data home; kind 14 with mask 0,
    // or any other kind, gives an empty string.
    if (directory == kApplicationSupportDirectory && (domainMask & kUserDomainMask)) return dataHome();
    return {};
}

void setLookupError(DirectoryError *error, int code, const char *description, unsigned directory,
                    unsigned domainMask) {
    if (!error) return;
    error->domain = kDirectoryLocationDomain;
    error->code = code;
    // The description is translated in the "Errors" context.
    error->description = QCoreApplication::translate("Errors", description);
    error->userInfo = {{QStringLiteral("NSSearchPathDirectory"), directory},
                       {QStringLiteral("NSSearchPathDomainMask"), domainMask}};
}

} // namespace

QString findOrCreateDirectory(unsigned directory, unsigned domainMask, const QString &component,
                              DirectoryError *error) {
    QString path = searchPath(directory, domainMask);
    if (path.isEmpty()) {
        setLookupError(error, 0, "No path found for directory in domain.", directory, domainMask);
        return {};
    }
    // cleanPath drops doubled and trailing slashes, so a component "Sentrel/" gives
    // ".../share/Sentrel".
    if (!component.isEmpty()) path = QDir::cleanPath(path + u'/' + component);

    const QFileInfo info(path);
    // Something other than a directory in the way gives code 1, and nothing is created.
    if (info.exists() && !info.isDir()) {
        setLookupError(error, 1, "File exists at requested directory location.", directory, domainMask);
        return {};
    }
    if (!info.exists()) {
        // A nonzero result is the errno value, passed on as the code with its strerror text.
        if (const int code = makePrivateDirectories(QFile::encodeName(path).toStdString()); code != 0) {
            if (error) {
                error->domain = kPosixErrorDomain;
                error->code = code;
                error->description = QString::fromLocal8Bit(std::strerror(code));
                error->userInfo = {{QStringLiteral("NSFilePath"), path}};
            }
            return {};
        }
    }
    // Success resets *error to a default record, so a caller never sees an earlier failure.
    if (error) *error = DirectoryError{};
    return path;
}

bool makePrivateDirectories(const QString &path, QString *error) {
    std::string failed;
    // failed receives the part that could not be made; ENOTDIR gets its own wording because an
    // existing part of the path is a file, as in "/a/b: not a directory".
    const int code = makePrivateDirectories(QFile::encodeName(path).toStdString(), &failed);
    if (code == 0) return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(QFile::decodeName(failed.c_str()),
                                              code == ENOTDIR ? QStringLiteral("not a directory")
                                                              : QString::fromLocal8Bit(std::strerror(code)));
    return false;
}

} // namespace sentrel::platform

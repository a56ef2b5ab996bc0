#include "platform/Directories.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sentrel::platform {

namespace {

// $XDG_DATA_HOME, or ~/.local/share when the variable is unset or relative (the
// XDG rules say a relative value is to be ignored).
QString dataHome() {
    const QString value = qEnvironmentVariable("XDG_DATA_HOME");
    if (QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    const QString home = QDir::homePath();
    if (home.isEmpty()) return {};
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}

QString searchPath(unsigned directory, unsigned domainMask) {
    if (directory == kApplicationSupportDirectory && (domainMask & kUserDomainMask)) return dataHome();
    return {};
}

void setLookupError(DirectoryError *error, int code, const char *description, unsigned directory,
                    unsigned domainMask) {
    if (!error) return;
    error->domain = kDirectoryLocationDomain;
    error->code = code;
    error->description = QCoreApplication::translate("Errors", description);
    error->userInfo = {{QStringLiteral("NSSearchPathDirectory"), directory},
                       {QStringLiteral("NSSearchPathDomainMask"), domainMask}};
}

// Creates path and its missing parents, each 0700. Returns 0 or the errno value.
int makePrivatePath(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    for (qsizetype end = 1; end <= native.size(); ++end) {
        if (end < native.size() && native[end] != '/') continue;
        const QByteArray prefix = native.left(end);
        if (::mkdir(prefix.constData(), 0700) == 0 || errno == EEXIST) continue;
        return errno;
    }
    struct stat info;
    if (::stat(native.constData(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

} // namespace

QString findOrCreateDirectory(unsigned directory, unsigned domainMask, const QString &component,
                              DirectoryError *error) {
    QString path = searchPath(directory, domainMask);
    if (path.isEmpty()) {
        setLookupError(error, 0, "No path found for directory in domain.", directory, domainMask);
        return {};
    }
    if (!component.isEmpty()) path = QDir::cleanPath(path + u'/' + component);

    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        setLookupError(error, 1, "File exists at requested directory location.", directory, domainMask);
        return {};
    }
    if (!info.exists()) {
        if (const int code = makePrivatePath(path); code != 0) {
            if (error) {
                error->domain = kPosixErrorDomain;
                error->code = code;
                error->description = QString::fromLocal8Bit(std::strerror(code));
                error->userInfo = {{QStringLiteral("NSFilePath"), path}};
            }
            return {};
        }
    }
    if (error) *error = DirectoryError{};
    return path;
}

} // namespace sentrel::platform

/*
 * Works out which agent a settings file belongs to. The settings directory is normalised and
 * compared with ~/.config/Sentrel; only a match keeps the fixed bus name and plain lock file name.
 * Any other directory gets both names from a SHA-256 digest of its path, so each directory always
 * maps to the same names. The lock file goes in a private runtime directory, or in the platform
 * directory when there is none.
 */
#include "agent/AgentIdentity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Directories.h"
#include "platform/Settings.h"

namespace sentrel::agent {

namespace {

// canonicalFilePath() is empty for a path that does not exist yet, so the cleaned absolute path is
// used instead; a directory not yet created still gets a stable name.
QString cleanDirectory(const QString &path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// $XDG_RUNTIME_DIR when it is an absolute path to a directory of this user
// that nobody else may enter, as XDG base directories promise it to be.
QString runtimeDirectory() {
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir)) return QString();
    // Rejected unless it is a directory owned by this user with no group or other permission bits:
    // 0700 passes, 0750 fails.
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return QString();
    return dir;
}

} // namespace

AgentIdentity AgentIdentity::forSettingsFile(const QString &settingsFile) {
    AgentIdentity identity;
    identity.settingsDirectory = cleanDirectory(QFileInfo(settingsFile).absolutePath());
    const QString own = cleanDirectory(QDir::homePath() + QStringLiteral("/.config/Sentrel"));
    identity.isDefault = identity.settingsDirectory == own;

    QString lockName = QStringLiteral("sentrel.lock");
    identity.busName = kBusName;
    if (!identity.isDefault) {
        // The first 16 hex characters of the SHA-256 of the directory's UTF-8 path.
        const QByteArray digest =
            QCryptographicHash::hash(identity.settingsDirectory.toUtf8(), QCryptographicHash::Sha256)
                .toHex()
                .left(16);
        // A bus name element may not start with a digit.
        identity.busName = kBusName + QStringLiteral(".Settings_") + QString::fromLatin1(digest);
        lockName = QStringLiteral("sentrel-%1.lock").arg(QString::fromLatin1(digest));
    }
    QString dir = runtimeDirectory();
    // When this is also empty, lockFile stays empty.
    if (dir.isEmpty()) dir = platform::findOrCreateDirectory();
    if (!dir.isEmpty()) identity.lockFile = dir + QLatin1Char('/') + lockName;
    return identity;
}

AgentIdentity AgentIdentity::current() {
    return forSettingsFile(platform::Settings::defaultUserFile());
}

} // namespace sentrel::agent

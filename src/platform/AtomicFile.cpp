#include "platform/AtomicFile.h"
#include "platform/posix/SymbolicLinks.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sentrel::platform {

namespace {

QString systemError(const char *what, const QString &path) {
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(strerror(errno)));
}

bool writeAll(int fd, const QByteArray &contents) {
    const char *p = contents.constData();
    qsizetype left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

void setError(QString *error, const QString &text) {
    if (error) *error = text;
}

} // namespace

QString resolveSymbolicLinks(const QString &path) {
    const std::string target = symbolicLinkTarget(QFile::encodeName(path).toStdString());
    return target.empty() ? QString() : QFile::decodeName(QByteArray::fromStdString(target));
}

FileStamp fileStamp(const QString &path) {
    FileStamp stamp;
    struct stat status {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &status) != 0) return stamp;
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNs = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
    stamp.changedNs = status.st_ctim.tv_sec * 1000000000LL + status.st_ctim.tv_nsec;
    return stamp;
}

bool writeFileAtomically(const QString &givenPath, const QByteArray &contents, mode_t mode, QString *error) {
    if (givenPath.isEmpty()) {
        setError(error, QStringLiteral("no file name given"));
        return false;
    }
    // Renaming over a link would replace the link by a regular file and leave
    // its target (where the user keeps the file) behind unchanged.
    const QString path = resolveSymbolicLinks(givenPath);
    if (path.isEmpty()) {
        setError(error, QStringLiteral("%1 is a loop of symbolic links").arg(givenPath));
        return false;
    }
    const QFileInfo info(path);
    const QByteArray dir = QFile::encodeName(info.absolutePath());
    QByteArray tmpName = QFile::encodeName(info.absoluteFilePath()) + ".XXXXXX";

    // mkostemp creates the file 0600, so nobody else can read it while it is
    // being written, whatever the final mode.
    int fd = mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(error, systemError("cannot create a temporary file next to", path));
        return false;
    }
    const QString tmpPath = QFile::decodeName(tmpName);
    auto fail = [&](const char *what) {
        setError(error, systemError(what, tmpPath));
        ::close(fd);
        ::unlink(tmpName.constData());
        return false;
    };
    if (!writeAll(fd, contents)) return fail("cannot write");
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
    // Without the sync a crash right after the rename can leave an empty file
    // on file systems that delay the data behind the metadata.
    if (::fsync(fd) != 0) return fail("cannot sync");
    if (::close(fd) != 0) {
        setError(error, systemError("cannot close", tmpPath));
        ::unlink(tmpName.constData());
        return false;
    }
    if (::rename(tmpName.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0) {
        setError(error, systemError("cannot rename the temporary file over", path));
        ::unlink(tmpName.constData());
        return false;
    }
    // Make the rename itself durable.
    int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace sentrel::platform

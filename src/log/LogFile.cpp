#include "log/LogFile.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sentrel {

namespace {

// Lines come from the main thread and the operation queue at the same time; the
// size test, the rotation and the append must not interleave between them.
QMutex &appendMutex() {
    static QMutex mutex;
    return mutex;
}

void rotateIfTooLarge(const QByteArray &path, const QByteArray &oldPath) {
    struct stat info;
    if (::stat(path.constData(), &info) != 0 || info.st_size <= MAX_LOG_FILE_SIZE) return;
    if (std::rename(path.constData(), oldPath.constData()) == 0) return;
    // Where a rename cannot replace an existing old log, make room for it first.
    ::unlink(oldPath.constData());
    std::rename(path.constData(), oldPath.constData());
}

bool writeAll(int fd, const QByteArray &data) {
    const char *next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        next += written;
        left -= written;
    }
    return true;
}

} // namespace

bool LogFile::append(const QString &directory, const QByteArray &line) {
    const QByteArray path = QFile::encodeName(directory + u'/' + kLogFileName);
    const QByteArray oldPath = QFile::encodeName(directory + u'/' + kOldLogFileName);

    QMutexLocker lock(&appendMutex());
    rotateIfTooLarge(path, oldPath);
    // O_APPEND keeps each line whole even against another process on the same file.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, line);
    ::close(fd);
    return written;
}

} // namespace sentrel

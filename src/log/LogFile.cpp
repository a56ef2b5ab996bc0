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

// The log file stays open between lines: opening and closing it for each of the
// hundreds of lines of a launch cost more than writing them. One stat of the path
// per line still notices a file that was rotated, moved or deleted by someone
// else (another instance, the user), and gives the size for the rotation test.
struct OpenLog {
    QByteArray path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // A full disk took only the start of the last line: the next line must
    // begin on a line of its own, not be glued to that fragment.
    bool lineCutShort = false;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        lineCutShort = false;
    }
};

OpenLog &openLog() {
    static OpenLog log;
    return log;
}

void rotate(const QByteArray &path, const QByteArray &oldPath) {
    if (std::rename(path.constData(), oldPath.constData()) == 0) return;
    // Where a rename cannot replace an existing old log, make room for it first.
    ::unlink(oldPath.constData());
    std::rename(path.constData(), oldPath.constData());
}

// The descriptor of path to append to, rotated first when it has grown past the
// limit; -1 when it cannot be opened.
int logDescriptor(const QByteArray &path, const QByteArray &oldPath) {
    OpenLog &log = openLog();
    struct stat info;
    const bool exists = ::stat(path.constData(), &info) == 0;
    if (exists && info.st_size > MAX_LOG_FILE_SIZE) {
        rotate(path, oldPath);
        log.close();
    } else if (log.fd >= 0 &&
               !(exists && log.path == path && info.st_dev == log.device && info.st_ino == log.inode)) {
        log.close();
    }
    if (log.fd >= 0) return log.fd;
    // O_APPEND keeps each line whole even against another process on the same file.
    log.fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log.fd < 0 || ::fstat(log.fd, &info) != 0) {
        log.close();
        return -1;
    }
    log.path = path;
    log.device = info.st_dev;
    log.inode = info.st_ino;
    return log.fd;
}

// Writes data, going on after short writes; the number of bytes written,
// fewer than asked when the file refused the rest (a full disk).
qsizetype writeAll(int fd, const QByteArray &data) {
    const char *next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        next += written;
        left -= written;
    }
    return data.size() - left;
}

} // namespace

bool LogFile::append(const QString &directory, const QByteArray &line) {
    const QByteArray path = QFile::encodeName(directory + u'/' + kLogFileName);
    const QByteArray oldPath = QFile::encodeName(directory + u'/' + kOldLogFileName);

    QMutexLocker lock(&appendMutex());
    const int fd = logDescriptor(path, oldPath);
    if (fd < 0) return false;
    OpenLog &log = openLog();
    const QByteArray data = log.lineCutShort ? '\n' + line : line;
    const qsizetype written = writeAll(fd, data);
    if (written > 0) log.lineCutShort = written < data.size();
    return written == data.size();
}

} // namespace sentrel

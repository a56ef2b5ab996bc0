#include "agent/InstanceLock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sentrel::agent {

namespace {

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    // The file stays: removing it would let a start that opened it a moment
    // ago lock a file nobody else can find.
    ::close(fd_);
    fd_ = -1;
}

long long InstanceLock::holderOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    FILE *locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    long long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        long long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1f:1234 0 EOF"
        if (std::sscanf(line, "%*d: %15s %*s %*s %lld %x:%x:%lu", kind, &pid, &major, &minor, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && major == ::major(st.st_dev) && minor == ::minor(st.st_dev) &&
            inode == st.st_ino)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

InstanceLock::Result InstanceLock::acquire(const QString &path, const QString &holder) {
    release();
    holderPid_ = 0;
    holder_.clear();
    error_.clear();
    const QByteArray name = QFile::encodeName(path);
    // Not inherited by the programs the agent starts (the keyring helper), so
    // the lock ends with the agent and not with the last of its children.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error_ = QStringLiteral("%1: %2").arg(path, errnoText(errno));
        return Result::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        error_ = QStringLiteral("%1 is not a regular file of this user").arg(path);
        ::close(fd);
        return Result::Failed;
    }
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);

    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK) {
            error_ = QStringLiteral("%1: %2").arg(path, errnoText(error));
            ::close(fd);
            return Result::Failed;
        }
        char buffer[256] = {};
        const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
        ::close(fd);
        if (got > 0) {
            const QString text = QString::fromUtf8(buffer, got).trimmed();
            const qsizetype space = text.indexOf(QLatin1Char(' '));
            holderPid_ = text.left(space < 0 ? text.size() : space).toLongLong();
            // Written by a process of this user, but shown on a terminal: plain words only.
            if (space > 0)
                for (QChar c : text.mid(space + 1).left(64))
                    if (c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-')) holder_ += c;
        }
        return Result::Held;
    }
    fd_ = fd;
    const QByteArray line = QByteArray::number(qint64(::getpid())) + ' ' + holder.toUtf8() + '\n';
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, line.constData(), size_t(line.size()), 0) != line.size()) {
        // The lock holds all the same; only the second start's words suffer.
    }
    return Result::Acquired;
}

} // namespace sentrel::agent

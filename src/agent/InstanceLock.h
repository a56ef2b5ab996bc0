// A lock file held with flock for as long as the agent runs. The kernel
// releases it when the process ends, however it ends, so a lock left behind by
// a killed agent never blocks the next start. The file names its holder (the
// process and its front end) so that a second start can say who runs.
#pragma once

#include <QString>

namespace sentrel::agent {

class InstanceLock {
public:
    enum class Result { Acquired, Held, Failed };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock on path (created 0600 when missing) and writes
    // "PID HOLDER" into it. Held: another process has it; holderPid() and
    // holder() say which, as far as its file tells. Failed: error() says why
    // (a path that is not a regular file of this user, say).
    Result acquire(const QString &path, const QString &holder);
    void release();

    // The process that holds the lock on path, 0 for none; looked up in the
    // kernel's table of locks, so the lock is neither taken nor touched.
    static long long holderOf(const QString &path);

    bool isHeld() const { return fd_ >= 0; }
    long long holderPid() const { return holderPid_; }
    const QString &holder() const { return holder_; }
    const QString &error() const { return error_; }

private:
    int fd_ = -1;
    long long holderPid_ = 0;
    QString holder_;
    QString error_;
};

} // namespace sentrel::agent

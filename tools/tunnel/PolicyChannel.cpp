/*
 * Carries framed policy texts to the helper through a FIFO without ever blocking. send puts a
 * frame into pending_ when nothing of it has been written yet. When a frame is partly written, the
 * new one waits in next_, so a frame is never cut short. flush writes what the nonblocking pipe
 * takes; the caller calls it again when pendingFd is writable. close undoes open: descriptor,
 * FIFO, directory and queue.
 */
#include "PolicyChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tunnel/policy/DesktopPolicy.h"

namespace tunnelcli {

PolicyChannel::~PolicyChannel() {
    close();
}

bool PolicyChannel::open(std::string *error) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir = std::string(runtime && *runtime ? runtime : "/tmp") + "/sentrel-tunnel.XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
    if (!mkdtemp(dir.data())) {
        *error = "cannot make a directory for the policy channel in " + dir.substr(0, dir.rfind('/')) + ": " +
                 strerror(errno);
        return false;
    }
    dir_ = dir;
    path_ = dir + "/policy";
    // Opened for reading and writing, so that it neither waits for the helper
    // nor fails before the helper has opened its end.
    if (mkfifo(path_.c_str(), 0600) != 0 ||
        (fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        *error = "cannot make the policy channel " + path_ + ": " + strerror(errno);
        // close also removes the directory when mkfifo or open failed after it was made.
        close();
        return false;
    }
    return true;
}

void PolicyChannel::send(const std::string &text) {
    const std::string framed = sentrel::tunnel::framePolicy(text);
    // Nothing of pending_ has left yet, so it is replaced outright and any queued next_ dropped:
    // only the latest policy goes out.
    if (written_ == 0) {
        pending_ = framed;
        next_.clear();
    } else {
        next_ = framed; // the one on its way must end whole first
    }
    flush();
}

bool PolicyChannel::flush() {
    if (fd_ < 0) return false;
    while (written_ < pending_.size()) {
        const ssize_t n = write(fd_, pending_.data() + written_, pending_.size() - written_);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means the pipe is full; the rest stays pending for the next flush.
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) return false;
        written_ += static_cast<size_t>(n);
    }
    pending_ = std::move(next_);
    next_.clear();
    written_ = 0;
    // Once a frame is whole, the queued one moves up and flush recurses to start it, ending when
    // nothing is queued.
    return pending_.empty() || flush();
}

void PolicyChannel::close() {
    // Each step checks its field first, so a second close, such as the destructor's, does nothing
    // more.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
    pending_.clear();
    next_.clear();
    written_ = 0;
}

} // namespace tunnelcli

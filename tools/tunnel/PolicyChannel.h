// The channel that carries desktop policies to the helper beside its
// configuration input: a FIFO in a directory of its own (mode 0700) that the
// helper opens as --policy-file, since the wrapper starts the helper with no
// descriptor but its standard ones. Writes never block, so a policy of
// thousands of rules goes out while the helper's output is still relayed.
#pragma once

#include <string>

namespace tunnelcli {

class PolicyChannel {
public:
    PolicyChannel() = default;
    ~PolicyChannel();
    PolicyChannel(const PolicyChannel &) = delete;
    PolicyChannel &operator=(const PolicyChannel &) = delete;

    // Makes the FIFO; false with the reason.
    bool open(std::string *error);
    // The helper's argument for --policy-file.
    const std::string &path() const { return path_; }
    // Queues a policy text, framed; a queued text not yet begun is replaced.
    void send(const std::string &text);
    // The descriptor to wait on for writing while something is queued, else -1.
    int pendingFd() const { return pending_.size() > written_ ? fd_ : -1; }
    // Writes what the pipe takes now; false when the helper no longer reads.
    bool flush();
    // Closes it and removes the FIFO with its directory.
    void close();

private:
    std::string dir_, path_;
    int fd_ = -1;
    std::string pending_; // the framed text on its way
    size_t written_ = 0;  // of pending_
    std::string next_;    // queued behind it
};

} // namespace tunnelcli

// The helper's input: configurations one after the other, each an 11-byte
// length header and the text. The input's end, or a signal asking the helper to
// stop, ends the stream. Desktop policies come framed the same way on a
// descriptor of their own, between configurations.
#pragma once

#include <string>

namespace sentrel::tunnel {

class ConfigInput {
public:
    enum class Result { Config, Policy, PolicyBroken, End, Broken };

    // Reads from fd; stopSignalFd (or -1) becomes readable when the helper is
    // asked to stop; policyFd (or -1) carries desktop policies.
    ConfigInput(int fd, int stopSignalFd, int policyFd = -1)
        : fd_(fd), signalFd_(stopSignalFd), policyFd_(policyFd) {}
    // Config or Policy with the text in *text; End; Broken with the reason in
    // *error (after which the stream cannot be followed any more); PolicyBroken
    // likewise for the policies, whose descriptor is then no longer read.
    Result next(std::string *text, std::string *error);

private:
    // Fills buf with n bytes from fd: n; 0 when the input ends first; -1 on an error; -2 on a stop.
    long readFully(int fd, char *buf, size_t n, std::string *error);
    // What is readable first: fd_, policyFd_ or a stop (-2); -1 on an error.
    int waitForInput(std::string *error);
    Result nextPolicy(std::string *text, std::string *error);

    int fd_;
    int signalFd_;
    int policyFd_;
};

} // namespace sentrel::tunnel

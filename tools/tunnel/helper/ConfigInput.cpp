/*
 * Reads length-prefixed configurations from one descriptor and policies from another, header then
 * body, while a signal descriptor can stop any wait. next waits for whichever is ready, preferring
 * stop, then configuration, then policy; readFully blocks until a whole length arrives and tells
 * end, failure and stop apart.
 */
#include "tunnel/helper/ConfigInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/helper/TunnelConfig.h"
#include "tunnel/policy/DesktopPolicy.h"

namespace sentrel::tunnel {
namespace {
// Distinct from readFully's -1 failure and 0 end of input, and from any descriptor waitForInput
// returns.
constexpr long kStopped = -2;
}

long ConfigInput::readFully(int fd, char *buf, size_t n, std::string *error) {
    size_t done = 0;
    while (done < n) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        // Without a signal descriptor only the data descriptor is polled; the wait has no timeout.
        if (poll(fds, signalFd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + strerror(errno);
            return -1;
        }
        // A pending stop wins over data that may be ready as well.
        if (signalFd_ >= 0 && (fds[1].revents & POLLIN)) return kStopped;
        const ssize_t got = read(fd, buf + done, n - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            *error = std::string("read: ") + strerror(errno);
            return -1;
        }
        if (got == 0) {
            // An end before any byte is a clean end; an end part way through is an error naming
            // how many bytes were missing.
            if (done == 0) return 0;
            *error = "the input ended " + std::to_string(n - done) + " bytes early";
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(n);
}

int ConfigInput::waitForInput(std::string *error) {
    // The configuration first: a stream of policies never holds it up.
    for (;;) {
        pollfd fds[3] = {{signalFd_, POLLIN, 0}, {fd_, POLLIN, 0}, {policyFd_, POLLIN, 0}};
        // poll leaves out a negative signal or policy descriptor, so all three slots can be passed
        // every time.
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + strerror(errno);
            return -1;
        }
        if (fds[0].revents & POLLIN) return kStopped;
        if (fds[1].revents) return fd_;
        if (fds[2].revents) return policyFd_;
    }
}

ConfigInput::Result ConfigInput::nextPolicy(std::string *text, std::string *error) {
    const int fd = policyFd_;
    char header[kHeaderLength];
    long got = readFully(fd, header, sizeof header, error);
    if (got == kStopped) return Result::End;
    // On a broken policy it stays -1, so later waits stop watching the policy descriptor and only
    // configurations are read.
    policyFd_ = -1; // until the whole policy is read; poll skips a negative descriptor
    size_t length = 0;
    if (got == 0) {
        error->clear(); // the policies ended whole: the one in force stays
        return Result::PolicyBroken;
    }
    if (got < 0 || !parsePolicyHeader(std::string_view(header, sizeof header), &length, error))
        return Result::PolicyBroken;
    // A zero length reads nothing and returns 0, which equals length, so an empty policy is
    // accepted.
    text->assign(length, '\0');
    got = readFully(fd, text->data(), length, error);
    if (got == kStopped) return Result::End;
    if (got != static_cast<long>(length)) {
        if (got == 0) *error = "the input ended before the policy";
        return Result::PolicyBroken;
    }
    policyFd_ = fd;
    return Result::Policy;
}

ConfigInput::Result ConfigInput::next(std::string *text, std::string *error) {
    const int ready = waitForInput(error);
    if (ready == kStopped) return Result::End;
    if (ready < 0) return Result::Broken;
    if (ready == policyFd_) return nextPolicy(text, error);
    char header[kHeaderLength];
    const long got = readFully(fd_, header, sizeof header, error);
    // End of input before a configuration header is a normal end, not a failure.
    if (got == 0 || got == kStopped) return Result::End;
    if (got < 0) return Result::Broken;
    size_t length = 0;
    if (!parseHeader(std::string_view(header, sizeof header), &length, error)) return Result::Broken;
    text->assign(length, '\0');
    const long body = readFully(fd_, text->data(), length, error);
    // Checked before the end case so an empty configuration, for which readFully returns 0, counts
    // as whole.
    if (body == static_cast<long>(length)) return Result::Config;
    if (body == kStopped) return Result::End; // a stop while the text was on its way
    if (body == 0) *error = "the input ended before the configuration";
    return Result::Broken;
}

} // namespace sentrel::tunnel

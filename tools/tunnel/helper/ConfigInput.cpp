#include "tunnel/helper/ConfigInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {
namespace {
constexpr long kStopped = -2;
}

long ConfigInput::readFully(char *buf, size_t n, std::string *error) {
    size_t done = 0;
    while (done < n) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        if (poll(fds, signalFd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            *error = std::string("poll: ") + strerror(errno);
            return -1;
        }
        if (signalFd_ >= 0 && (fds[1].revents & POLLIN)) return kStopped;
        const ssize_t got = read(fd_, buf + done, n - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) {
            *error = std::string("read: ") + strerror(errno);
            return -1;
        }
        if (got == 0) {
            if (done == 0) return 0;
            *error = "the input ended " + std::to_string(n - done) + " bytes early";
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(n);
}

ConfigInput::Result ConfigInput::next(std::string *text, std::string *error) {
    char header[kHeaderLength];
    const long got = readFully(header, sizeof header, error);
    if (got == 0 || got == kStopped) return Result::End;
    if (got < 0) return Result::Broken;
    size_t length = 0;
    if (!parseHeader(std::string_view(header, sizeof header), &length, error)) return Result::Broken;
    text->assign(length, '\0');
    const long body = readFully(text->data(), length, error);
    if (body == static_cast<long>(length)) return Result::Config;
    if (body == kStopped) return Result::End; // a stop while the text was on its way
    if (body == 0) *error = "the input ended before the configuration";
    return Result::Broken;
}

} // namespace sentrel::tunnel

// The helper's input: configurations one after the other, each an 11-byte
// length header and the text. The input's end, or a signal asking the helper to
// stop, ends the stream.
#pragma once

#include <string>

namespace sentrel::tunnel {

class ConfigInput {
public:
    enum class Result { Config, End, Broken };

    // Reads from fd; stopSignalFd (or -1) becomes readable when the helper is asked to stop.
    ConfigInput(int fd, int stopSignalFd) : fd_(fd), signalFd_(stopSignalFd) {}
    // Config with the text in *text; End; or Broken with the reason in *error
    // (after which the stream cannot be followed any more).
    Result next(std::string *text, std::string *error);

private:
    // Fills buf with n bytes: n; 0 when the input ends first; -1 on an error; -2 on a stop.
    long readFully(char *buf, size_t n, std::string *error);

    int fd_;
    int signalFd_;
};

} // namespace sentrel::tunnel

// Records what the library writes to its error stream (ccc_err_fp), where the
// default log writer and the firewall policy's diagnostics go.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

class ErrStreamCapture {
public:
    ErrStreamCapture();
    ~ErrStreamCapture();
    ErrStreamCapture(const ErrStreamCapture &) = delete;
    ErrStreamCapture &operator=(const ErrStreamCapture &) = delete;

    // Everything written so far.
    std::string text();
    bool contains(const std::string &part) { return text().find(part) != std::string::npos; }

private:
    FILE *previous_ = nullptr;
    FILE *stream_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
};

} // namespace testsupport

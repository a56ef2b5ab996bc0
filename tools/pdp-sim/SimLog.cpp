#include "pdp-sim/SimLog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace sentrel::pdpsim {
namespace {
std::mutex logMutex;
std::atomic<bool> logEnabled{true};

// Standard error is unbuffered: the line is put together first and written with
// one system call, not one per piece.
void writeLine(const char *data, size_t size) {
    std::lock_guard lock(logMutex);
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}
} // namespace

void setSimLogEnabled(bool enabled) {
    logEnabled = enabled;
}

void simLog(const char *format, ...) {
    if (!logEnabled) return;
    char line[1024];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    size_t at = std::strftime(line, sizeof line, "[%H:%M:%S] sentrel-pdp-sim: ", &tm);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(line + at, sizeof line - at, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(length) + 1 < sizeof line - at) {
        va_end(again);
        at += static_cast<size_t>(length);
        line[at++] = '\n';
        writeLine(line, at);
        return;
    }
    // A line longer than the buffer (a long list of faults, say) is formatted again
    // into one that fits.
    std::string longer(line, at);
    longer.resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(longer.data() + at, static_cast<size_t>(length) + 1, format, again);
    va_end(again);
    longer.back() = '\n';
    writeLine(longer.data(), longer.size());
}

} // namespace sentrel::pdpsim

#include "pdp-sim/SimLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace sentrel::pdpsim {
namespace {
std::mutex logMutex;
std::atomic<bool> logEnabled{true};
} // namespace

void setSimLogEnabled(bool enabled) {
    logEnabled = enabled;
}

void simLog(const char *format, ...) {
    if (!logEnabled) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "[%s] sentrel-pdp-sim: ", stamp);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace sentrel::pdpsim

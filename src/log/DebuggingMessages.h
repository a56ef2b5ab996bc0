// The agent's one log writer. Every class logs through SENTREL_LOG, which stamps
// the line with the time, the thread, the caller's function and source position
// and appends it to Sentrel.log in the directory the settings name. The protocol
// library's lines reach the same file through iLogFile.
#pragma once

#include <QByteArray>
#include <QDateTime>

#include <cstdarg>
#include <functional>

namespace sentrel {

namespace platform {
class Settings;
}

class DebuggingMessages {
public:
    // Appends one line made from a printf-style format (a newline is added when the
    // format lacks one). Reads "Log Mode" and "Log Directory" afresh for every
    // line; with "Log Mode" 0 the line is discarded. Never reports a failure.
    static void logFile(const char *file, int line, const char *func, const char *format, ...)
        __attribute__((format(printf, 4, 5)));
    static void logFileV(const char *file, int line, const char *func, const char *format, va_list args)
        __attribute__((format(printf, 4, 0)));

    // Appends an already formatted message as it stands: a '%' in it is not
    // interpreted. A newline is added when it lacks one.
    static void logMessage(const char *file, int line, const char *func, const QByteArray &message);

    // Test seams. A null settings pointer restores Settings::standard(); an empty
    // clock restores the local wall clock. Set them before logging starts.
    static void setSettings(platform::Settings *settings);
    using Clock = std::function<QDateTime()>;
    static void setClock(Clock clock);
};

// The protocol library's log hook: formats the library's line and writes it with
// "CCC" as the source file and the library function as the function.
int iLogFile(const char *func, unsigned long line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Makes iLogFile the protocol library's log hook (call before ccc_lib_init, so the
// library's start-up lines land in the log too).
void installLibraryLogBridge();

// Sends the platform layer's diagnostics into the log file instead of stderr.
void installPlatformLogBridge();

} // namespace sentrel

#define SENTREL_LOG(format, ...)                                                                             \
    ::sentrel::DebuggingMessages::logFile(__FILE__, __LINE__, __func__, format __VA_OPT__(, ) __VA_ARGS__)

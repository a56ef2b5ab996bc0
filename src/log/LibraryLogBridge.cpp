// The bridges that carry the protocol library's and the platform layer's lines
// into the agent's log file.
#include "log/DebuggingMessages.h"

#include "ccc/ccc.h"
#include "platform/Diagnostics.h"

#include <cstdarg>

namespace sentrel {

// Formats once, like every other line: the finished message is written as it
// stands, so a '%' that came from the server is not interpreted a second time.
int iLogFile(const char *func, unsigned long line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    DebuggingMessages::logFileV("CCC", static_cast<int>(line), func, format, args);
    va_end(args);
    return 0;
}

void installLibraryLogBridge() {
    setLogfunc(iLogFile);
}

void installPlatformLogBridge() {
    platform::setDiagnosticSink([](const char *file, int line, const char *func, const QString &message) {
        DebuggingMessages::logMessage(file, line, func, message.toUtf8());
    });
}

} // namespace sentrel

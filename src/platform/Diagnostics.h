// Diagnostics from the platform layer. The log library sits above this one, so
// platform code cannot call the logger; it reports here instead, and the log
// module redirects the sink into its file at start-up. Until then lines go to stderr.
#pragma once

#include <QString>

#include <functional>

namespace sentrel::platform {

// Receives one formatted diagnostic: the source file, line and function that
// raised it and the message text.
using DiagnosticSink =
    std::function<void(const char *file, int line, const char *func, const QString &message)>;

// Formats the message printf-style and hands it to the current sink. Safe from
// any thread. The sink is called with no lock of this module held, so a sink may
// read the settings store or log further lines.
void diagnostic(const char *file, int line, const char *func, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Replaces the sink; an empty function restores the stderr sink.
void setDiagnosticSink(DiagnosticSink sink);

} // namespace sentrel::platform

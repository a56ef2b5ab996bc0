/*
 * Redirects the library's log hook into file-scope storage. Every LogCapture instance therefore
 * reads and clears the same line list. The constructor saves the previous hook and debug level
 * before installing record. The destructor puts both back and empties the list, so lines never
 * leak into a later test.
 */
#include "LogCapture.h"

#include "ccc/ccc.h"

#include <cstdarg>
#include <cstdio>

namespace testsupport {
namespace {

std::vector<LoggedLine> g_lines;
ccc_log_func g_previousHook = nullptr;
int32_t g_previousLevel = 0;

// The line-number argument is ignored, and a null function name is stored as an empty string.
int record(const char *func, unsigned long, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // Measuring consumes a va_list, so the length pass works on a copy and the real formatting
    // uses the original.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size + 1 lets vsnprintf write its NUL into the string's own terminator slot. A negative
    // length, meaning a format error, leaves the text empty.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    g_lines.push_back({func ? func : "", text});
    return 0;
}

} // namespace

LogCapture::LogCapture(int debugLevel) {
    g_lines.clear();
    g_previousHook = g_loggingFunctionln;
    g_previousLevel = ccc_debug_level;
    setLogfunc(record);
    ccc_debug_level = debugLevel;
}

LogCapture::~LogCapture() {
    setLogfunc(g_previousHook);
    ccc_debug_level = g_previousLevel;
    g_lines.clear();
}

const std::vector<LoggedLine> &LogCapture::lines() const {
    return g_lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const auto &line : g_lines)
        out.push_back(line.text);
    return out;
}

void LogCapture::clear() {
    g_lines.clear();
}

} // namespace testsupport

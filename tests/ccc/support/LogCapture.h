// Records what the protocol library hands to its log hook, for tests that check
// which lines a call logs.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LoggedLine {
    std::string func;
    std::string text;
};

// Installs a recording hook for its lifetime and restores the previous hook (and
// debug level) afterwards. Not for use from several threads at once.
class LogCapture {
public:
    explicit LogCapture(int debugLevel = 0);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LoggedLine> &lines() const;
    std::vector<std::string> texts() const;
    void clear();
};

} // namespace testsupport

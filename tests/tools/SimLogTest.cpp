// The simulator's log lines: each message arrives whole, on one line, however
// long it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "TestSupport.h"
#include "pdp-sim/SimLog.h"

namespace {

// What simLog writes to standard error for one message.
std::string logged(const std::string &message) {
    testsupport::TempDir dir;
    const std::string file = dir.file("stderr");
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    sentrel::pdpsim::setSimLogEnabled(true);
    sentrel::pdpsim::simLog("peer %s done", message.c_str());
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return testsupport::readFile(file);
}

TEST(SimLog, EachMessageIsOneWholeLineWhateverItsLength) {
    const std::regex stamp(R"(\[\d\d:\d\d:\d\d\] sentrel-pdp-sim: )");
    // Around the length where a message no longer fits the line buffer.
    for (size_t length : {0, 500, 983, 984, 985, 986, 4000}) {
        std::string message;
        for (size_t i = 0; i < length; ++i)
            message += static_cast<char>('a' + i % 26);
        const std::string line = logged(message);
        std::smatch prefix;
        ASSERT_TRUE(std::regex_search(line, prefix, stamp, std::regex_constants::match_continuous))
            << length << ": " << line.substr(0, 60);
        EXPECT_EQ(line.substr(prefix.length()), "peer " + message + " done\n") << length;
    }
}

} // namespace

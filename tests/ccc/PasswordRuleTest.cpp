// The rule for the password of an enrolled certificate file, and what it says
// in the log at debug level.
#include <gtest/gtest.h>

#include <string>

#include "ccc/ccc.h"
#include "support/LogCapture.h"

namespace {

using testsupport::LogCapture;

// Matches a whole line, including its trailing newline, and only one written by
// ccc_is_valid_password.
bool logged(const LogCapture &log, const std::string &text) {
    for (const auto &line : log.lines())
        if (line.func == "ccc_is_valid_password" && line.text == text) return true;
    return false;
}

// Every verdict is checked together with the single debug line that names it. An accepted password
// logs "valid " with a trailing blank.
TEST(PasswordRule, AcceptsOnlyAsciiWithLengthDigitAndBothCases) {
    const struct {
        const char *password;
        int rc;
        const char *why; // the debug line that decides
    } cases[] = {
        {"aB3def", 0, "valid "},
        {"Passw0rd with spaces!", 0, "valid "},
        {"aB3de", -1, "too short"},
        {"", -1, "too short"},
        {"AB3DEF", -1, "no lower case"},
        {"ab3def", -1, "no upper case"},
        {"aBcdef", -1, "no digit"},
        {"aB3def\xc3\xa9", -1, "non ascii character"},
        {"\xc3\xa9", -1, "non ascii character"}, // checked before the length
    };
    for (const auto &c : cases) {
        // Level 1 is needed for the debug lines, and each case gets its own capture.
        LogCapture log(1);
        EXPECT_EQ(ccc_is_valid_password(c.password), c.rc) << c.password;
        EXPECT_TRUE(logged(log, std::string("ccc_is_valid_password: ") + c.why + "\n")) << c.password;
    }
}

TEST(PasswordRule, StaysQuietOutsideDebugAndNamesTheRule) {
    // At the default level a rejected password writes nothing.
    LogCapture log;
    EXPECT_EQ(ccc_is_valid_password("short"), -1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_STREQ(ccc_password_constraint(),
                 "The password can have only ASCII characters, must have at least 6 characters, one digit, "
                 "one upper case letter and one lower case letter");
}

} // namespace

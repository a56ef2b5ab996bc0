// Version texts of the form major.minor read as comparable numbers.
#include "ccc/ccc.h"

#include <gtest/gtest.h>

namespace {

// The result is major times ten plus the first minor digit: "80.1" and "80.12" give 801, and "8.1"
// gives 81. Stray characters give -1, the empty text gives 0, and a major beyond int range gives
// -1.
TEST(ReadVersion, Examples) {
    const struct {
        const char *text;
        int version;
    } cases[] = {
        {"80.1", 801},
        {"80.12", 801},
        {"80", 80},
        {"8.1", 81},
        {"80.x", -1},
        {"R80", -1},
        {"", 0},
        {"80.", -1},
        {".5", 5},
        {"8 ", -1},
        {"0.0", 0},
        {"2147483647", 2147483647},
        {"2147483648", -1},
        {"99999999999.1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_version(c.text), c.version);
    }
    EXPECT_EQ(read_version(nullptr), -1);
}

} // namespace

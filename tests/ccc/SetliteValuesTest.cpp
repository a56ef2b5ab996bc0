// The typed reply value readers: what each kind accepts, and the code and logged
// message of each rejection.
#include "ccc/setlite_values.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds one attribute per case, with values at and just past each reader's limits, plus a nested
// :deep child for chained lookups.
const std::string kReply = "(r\n"
                           " :t3 (abc)\n"
                           " :empty ()\n"
                           " :i9 (123456789)\n"
                           " :i10 (1234567890)\n"
                           " :isign (-42x)\n"
                           " :iblank (\" +7\")\n"
                           " :ialpha (abc)\n"
                           " :u (0xFFFFFFFF)\n"
                           " :u0 (0x)\n"
                           " :udec (12345)\n"
                           " :ulong (0x123456789)\n"
                           " :a (10.1.2.3)\n"
                           " :abcast (255.255.255.255)\n"
                           " :abad (10.1.2)\n"
                           " :aname (pdp.example)\n"
                           " :along (100.100.100.1000)\n"
                           " :o (0a1)\n"
                           " :opairs (1gg1FF)\n"
                           " :olong (0123456789)\n"
                           " :deep (x :inner (y))\n"
                           ")\n";

enum class Kind { Text, Int, Uint, Addr, Ostring };

struct Case {
    Kind kind;
    const char *attr;
    size_t size;        // buffer capacity for text, hex limit for octet strings
    std::string value;  // rendered result when accepted
    int32_t error;      // session error afterwards (CCC_E_GENERAL when accepted: untouched)
    std::string logged; // the one line logged, empty when none
};

class SetliteValues : public testing::Test {
protected:
    // CCC_E_GENERAL is a marker: an accepted read must leave it alone, so any other value
    // afterwards was set by the reader.
    void SetUp() override {
        uint32_t position = 0;
        int32_t remaining = static_cast<int32_t>(kReply.size());
        root_ = setlite_read(kReply.data(), &position, &remaining);
        ASSERT_NE(root_, nullptr);
        session_.error = CCC_E_GENERAL;
    }
    void TearDown() override {
        if (root_) setlite_free(root_);
    }

    // Runs one reader and renders what it produced; "FAIL" when it refused.
    std::string run(const Case &c) {
        switch (c.kind) {
        case Kind::Text: {
            // The buffer is exactly c.size bytes of '#'; c_str output stops at the terminator the
            // reader wrote.
            std::string out(c.size, '#');
            if (sv_text(&session_, "op", root_, c.attr, out.data(), c.size) < 0) return "FAIL";
            return out.c_str();
        }
        case Kind::Int: {
            // Preset to -99 so a successful read visibly overwrites it.
            int32_t out = -99;
            if (sv_int(&session_, "op", root_, c.attr, &out) < 0) return "FAIL";
            return std::to_string(out);
        }
        case Kind::Uint: {
            uint32_t out = 0;
            if (sv_uint(&session_, "op", root_, c.attr, &out) < 0) return "FAIL";
            return std::to_string(out);
        }
        case Kind::Addr: {
            uint32_t out = 0;
            if (sv_addr(&session_, "op", root_, c.attr, &out) < 0) return "FAIL";
            char hex[16];
            snprintf(hex, sizeof hex, "%08x", out);
            return hex;
        }
        case Kind::Ostring: {
            // Filled with 0xEE. The loop prints bytes 0 through length inclusive, so the byte just
            // past the reported length shows too, as the single "00" for :empty with length 0.
            std::vector<unsigned char> out(c.size / 2 + 1, 0xEE);
            int32_t length = -1;
            // The code passed here is the one a value over the hex limit sets, as the :olong case
            // with limit 9 shows.
            if (sv_ostring(&session_, "op", root_, c.attr, out.data(), c.size, CCC_E_RESP_BUFFER, &length) <
                0)
                return "FAIL";
            std::string hex;
            for (int32_t i = 0; i <= length; ++i) {
                char pair[3];
                snprintf(pair, sizeof pair, "%02x", out[static_cast<size_t>(i)]);
                hex += pair;
            }
            return hex;
        }
        }
        return "?";
    }

    // Each logged line as "function|text".
    std::vector<std::string> lines() const {
        // Pairs each logging function with its text so the checks cover both.
        std::vector<std::string> out;
        for (const auto &line : log_.lines())
            out.push_back(line.func + "|" + line.text);
        return out;
    }

    testsupport::LogCapture log_;
    setlite_child *root_ = nullptr;
    ccc_session session_{};
};

TEST_F(SetliteValues, AcceptedAndRejectedByKind) {
    // Text capacity counts the terminator, so "abc" fits in 4 bytes but not in 3. Ints stop at the
    // first non-digit after an optional blank and sign, read text with no digits as 0, and reject
    // a tenth digit. Uints take only 0x-prefixed hex of at most eight digits, with "0x" alone
    // giving 0. Addresses must be four dotted numbers, and ":along" fails as too large rather than
    // as bad.
    const Case cases[] = {
        {Kind::Text, ":t3", 4, "abc", CCC_E_GENERAL, ""},
        {Kind::Text, ":t3", 3, "FAIL", CCC_E_RESP_TOO_LARGE, "op|op: value is too large :t3 (abc...)"},
        {Kind::Text, ":empty", 1, "", CCC_E_GENERAL, ""},
        {Kind::Text, ":missing", 8, "FAIL", CCC_E_RESP_MISSING, "op|op: failed to retrieve :missing"},
        {Kind::Text, ":inner", 8, "FAIL", CCC_E_RESP_MISSING, "op|op: failed to retrieve :inner"},
        {Kind::Int, ":i9", 0, "123456789", CCC_E_GENERAL, ""},
        {Kind::Int, ":i10", 0, "FAIL", CCC_E_RESP_INT, "op|op: int value is malformed :i10 (123456789...)"},
        {Kind::Int, ":isign", 0, "-42", CCC_E_GENERAL, ""},
        {Kind::Int, ":iblank", 0, "7", CCC_E_GENERAL, ""},
        {Kind::Int, ":ialpha", 0, "0", CCC_E_GENERAL, ""},
        {Kind::Int, ":empty", 0, "0", CCC_E_GENERAL, ""},
        {Kind::Int, ":missing", 0, "FAIL", CCC_E_RESP_MISSING, "op|op: failed to retrieve :missing"},
        {Kind::Uint, ":u", 0, "4294967295", CCC_E_GENERAL, ""},
        {Kind::Uint, ":u0", 0, "0", CCC_E_GENERAL, ""},
        {Kind::Uint, ":udec", 0, "FAIL", CCC_E_RESP_UINT, "op|op: uint value is malformed :udec (12345...)"},
        {Kind::Uint, ":ulong", 0, "FAIL", CCC_E_RESP_UINT,
         "op|op: uint value is malformed :ulong (0x12345678...)"},
        {Kind::Addr, ":a", 0, "0a010203", CCC_E_GENERAL, ""},
        {Kind::Addr, ":abcast", 0, "ffffffff", CCC_E_GENERAL, ""},
        {Kind::Addr, ":abad", 0, "FAIL", CCC_E_RESP_ADDRESS, "op|op: bad address value :abad (10.1.2)"},
        {Kind::Addr, ":aname", 0, "FAIL", CCC_E_RESP_ADDRESS,
         "op|op: bad address value :aname (pdp.example)"},
        {Kind::Addr, ":along", 0, "FAIL", CCC_E_RESP_TOO_LARGE,
         "op|op: value is too large :along (100.100.100.1000...)"},
        {Kind::Ostring, ":o", 4, "0a00", CCC_E_GENERAL, ""},
        {Kind::Ostring, ":opairs", 6, "0100ff00", CCC_E_GENERAL, ""},
        {Kind::Ostring, ":olong", 10,
         "0123456789"
         "00",
         1, ""},
        {Kind::Ostring, ":olong", 9, "FAIL", CCC_E_RESP_BUFFER,
         "op|op: ovalue is too large :olong (012345678...)"},
        {Kind::Ostring, ":empty", 4, "00", CCC_E_GENERAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attr);
        // The error and log are reset for each case, so every expectation reflects only that call.
        session_.error = CCC_E_GENERAL;
        log_.clear();
        EXPECT_EQ(run(c), c.value);
        EXPECT_EQ(session_.error, c.error);
        if (c.logged.empty())
            EXPECT_EQ(lines(), std::vector<std::string>{});
        else
            EXPECT_EQ(lines(), std::vector<std::string>{c.logged});
    }
}

TEST_F(SetliteValues, ChainedLookupStopsAtFirstMissingLevel) {
    // sv_child returns the node for further lookups. A null parent makes sv_text fail as missing
    // and log the attribute it wanted, so a broken chain logs the absent level and then the lookup
    // made on its result.
    setlite_child *deep = sv_child(&session_, "op", root_, ":deep");
    ASSERT_NE(deep, nullptr);
    char out[4];
    EXPECT_EQ(sv_text(&session_, "op", deep, ":inner", out, sizeof out), 0);
    EXPECT_STREQ(out, "y");

    setlite_child *absent = sv_child(&session_, "op", root_, ":ResponseData");
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(sv_text(&session_, "op", absent, ":x", out, sizeof out), -1);
    EXPECT_EQ(session_.error, CCC_E_RESP_MISSING);
    EXPECT_EQ(lines(), (std::vector<std::string>{"op|op: failed to retrieve :ResponseData",
                                                 "op|op: failed to retrieve :x"}));
}

TEST_F(SetliteValues, TooLargeTextLeavesTheBufferAlone) {
    char out[3] = {'k', 0, 0};
    // A value that does not fit leaves the buffer untouched: 'k' and its terminator remain.
    EXPECT_EQ(sv_text(&session_, "op", root_, ":t3", out, sizeof out), -1);
    EXPECT_STREQ(out, "k");
}

} // namespace

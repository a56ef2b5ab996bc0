// The in-place hex routines and the field scrambler built on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ccc/ccc.h"

namespace {

// b2x works in place, so the buffer needs room for 2n hex digits plus a terminator.
std::string hexOf(const std::vector<unsigned char> &bytes) {
    std::vector<unsigned char> buffer(bytes);
    buffer.resize(2 * bytes.size() + 1, 0);
    b2x(buffer.data(), static_cast<int32_t>(bytes.size()));
    return std::string(reinterpret_cast<char *>(buffer.data()), 2 * bytes.size());
}

std::vector<unsigned char> bytesOf(const std::string &hex) {
    std::vector<unsigned char> buffer(hex.begin(), hex.end());
    // A nonzero sentinel after the hex. The check below can then tell that x2b wrote the
    // terminator itself.
    buffer.push_back(0xAA);
    x2b(buffer.data(), static_cast<int32_t>(hex.size()));
    EXPECT_EQ(buffer[hex.size() / 2], 0) << "x2b terminates after the decoded bytes";
    return std::vector<unsigned char>(buffer.begin(), buffer.begin() + static_cast<long>(hex.size() / 2));
}

TEST(Hex, EncodesLowercaseTwoDigitsPerByte) {
    EXPECT_EQ(hexOf({0x00, 0xff}), "00ff");
    EXPECT_EQ(hexOf({0x9e, 0x87, 0x61, 0x34, 0x0a}), "9e8761340a");
    EXPECT_EQ(hexOf({}), "");
}

TEST(Hex, DecodesPairsUpToTheFirstNonHexCharacter) {
    struct Case {
        std::string hex;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"0a1", {0x0a}}, // an odd final character is ignored
        {"00FFaB", {0x00, 0xff, 0xab}},
        {"1g", {0x01}}, // stops inside the pair
        {"g1", {0x00}}, // nothing before the stop
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bytesOf(c.hex), c.bytes) << c.hex;
}

TEST(Hex, RoundTripsEveryByteValue) {
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    EXPECT_EQ(bytesOf(hexOf(all)), all);
}

std::string scrambled(const std::string &plain) {
    std::vector<unsigned char> buffer(plain.begin(), plain.end());
    buffer.resize(2 * plain.size() + 1, 0);
    // e scrambles in place and writes 2n hex characters over the buffer.
    e(buffer.data(), static_cast<int32_t>(plain.size()));
    return std::string(reinterpret_cast<char *>(buffer.data()), 2 * plain.size());
}

std::string unscrambled(const std::string &hex) {
    std::vector<unsigned char> buffer(hex.begin(), hex.end());
    buffer.push_back(0);
    // d reads the hex and leaves half as many plain bytes at the buffer's start.
    d(buffer.data(), static_cast<int32_t>(hex.size()));
    return std::string(reinterpret_cast<char *>(buffer.data()), hex.size() / 2);
}

TEST(Scramble, RoundTripsAsciiTextsLongerThanTheTable) {
    std::string everyAscii;
    for (int round = 0; round < 3; ++round)
        for (int ch = 1; ch < 128; ++ch)
            everyAscii += static_cast<char>(ch);
    for (const std::string &plain :
         {std::string("a"), std::string("s3cret password"), std::string(200, 'x'), everyAscii}) {
        std::string hex = scrambled(plain);
        ASSERT_EQ(hex.size(), 2 * plain.size());
        // This compares against the hex of the reversed bytes.
        EXPECT_NE(hex, hexOf({plain.rbegin(), plain.rend()})) << "the bytes are changed, not only reversed";
        EXPECT_EQ(unscrambled(hex), plain);
    }
}

TEST(Scramble, NeverProducesANulByte) {
    // Every byte value at every table position: a result of 0 is stored as 255.
    for (int value = 0; value < 256; ++value) {
        // Holds 77 plain bytes, their 154 hex characters, and a terminator.
        std::vector<unsigned char> buffer(2 * 77 + 1, 0);
        for (int i = 0; i < 77; ++i)
            buffer[static_cast<size_t>(i)] = static_cast<unsigned char>(value);
        e(buffer.data(), 77);
        // Decodes the hex back to the raw scrambled bytes so that each one can be checked against
        // 0.
        std::vector<unsigned char> raw = bytesOf(std::string(buffer.begin(), buffer.begin() + 154));
        for (unsigned char b : raw)
            ASSERT_NE(b, 0) << "value " << value;
    }
}

TEST(Scramble, ShortInputsDoNothingHarmful) {
    unsigned char one[2] = {'7', 0};
    d(one, 1);
    EXPECT_EQ(one[0], 0) << "one hex character decodes to nothing";
    // A null buffer with a nonzero length must return without touching memory.
    e(nullptr, 4);
    d(nullptr, 4);
}

} // namespace

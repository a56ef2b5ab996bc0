/*
 * Checks the library's word encoder against fixed vectors. Each vector's hex text is parsed into
 * bytes. Each 8-byte block is encoded by one btoe call into a buffer prefilled with garbage. The
 * block results are joined with single spaces and compared with the expected sentence.
 * Sixteen-byte vectors therefore yield two word groups in one string.
 */
#include "ccc/ccc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two hex digits per byte and skips a lone last digit. For example, "0AFF" gives {0x0A,
// 0xFF}, and "0AF" gives only {0x0A}. std::stoul throws on a pair that is not hex.
std::vector<unsigned char> fromHex(const std::string &hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string words(const std::vector<unsigned char> &bytes) {
    std::string all;
    // One encoder call per 8-byte block, so the input length is expected to be a multiple of 8.
    for (size_t i = 0; i < bytes.size(); i += 8) {
        // Garbage in the buffer must not survive: the encoder empties it first.
        char out[30];
        // No terminator is written here, so the following length check passes only if btoe itself
        // put a NUL inside the 30 bytes.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(btoe(out, bytes.data() + i), 0);
        EXPECT_LT(std::strlen(out), sizeof out);
        all += (all.empty() ? "" : " ") + std::string(out);
    }
    return all;
}

struct Vector {
    const char *hex;
    const char *words;
};

class WordEncoding : public ::testing::TestWithParam<Vector> {};

TEST_P(WordEncoding, MatchesTheStandardsVectors) {
    EXPECT_EQ(words(fromHex(GetParam().hex)), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Rfc1751, WordEncoding,
                         ::testing::Values(Vector{"9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
                                           Vector{"EB33F77EE73D4053", "TIDE ITCH SLOW REIN RULE MOT"},
                                           Vector{"CCAC2AED591056BE4F90FD441C534766",
                                                  "RASH BUSH MILK LOOK BAD BRIM AVID GAFF BAIT ROT POD LOVE"},
                                           Vector{"EFF81F9BFBC65350920CDD7416DE8009",
                                                  "TROD MUTE TAIL WARM CHAR KONG HAAG CITY BORE O TEAL AWL"},
                                           // The checksum bits select the last word: all zeros and all ones
                                           // reach both ends of the dictionary.
                                           Vector{"0000000000000000", "A A A A A A"},
                                           Vector{"FFFFFFFFFFFFFFFF", "YOKE YOKE YOKE YOKE YOKE YEAR"}));

} // namespace

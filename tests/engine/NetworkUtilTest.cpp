// Dotted IPv4 texts and masks as the rule base reads and compares them, and the
// socket-address parse of the engine.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "engine/Engine.h"
#include "engine/NetworkUtil.h"
#include "support/EngineTestEnvironment.h"

using namespace sentrel;

namespace {

// Copies the four parts into a std::array, so a whole address compares with EXPECT_EQ and prints
// in full when a row fails.
std::array<int32_t, 4> parts(const Ipv4Address &a) {
    return {a.part[0], a.part[1], a.part[2], a.part[3]};
}

// Parses a text the row expects to be accepted; a rejection is recorded against the running test,
// but the address is returned anyway, so the comparison that follows still runs on whatever it
// holds.
Ipv4Address ip(const char *text) {
    Ipv4Address a;
    EXPECT_TRUE(NetworkUtil::convertString(QString::fromUtf8(text), &a)) << text;
    return a;
}

} // namespace

TEST(NetworkUtilTest, ConvertsFourDottedPartsByTheirLeadingIntegers) {
    // Each dot-separated piece is read by its leading integer: an empty or non-numeric piece gives
    // 0, a leading space or sign is taken, trailing letters are dropped, and values beyond 32 bits
    // clamp to the int32 limits. Only the number of pieces makes a text fail: "1.2.3.4." has a
    // fifth, empty piece.
    const struct {
        const char *text;
        bool ok;
        std::array<int32_t, 4> parts;
    } cases[] = {
        {"10.1.2.3", true, {10, 1, 2, 3}},
        {"1..2.3", true, {1, 0, 2, 3}},
        {"300.1.1.1", true, {300, 1, 1, 1}},
        {" 7.+8.-1.9x", true, {7, 8, -1, 9}},
        {"a.b.c.d", true, {0, 0, 0, 0}},
        {"99999999999.1.1.1", true, {2147483647, 1, 1, 1}},
        {"-99999999999.1.1.1", true, {-2147483647 - 1, 1, 1, 1}},
        {"1.2.3.4.", false, {}},
        {"1.2.3", false, {}},
        {"", false, {}},
        {"2001:db8::1", false, {}},
    };
    for (const auto &c : cases) {
        Ipv4Address a;
        // 42 is a marker that no failing row could produce, so finding it afterwards shows
        // convertString wrote nothing.
        a.part[0] = 42;
        EXPECT_EQ(NetworkUtil::convertString(QString::fromUtf8(c.text), &a), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(parts(a), c.parts) << c.text;
        else
            EXPECT_EQ(a.part[0], 42) << c.text << ": a failed conversion leaves the address alone";
    }
}

TEST(NetworkUtilTest, ComparesUnderTheMask) {
    const struct {
        const char *a, *b, *mask;
        bool same;
    } cases[] = {
        {"10.20.30.40", "10.0.0.0", "255.0.0.0", true},
        {"11.20.30.40", "10.0.0.0", "255.0.0.0", false},
        {"192.168.1.5", "1.2.3.4", "0.0.0.0", true},
        {"192.168.1.5", "192.168.1.5", "255.255.255.255", true},
        {"192.168.1.6", "192.168.1.5", "255.255.255.255", false},
        {"172.31.0.1", "172.16.0.0", "255.240.0.0", true},
        {"172.32.0.1", "172.16.0.0", "255.240.0.0", false},
        // No range test: 266 agrees with 10 in the bits a mask part of 255 keeps,
        // while a wider mask part sees the difference.
        {"266.0.0.1", "10.0.0.1", "255.255.255.255", true},
        {"266.0.0.1", "10.0.0.1", "511.255.255.255", false},
    };
    // ip() passes parts such as 266 and 511 through unchanged, so the masking sees them as
    // written.
    for (const auto &c : cases)
        EXPECT_EQ(NetworkUtil::compareIpv4Address(ip(c.a), ip(c.b), ip(c.mask)), c.same)
            << c.a << " " << c.b << " " << c.mask;
}

// inet_aton rules: in "10.258" the last part fills the remaining 24 bits, and 258 = 0x000102 gives
// 0.1.2, hence 10.0.1.2. A part above 255 in four-part form is rejected.
TEST(NetworkUtilTest, AddressFromStringFollowsInetAton) {
    const struct {
        const char *text;
        bool ok;
        const char *address;
    } cases[] = {
        {"10.1.2.3", true, "10.1.2.3"}, {"10.258", true, "10.0.1.2"},
        {"1.2.3.256", false, ""},       {"", false, ""},
        {"pdp.test", false, ""},
    };
    for (const auto &c : cases) {
        sockaddr_in address{};
        // Set before the parse, so the port check below shows the parse writes only the family and
        // the address.
        address.sin_port = htons(1234);
        EXPECT_EQ(Engine::addressFromString(QString::fromUtf8(c.text), &address), c.ok) << c.text;
        if (!c.ok) continue;
        char text[INET_ADDRSTRLEN] = {};
        // Renders the stored address back to dotted text, for comparison with the row's expected
        // form.
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(address.sin_family, AF_INET);
        EXPECT_EQ(ntohs(address.sin_port), 1234) << "the port is not touched";
    }
}

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

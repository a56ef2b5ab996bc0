// Split-tunnel subnets: a range without the gateway's address as aligned blocks,
// and the accessors a host walks them with.
#include "ccc/ccc.h"
#include "ccc/tunnel_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs four bytes, highest first, into a host-order address: ip(10, 0, 0, 1) is 0x0A000001.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// All ones: the top address, and also the /32 mask.
constexpr uint32_t kTop = 0xFFFFFFFFu;

// "a.b.c.d/bits" per block.
std::vector<std::string> blocks(uint32_t from, uint32_t to, uint32_t gateway) {
    // Counts with a null buffer first, then fills a buffer one slot larger. The extra slot keeps
    // its sentinel, so the second pass must return the same count and write nothing beyond it.
    const size_t count = add_subnets_exclude(from, to, gateway, nullptr);
    std::vector<ccc_subnet> subnets(count + 1, ccc_subnet{0xDEADBEEF, 0xDEADBEEF});
    EXPECT_EQ(add_subnets_exclude(from, to, gateway, subnets.data()), count);
    EXPECT_EQ(subnets[count].address, 0xDEADBEEFu) << "nothing is written past the count";
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t a = subnets[i].address;
        // The bit count is the prefix length only if the mask is contiguous, which the next line
        // checks. Zero bits are handled apart because shifting by 32 is undefined. A /29 has 29
        // bits and mask 0xFFFFFFF8.
        const int bits = __builtin_popcount(subnets[i].mask);
        EXPECT_EQ(subnets[i].mask, bits == 0 ? 0u : kTop << (32 - bits)) << "a contiguous mask";
        out.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                      std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                      std::to_string(bits));
    }
    return out;
}

TEST(TunnelSubnets, CoversRangesWithAlignedBlocksLeavingTheGatewayOut) {
    using V = std::vector<std::string>;
    const struct {
        const char *what;
        uint32_t from, to, gateway;
        V expected;
    } cases[] = {
        {"gateway at .1 of a /24",
         ip(10, 0, 0, 0),
         ip(10, 0, 0, 255),
         ip(10, 0, 0, 1),
         {"10.0.0.0/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/29", "10.0.0.16/28", "10.0.0.32/27",
          "10.0.0.64/26", "10.0.0.128/25"}},
        {"gateway elsewhere", ip(10, 0, 0, 0), ip(10, 0, 0, 255), ip(192, 0, 2, 1), {"10.0.0.0/24"}},
        {"gateway at the start",
         ip(10, 0, 0, 0),
         ip(10, 0, 0, 3),
         ip(10, 0, 0, 0),
         {"10.0.0.1/32", "10.0.0.2/31"}},
        {"gateway at the end",
         ip(10, 0, 0, 0),
         ip(10, 0, 0, 3),
         ip(10, 0, 0, 3),
         {"10.0.0.0/31", "10.0.0.2/32"}},
        {"gateway is the whole range", ip(10, 0, 0, 7), ip(10, 0, 0, 7), ip(10, 0, 0, 7), {}},
        {"unaligned both ends",
         ip(10, 0, 0, 3),
         ip(10, 0, 0, 12),
         0,
         {"10.0.0.3/32", "10.0.0.4/30", "10.0.0.8/30", "10.0.0.12/32"}},
        {"up to the top",
         ip(192, 168, 0, 0),
         kTop,
         0,
         {"192.168.0.0/13", "192.176.0.0/12", "192.192.0.0/10", "193.0.0.0/8", "194.0.0.0/7", "196.0.0.0/6",
          "200.0.0.0/5", "208.0.0.0/4", "224.0.0.0/3"}},
        {"the top address alone", kTop, kTop, 0, {"255.255.255.255/32"}},
        {"gateway at the top stays", kTop, kTop, kTop, {"255.255.255.255/32"}},
        {"gateway at the top of a range",
         ip(255, 255, 255, 252),
         kTop,
         kTop,
         {"255.255.255.252/31", "255.255.255.254/32"}},
        {"zero alone", 0, 0, ip(10, 0, 0, 1), {"0.0.0.0/32"}},
        {"from zero", 0, 3, ip(10, 0, 0, 1), {"0.0.0.0/32", "0.0.0.1/32", "0.0.0.2/31"}},
        {"gateway at zero alone", 0, 0, 0, {}},
        {"gateway at zero of a range", 0, 3, 0, {"0.0.0.1/32", "0.0.0.2/31"}},
        {"the whole space",
         0,
         kTop,
         ip(128, 0, 0, 0),
         {"0.0.0.0/32",    "0.0.0.1/32",    "0.0.0.2/31",     "0.0.0.4/30",    "0.0.0.8/29",
          "0.0.0.16/28",   "0.0.0.32/27",   "0.0.0.64/26",    "0.0.0.128/25",  "0.0.1.0/24",
          "0.0.2.0/23",    "0.0.4.0/22",    "0.0.8.0/21",     "0.0.16.0/20",   "0.0.32.0/19",
          "0.0.64.0/18",   "0.0.128.0/17",  "0.1.0.0/16",     "0.2.0.0/15",    "0.4.0.0/14",
          "0.8.0.0/13",    "0.16.0.0/12",   "0.32.0.0/11",    "0.64.0.0/10",   "0.128.0.0/9",
          "1.0.0.0/8",     "2.0.0.0/7",     "4.0.0.0/6",      "8.0.0.0/5",     "16.0.0.0/4",
          "32.0.0.0/3",    "64.0.0.0/2",    "128.0.0.1/32",   "128.0.0.2/31",  "128.0.0.4/30",
          "128.0.0.8/29",  "128.0.0.16/28", "128.0.0.32/27",  "128.0.0.64/26", "128.0.0.128/25",
          "128.0.1.0/24",  "128.0.2.0/23",  "128.0.4.0/22",   "128.0.8.0/21",  "128.0.16.0/20",
          "128.0.32.0/19", "128.0.64.0/18", "128.0.128.0/17", "128.1.0.0/16",  "128.2.0.0/15",
          "128.4.0.0/14",  "128.8.0.0/13",  "128.16.0.0/12",  "128.32.0.0/11", "128.64.0.0/10",
          "128.128.0.0/9", "129.0.0.0/8",   "130.0.0.0/7",    "132.0.0.0/6",   "136.0.0.0/5",
          "144.0.0.0/4",   "160.0.0.0/3",   "192.0.0.0/2"}},
        {"reversed", ip(10, 0, 0, 9), ip(10, 0, 0, 1), 0, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(blocks(c.from, c.to, c.gateway), c.expected) << c.what;
}

// With no subnets, both accessors return 0 and store nothing. Once subnets are filled in,
// ccc_subnet_first returns a non-zero cursor and ccc_subnet_next advances it until it returns 0,
// so each block is seen once and in order.
TEST(TunnelSubnets, AccessorsWalkTheSubnetsOnce) {
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "");
    uint32_t address = 1, mask = 1;
    EXPECT_EQ(ccc_subnet_first(s, &address, &mask), 0);
    EXPECT_EQ(address, 1u) << "nothing stored without subnets";
    EXPECT_EQ(ccc_subnet_next(s, 0, &address, &mask), 0);

    // The same two passes as in blocks: count with a null buffer, allocate that many entries, then
    // fill them.
    s->subnet_count =
        static_cast<int32_t>(add_subnets_exclude(ip(10, 0, 0, 0), ip(10, 0, 0, 3), ip(10, 0, 0, 0), nullptr));
    s->subnets = static_cast<ccc_subnet *>(calloc(static_cast<size_t>(s->subnet_count), sizeof(ccc_subnet)));
    add_subnets_exclude(ip(10, 0, 0, 0), ip(10, 0, 0, 3), ip(10, 0, 0, 0), s->subnets);
    std::vector<std::pair<uint32_t, uint32_t>> walked;
    for (int next = ccc_subnet_first(s, &address, &mask); next != 0;
         next = ccc_subnet_next(s, next, &address, &mask))
        walked.emplace_back(address, mask);
    EXPECT_EQ(walked, (std::vector<std::pair<uint32_t, uint32_t>>{{ip(10, 0, 0, 1), kTop},
                                                                  {ip(10, 0, 0, 2), kTop << 1}}));
    // A cursor of -1 also yields 0.
    EXPECT_EQ(ccc_subnet_next(s, -1, &address, &mask), 0);
    ccc_destroy(s);
}

} // namespace

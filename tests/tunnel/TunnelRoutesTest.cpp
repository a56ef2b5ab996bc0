// What the helper routes for a policy: merged where entries touch, split around
// the gateway, the proxy and what no tunnel carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/helper/TunnelRoutes.h"

using namespace sentrel::tunnel;

namespace {

Route net(const char *text) {
    const std::string t = text;
    const size_t slash = t.find('/');
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(t.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    const int bits = slash == std::string::npos ? 32 : std::stoi(t.substr(slash + 1));
    // The mask is bits ones from the top: /29 gives 0xFFFFFFFF << 3 = 0xFFFFFFF8. /0 is handled
    // apart because shifting a 32-bit value by 32 is undefined in C++.
    return {a << 24 | b << 16 | c << 8 | d, bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits)};
}

// Routes as their "a.b.c.d/bits" text, so a whole result compares against the expected strings at
// once.
std::vector<std::string> texts(const std::vector<Route> &routes) {
    std::vector<std::string> out;
    for (const Route &r : routes)
        out.push_back(r.text());
    return out;
}

TEST(TunnelRoutes, SplitsAroundWhatMustStayOutAndMergesWhatTouches) {
    const uint32_t gateway = net("10.0.0.1").address;
    const struct {
        const char *what;
        std::vector<Route> policy;
        std::vector<uint32_t> keepOut;
        std::vector<std::string> routes;
    } cases[] = {
        {"the gateway inside",
         {net("10.0.0.0/29")},
         {gateway},
         {"10.0.0.0/32", "10.0.0.2/31", "10.0.0.4/30"}},
        {"the gateway and the proxy",
         {net("10.0.0.0/30")},
         {gateway, net("10.0.0.2").address},
         {"10.0.0.0/32", "10.0.0.3/32"}},
        {"adjacent and overlapping entries",
         {net("10.1.1.0/24"), net("10.1.0.0/24"), net("10.1.0.128/25"), net("10.1.2.0/23")},
         {gateway},
         {"10.1.0.0/22"}},
        {"multicast and the limited broadcast",
         {net("192.0.0.0/2")},
         {gateway},
         {"192.0.0.0/3",        "240.0.0.0/5",        "248.0.0.0/6",        "252.0.0.0/7",
          "254.0.0.0/8",        "255.0.0.0/9",        "255.128.0.0/10",     "255.192.0.0/11",
          "255.224.0.0/12",     "255.240.0.0/13",     "255.248.0.0/14",     "255.252.0.0/15",
          "255.254.0.0/16",     "255.255.0.0/17",     "255.255.128.0/18",   "255.255.192.0/19",
          "255.255.224.0/20",   "255.255.240.0/21",   "255.255.248.0/22",   "255.255.252.0/23",
          "255.255.254.0/24",   "255.255.255.0/25",   "255.255.255.128/26", "255.255.255.192/27",
          "255.255.255.224/28", "255.255.255.240/29", "255.255.255.248/30", "255.255.255.252/31",
          "255.255.255.254/32"}},
        {"loopback and this network",
         {net("0.0.0.0/1")},
         {},
         {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/3",
          "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6", "124.0.0.0/7", "126.0.0.0/8"}},
        {"only what must stay out", {net("224.0.0.0/4"), net("10.0.0.1")}, {gateway}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Route> routes = tunnelRoutes(c.policy, c.keepOut);
        // Both the exact list and, for each kept-out address, that covers() finds no route holding
        // it.
        EXPECT_EQ(texts(routes), c.routes);
        for (uint32_t a : c.keepOut)
            EXPECT_FALSE(covers(routes, a));
    }
}

TEST(TunnelRoutes, AFullTunnelCoversEverythingRoutableButTheGateway) {
    const uint32_t gateway = net("198.51.100.7").address;
    // Keeping the count under 100 for the whole address space shows the gaps are cut with large
    // aligned blocks.
    const std::vector<Route> routes = tunnelRoutes({net("0.0.0.0/0")}, {gateway});
    EXPECT_LT(routes.size(), 100u);
    for (const char *in : {"1.0.0.0", "126.255.255.255", "128.0.0.0", "198.51.100.6", "198.51.100.8",
                           "223.255.255.255", "240.0.0.0", "255.255.255.254"})
        EXPECT_TRUE(covers(routes, net(in).address)) << in;
    for (const char *out : {"0.0.0.0", "0.255.255.255", "127.0.0.1", "224.0.0.1", "239.255.255.255",
                            "255.255.255.255", "198.51.100.7"})
        EXPECT_FALSE(covers(routes, net(out).address)) << out;
}

} // namespace

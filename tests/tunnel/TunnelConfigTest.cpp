// The helper's reader of the tunnel configuration: the header, a whole text as
// the wrapper writes it, and each kind of line it refuses.
#include <gtest/gtest.h>

#include <string>

#include "tunnel/helper/TunnelConfig.h"

using namespace sentrel::tunnel;

namespace {

const std::string kKeys = "lifetime=0x5f5e1000\npeer=0xc0a80001\nlocal-addr=0x0a000002\nudpport=4500\n"
                          "auth-alg=SHA1\ncrypt-alg=AES-256\nenc-spi=0x0000abcd\nenc-authkey=00ff\n"
                          "enc-enckey=a1b2c3\ndec-spi=0x12345678\ndec-authkey=1122\ndec-enckey=334455\n";
const std::string kNetwork = "net-conf=true\nom-addr=10.77.0.1\nom-addr-mask=255.255.0.0\n"
                             "dns-search=corp.example\ndns-primary=10.77.0.53\ndns-secondary=0.0.0.0\n"
                             "dns-optional=10.77.0.54\n"
                             "routes=-net 10.0.0.0 netmask 255.255.255.0:-host 172.16.1.1\n";

// kKeys + kNetwork with one line replaced (or, with an empty name, added).
std::string with(const std::string &name, const std::string &line) {
    // The leading line feed lets the search below match the first line too, and only a whole name
    // at the start of a line; substr(1) removes it again on both returns.
    std::string text = "\n" + kKeys + kNetwork;
    const size_t at = text.find("\n" + name + "=");
    // An empty name, or one not found, appends the line instead, so the caller's line must bring
    // its own line feed; with("", "colour=blue\n") yields a 21-line text.
    if (name.empty() || at == std::string::npos) return text.substr(1) + line;
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at, line).substr(1);
}

TEST(TunnelConfig, ReadsEveryValueOfAWholeText) {
    TunnelConfig c;
    std::string error;
    ASSERT_TRUE(parseConfig(kKeys + kNetwork, &c, &error)) << error;
    // Values written as 0x numbers are read as hexadecimal into unsigned fields, not kept as text.
    EXPECT_EQ(c.lifetime, 0x5f5e1000u);
    EXPECT_EQ(c.peer, 0xc0a80001u);
    EXPECT_EQ(c.localAddress, 0x0a000002u);
    EXPECT_EQ(c.udpPort, 4500);
    EXPECT_EQ(c.authAlg, "SHA1");
    EXPECT_EQ(c.cryptAlg, "AES-256");
    EXPECT_EQ(c.encSpi, 0xabcdu);
    EXPECT_EQ(c.decSpi, 0x12345678u);
    EXPECT_EQ(c.encEncKey.hex(), "a1b2c3");
    // A key is counted in bytes, two hex digits each: dec-authkey=1122 gives 2.
    EXPECT_EQ(c.decAuthKey.bytes(), 2u);
    ASSERT_TRUE(c.netConf);
    EXPECT_EQ(c.network.address, 0x0a4d0001u);
    EXPECT_EQ(c.network.mask, 0xffff0000u);
    EXPECT_EQ(c.network.searchDomains, std::vector<std::string>{"corp.example"});
    // Primary comes first, then optional; nothing takes the secondary's place.
    EXPECT_EQ(c.network.dnsServers, (std::vector<uint32_t>{0x0a4d0035u, 0x0a4d0036u})) << "0.0.0.0 is unset";
    EXPECT_EQ(c.network.routes, (std::vector<Route>{{0x0a000000u, 0xffffff00u}, {0xac100101u, 0xffffffffu}}));

    TunnelConfig keysOnly;
    // With net-conf=false the eight network lines may all be absent.
    ASSERT_TRUE(parseConfig(kKeys + "net-conf=false\n", &keysOnly, &error)) << error;
    EXPECT_FALSE(keysOnly.netConf);
    // Parsing again into the already filled c shows that an empty routes= line leaves an empty
    // list, not the routes of the earlier parse; an empty dns-search= does the same for the
    // domains.
    ASSERT_TRUE(parseConfig(with("routes", "routes=\n"), &c, &error)) << error;
    EXPECT_TRUE(c.network.routes.empty());
    ASSERT_TRUE(parseConfig(with("dns-search", "dns-search=\n"), &c, &error)) << error;
    EXPECT_TRUE(c.network.searchDomains.empty());
}

TEST(TunnelConfig, RefusesEveryMalformedLineAndKeepsTheOutputUntouched) {
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "does not end with a line feed"},
        {kKeys + "net-conf=false", "does not end with a line feed"},
        {with("", "colour=blue\n"), "line 21: unknown name 'colour'"},
        {with("", "\n"), "line 21: no '='"},
        {with("", "peer=0x01\n"), "line 21: 'peer' given twice"},
        {with("lifetime", "lifetime=12\n"), "line 1 (lifetime): not a 0x number: '12'"},
        {with("peer", "peer=0x123456789\n"), "(peer): not a 0x number"},
        {with("enc-spi", "enc-spi=0xg\n"), "(enc-spi): not a 0x number"},
        {with("udpport", "udpport=65536\n"), "(udpport): not a port number: '65536'"},
        {with("udpport", "udpport=-1\n"), "not a port number"},
        {with("udpport", "udpport=045\n"), "not a port number"},
        {with("auth-alg", "auth-alg=SHA1; reboot\n"), "(auth-alg): not an algorithm name"},
        {with("enc-authkey", "enc-authkey=0f0\n"), "(enc-authkey): not a key"},
        {with("dec-enckey", "dec-enckey=zz\n"), "(dec-enckey): not a key"},
        {with("dec-enckey", "dec-enckey=33\n"), "inbound and outbound keys differ in length"},
        {with("net-conf", "net-conf=yes\n"), "(net-conf): neither true nor false"},
        {with("om-addr", "om-addr=10.77.0.256\n"), "(om-addr): not an IPv4 address"},
        {with("om-addr", "om-addr=10.77.1\n"), "(om-addr): not an IPv4 address"},
        {with("om-addr", "om-addr=224.0.0.1\n"), "(om-addr): not an address a host can own"},
        {with("om-addr-mask", "om-addr-mask=255.0.255.0\n"), "(om-addr-mask): not a netmask"},
        {with("dns-search", "dns-search=corp..example\n"), "(dns-search): not a list of domain names"},
        {with("dns-search", "dns-search=a.example;b\n"), "not a list of domain names"},
        {with("dns-primary", "dns-primary=dns.example\n"), "(dns-primary): not an IPv4 address"},
        {with("dns-optional", "dns-optional=255.255.255.255\n"), "(dns-optional): not a server address"},
        {with("routes", "routes=-net 10.0.0.1 netmask 255.255.255.0\n"),
         "address has bits outside its netmask"},
        {with("routes", "routes=-net 10.0.0.0 netmask 255.0.255.0\n"), "bad netmask"},
        {with("routes", "routes=-net 10.0.0.0\n"), "a network without \" netmask \""},
        {with("routes", "routes=-host 10.0.0.1:\n"), "route '': neither -host nor -net"},
        {with("routes", "routes=-host 10.0.0.999\n"), "route '-host 10.0.0.999': bad host address"},
        {with("routes", "routes=10.0.0.0/8\n"), "neither -host nor -net"},
        {kKeys + "net-conf=false\nom-addr=10.77.0.1\n", "line 14 (om-addr): net-conf is not true"},
        {kKeys + "net-conf=true\nom-addr=10.77.0.1\n", "net-conf=true without om-addr and om-addr-mask"},
        {kKeys.substr(kKeys.find('\n') + 1) + "net-conf=false\n", "missing line 'lifetime='"},
        {with("dns-search", std::string("dns-search=x\0y\n", 15)), "line 16: control character"},
        {with("peer", "peer=0x01\r\n"), "line 2: control character"},
    };
    // Each expected error is a piece searched for in the full message, so a case names only the
    // part it checks, such as the line number or the value.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TunnelConfig out;
        // No case sets peer to 7, so any copy of a refused text into out would show as a changed
        // peer.
        out.peer = 7;
        std::string error;
        EXPECT_FALSE(parseConfig(c.text, &out, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(out.peer, 7u) << "nothing is taken from a refused text";
    }
}

// The header is exactly "0x", eight hex digits in either case and one line feed, eleven bytes in
// all, and the length must lie in 1 to 65535: 0x0000012c reads as 300, while 0x00010000 and
// 0x00000000 are refused.
TEST(TunnelConfig, ReadsTheLengthHeader) {
    const struct {
        std::string header;
        bool ok;
        size_t length;
    } cases[] = {
        {"0x0000012c\n", true, 300}, {"0x0000FFFF\n", true, 65535}, {"0x00010000\n", false, 0},
        {"0x00000000\n", false, 0},  {"0x0000012c ", false, 0},     {"0X0000012c\n", false, 0},
        {"0x00 0012c\n", false, 0},  {"0x000012c\n", false, 0},     {"0x0000012c\n\n", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        size_t length = 0;
        std::string error;
        EXPECT_EQ(parseHeader(c.header, &length, &error), c.ok) << error;
        // On a refusal the length is left unchecked; only accepted headers must give their value.
        if (c.ok) {
            EXPECT_EQ(length, c.length);
        }
    }
}

} // namespace

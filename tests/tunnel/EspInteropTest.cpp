// Interoperability with a standard ESP peer that nobody here wrote: scapy's
// IPsec ESP opens what our codec seals, and our codec opens what scapy seals,
// for every algorithm pair, with fresh random keys, IVs and packet sizes.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "tunnel/esp/Association.h"

using namespace sentrel::esp;

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kPeer = SENTREL_SOURCE_DIR "/tests/tunnel/fixtures/scapy-esp-peer";

// An empty byte string becomes "-", so the field still takes its space-separated place on the
// peer's line.
std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// Unlike the codec test's unhex, "-" gives no special result here. An empty packet from the peer
// is caught later by checking for emptiness.
Bytes unhex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes random(size_t n) {
    Bytes b(n);
    // Skipped for n = 0, when a suite takes no authentication key.
    if (n) RAND_bytes(b.data(), int(n));
    return b;
}

// An ICMP echo request of total bytes from 10.50.0.7 to 10.200.0.2 (checksums
// right, so that scapy takes it whole).
Bytes ping(size_t total, uint16_t seq) {
    Bytes p(total, 0);
    // An IPv4 header with header length 5, id 1, TTL 64 and protocol 1 (ICMP). The checksum bytes
    // at 10 and 11 stay zero until sum fills them.
    const uint8_t header[20] = {
        0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 64, 1, 0, 0, 10, 50, 0, 7, 10, 200, 0, 2};
    std::copy(std::begin(header), std::end(header), p.begin());
    // The Internet checksum: big-endian 16-bit words over [from, to), an odd last byte padded with
    // zero, carries folded back in, and the complement stored at `at`. Each field is still zero
    // while its own sum runs.
    auto sum = [&](size_t from, size_t to, size_t at) {
        uint32_t s = 0;
        for (size_t i = from; i < to; i += 2)
            s += uint32_t(p[i]) << 8 | (i + 1 < to ? p[i + 1] : 0);
        while (s >> 16)
            s = (s & 0xffff) + (s >> 16);
        p[at] = uint8_t(~s >> 8), p[at + 1] = uint8_t(~s);
    };
    // ICMP type 8, an echo request. The sequence number sits at bytes 26 and 27, and the payload
    // varies with seq so packets differ.
    p[20] = 8;
    p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
    for (size_t i = 28; i < total; ++i)
        p[i] = uint8_t(i * 13 + seq);
    sum(0, 20, 10);
    // The ICMP checksum covers everything after the IP header and is stored at offset 22.
    sum(20, total, 22);
    return p;
}

struct Pair {
    const char *crypt, *auth;
};
const Pair kPairs[] = {{"AES-128", "SHA1"},   {"AES-256", "SHA1"},     {"AES-128", "SHA256"},
                       {"AES-256", "SHA256"}, {"AES-GCM-128", "SHA1"}, {"AES-GCM-256", "SHA1"}};

// Runs the peer over the lines; one answer per line.
std::vector<std::string> askPeer(const std::string &mode, const std::string &lines) {
    // The lines go to a temporary file that becomes the peer's stdin. stderr is merged into the
    // output so a failure shows in the message. A non-zero exit fails the test, and the answers
    // are still returned.
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("in"), lines);
    std::string out;
    EXPECT_EQ(testsupport::runCommand("'" + kPeer + "' " + mode + " < '" + dir.file("in") + "' 2>&1", &out),
              0)
        << out;
    std::vector<std::string> answers;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        answers.push_back(line);
    return answers;
}

class EspInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped, not failed, where the scapy IPsec module cannot be imported.
        if (testsupport::runCommand("/usr/bin/python3 -c 'import scapy.layers.ipsec' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-scapy is not installed (scripts/bootstrap installs it)";
    }
};

TEST_F(EspInterop, ScapyOpensWhatWeSealAndWeOpenWhatScapySeals) {
    struct Case {
        Pair pair;
        EspSuite suite;
        Bytes enc, auth;
        uint32_t spi;
        std::vector<Bytes> inner;
    };
    std::vector<Case> cases;
    std::string toScapy, fromScapy;
    // One counter across all pairs gives every ping its own sequence number.
    uint16_t seq = 0;
    for (const Pair &pair : kPairs) {
        Case c{pair, {}, {}, {}, 0, {}};
        std::string why;
        ASSERT_TRUE(suiteFromNames(pair.crypt, pair.auth, &c.suite, &why)) << why;
        c.enc = random(c.suite.encKeyBytes());
        c.auth = random(c.suite.authKeyBytes());
        // A different SPI for each pair.
        c.spi = 0x10000 + uint32_t(cases.size());
        const std::string keys = " " + hex(c.enc) + " " + hex(c.auth);
        auto out = Association::create(Direction::Outbound, c.suite, c.spi, c.enc.data(), c.enc.size(),
                                       c.auth.data(), c.auth.size(), &why);
        ASSERT_TRUE(out) << why;
        // Sizes 28 to 31 cover every remainder modulo 4, so each padding length is used. innerMtu
        // is the largest packet sealed.
        for (size_t total : {size_t(28), size_t(29), size_t(30), size_t(31), size_t(100), size_t(1000),
                             c.suite.innerMtu()}) {
            c.inner.push_back(ping(total, ++seq));
            Bytes buf(kHeadroom + total + kTailroom);
            std::copy(c.inner.back().begin(), c.inner.back().end(), buf.begin() + kHeadroom);
            uint8_t *esp = nullptr;
            size_t len = 0;
            ASSERT_EQ(out->seal(buf.data(), total, &esp, &len), SealResult::Ok);
            char spiHex[16];
            snprintf(spiHex, sizeof spiHex, "%x", c.spi);
            const std::string head = std::string(pair.crypt) + " " + pair.auth + " " + spiHex + keys;
            toScapy += head + " " + hex(Bytes(esp, esp + len)) + "\n";
            // The number is the packet's place in its pair, 1 to 7. It matches the sequence
            // numbers our outbound side used, so our inbound side opens scapy's packets in rising
            // order without a replay.
            fromScapy += head + " " + std::to_string(c.inner.size()) + " " + hex(c.inner.back()) + "\n";
        }
        cases.push_back(std::move(c));
    }

    // Both peer runs finish before any check. Answers are matched to packets by line order alone.
    const auto opened = askPeer("open", toScapy);
    const auto sealed = askPeer("seal", fromScapy);
    // One line counter across all pairs, because both answer lists cover every pair in the order
    // the input was written.
    size_t line = 0;
    for (Case &c : cases) {
        std::string why;
        auto in = Association::create(Direction::Inbound, c.suite, c.spi, c.enc.data(), c.enc.size(),
                                      c.auth.data(), c.auth.size(), &why);
        ASSERT_TRUE(in) << why;
        for (const Bytes &inner : c.inner) {
            SCOPED_TRACE(std::string(c.pair.crypt) + "/" + c.pair.auth + " " + std::to_string(inner.size()) +
                         " bytes");
            ASSERT_LT(line, opened.size());
            ASSERT_LT(line, sealed.size());
            EXPECT_EQ(opened[line], hex(inner)) << "scapy opened ours";
            Bytes packet = unhex(sealed[line]);
            ASSERT_FALSE(packet.empty()) << sealed[line];
            uint8_t *at = nullptr;
            size_t len = 0;
            // Open must succeed on each of scapy's packets, and the test stops at the first one
            // that does not.
            ASSERT_EQ(in->open(packet.data(), packet.size(), &at, &len), Verdict::Ok) << "we open scapy's";
            EXPECT_EQ(Bytes(at, at + len), inner);
            ++line;
        }
    }
}

} // namespace

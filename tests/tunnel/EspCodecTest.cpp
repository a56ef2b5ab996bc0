// The ESP codec: known answers made by an independent implementation for every
// algorithm pair, each way an inbound packet is refused, sequence numbers that
// never wrap, the names and key lengths taken and refused, and the MTU left.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/esp/Association.h"
#include "tunnel/esp/InnerPacket.h"

using namespace sentrel::esp;

namespace {

using Bytes = std::vector<uint8_t>;

// "-" marks an empty field in the fixture. An odd trailing digit is ignored, and std::stoul throws
// on text that is not hex.
Bytes unhex(const std::string &hex) {
    Bytes out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

EspSuite suiteOf(const std::string &crypt, const std::string &auth) {
    EspSuite suite;
    std::string why;
    EXPECT_TRUE(suiteFromNames(crypt, auth, &suite, &why)) << why;
    return suite;
}

// The encryption and authentication keys go in as pointer and length. A refusal fails the test and
// returns the empty pointer.
std::unique_ptr<Association> make(Direction d, const EspSuite &suite, uint32_t spi, const Bytes &enc,
                                  const Bytes &auth) {
    std::string why;
    auto sa = Association::create(d, suite, spi, enc.data(), enc.size(), auth.data(), auth.size(), &why);
    EXPECT_TRUE(sa) << why;
    return sa;
}

// A packet buffer with the inner packet where the codec wants it.
struct Buffer {
    // Seal works in place inside this buffer. It needs kHeadroom free bytes before the inner
    // packet and kTailroom after it, and callers pass the buffer's start together with the inner
    // packet's length.
    explicit Buffer(const Bytes &inner) : bytes(kHeadroom + inner.size() + kTailroom) {
        std::copy(inner.begin(), inner.end(), bytes.begin() + kHeadroom);
    }
    Bytes bytes;
};

// esp points into buf, which dies on return, so the sealed bytes are copied out first.
Bytes sealed(Association &sa, const Bytes &inner) {
    Buffer buf(inner);
    uint8_t *esp = nullptr;
    size_t len = 0;
    EXPECT_EQ(sa.seal(buf.bytes.data(), inner.size(), &esp, &len), SealResult::Ok);
    return Bytes(esp, esp + len);
}

// The packet is taken by value, so whatever open does to the bytes leaves the caller's copy usable
// for a later open. The inner packet is copied only on Ok, while the bytes still exist.
Verdict opened(Association &sa, Bytes packet, Bytes *inner = nullptr) {
    uint8_t *at = nullptr;
    size_t len = 0;
    const Verdict v = sa.open(packet.data(), packet.size(), &at, &len);
    if (v == Verdict::Ok && inner) inner->assign(at, at + len);
    return v;
}

// One fixture line: the algorithm names, the SPI, the sequence number, both keys, the IV, the
// inner packet and the ESP packet it must seal to.
struct Vector {
    std::string crypt, auth;
    uint32_t spi = 0, seq = 0;
    Bytes encKey, authKey, iv, inner, esp;
};

// Fixture lines hold nine whitespace-separated fields, with the SPI and sequence number in hex.
// Blank lines and lines starting with '#' are skipped.
std::vector<Vector> vectors() {
    std::ifstream in(SENTREL_SOURCE_DIR "/tests/tunnel/fixtures/esp_vectors.txt");
    std::vector<Vector> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Vector v;
        std::string spi, seq, enc, auth, iv, inner, esp;
        fields >> v.crypt >> v.auth >> spi >> seq >> enc >> auth >> iv >> inner >> esp;
        v.spi = uint32_t(std::stoul(spi, nullptr, 16));
        v.seq = uint32_t(std::stoul(seq, nullptr, 16));
        v.encKey = unhex(enc);
        v.authKey = unhex(auth);
        v.iv = unhex(iv);
        v.inner = unhex(inner);
        v.esp = unhex(esp);
        out.push_back(v);
    }
    return out;
}

TEST(EspCodec, SealsAndOpensTheKnownAnswersOfEveryAlgorithmPair) {
    const auto table = vectors();
    // Fails fast if the fixture is missing or changed, instead of passing with no vectors checked.
    ASSERT_EQ(table.size(), 18u);
    for (const Vector &v : table) {
        SCOPED_TRACE(v.crypt + "/" + v.auth + " seq " + std::to_string(v.seq));
        const EspSuite suite = suiteOf(v.crypt, v.auth);
        auto out = make(Direction::Outbound, suite, v.spi, v.encKey, v.authKey);
        // The sequence number and the fixed IV given to sealWithIv make the output deterministic,
        // so it can be compared byte for byte.
        out->setNextSequence(v.seq);
        Buffer buf(v.inner);
        uint8_t *esp = nullptr;
        size_t len = 0;
        ASSERT_EQ(out->sealWithIv(buf.bytes.data(), v.inner.size(), v.iv.data(), &esp, &len), SealResult::Ok);
        EXPECT_EQ(Bytes(esp, esp + len), v.esp);

        auto in = make(Direction::Inbound, suite, v.spi, v.encKey, v.authKey);
        Bytes inner;
        ASSERT_EQ(opened(*in, v.esp, &inner), Verdict::Ok);
        EXPECT_EQ(inner, v.inner);
        // A second open of the same packet is a replay, because the first open advanced the
        // inbound window.
        EXPECT_EQ(opened(*in, v.esp), Verdict::Replay);
    }
}

// The last known answer of a pair with one byte changed or cut.
TEST(EspCodec, RefusesTamperedTruncatedAndReplayedPacketsBeforeDecrypting) {
    for (const Vector &v : vectors()) {
        // Only the large vectors are used, so that the byte offsets below fall inside the
        // ciphertext.
        if (v.inner.size() < 1000) continue;
        SCOPED_TRACE(v.crypt + "/" + v.auth);
        const EspSuite suite = suiteOf(v.crypt, v.auth);
        const struct {
            const char *what;
            // SIZE_MAX means no byte is flipped.
            size_t at; // byte flipped
            size_t cut;
            Verdict expected;
        } cases[] = {
            {"sequence number", 7, 0, Verdict::BadIcv},
            {"IV", 9, 0, Verdict::BadIcv},
            {"ciphertext", 40, 0, Verdict::BadIcv},
            {"ICV", v.esp.size() - 1, 0, Verdict::BadIcv},
            {"one byte short", SIZE_MAX, 1, Verdict::BadLength},
            {"a block short", SIZE_MAX, 16, Verdict::BadIcv},
            {"header alone", SIZE_MAX, v.esp.size() - 8, Verdict::Runt},
        };
        // A fresh inbound association per case, so each case starts from an empty replay window.
        for (const auto &c : cases) {
            auto in = make(Direction::Inbound, suite, v.spi, v.encKey, v.authKey);
            Bytes packet = v.esp;
            // Byte 7 is the last byte of the sequence number, which occupies bytes 4 to 7. Byte 9
            // lies in the IV, which starts at byte 8. The ICV covers both, so flipping either
            // gives BadIcv.
            if (c.at != SIZE_MAX) packet[c.at] ^= 0x01;
            packet.resize(packet.size() - c.cut);
            EXPECT_EQ(opened(*in, packet), c.expected) << c.what;
            // The window's highest number stays 0, so a packet that fails verification cannot move
            // it.
            EXPECT_EQ(in->window().highest(), 0u) << c.what << ": the window moved for a packet not verified";
            // The genuine packet still opens after the bad one, so a refused packet uses up no
            // sequence number.
            EXPECT_EQ(opened(*in, v.esp), Verdict::Ok) << c.what << ": the genuine packet after it";
        }
    }
}

// A GCM packet with a chosen plaintext trailer, sealed with EVP directly.
Bytes gcmPacket(const Bytes &key, uint32_t spi, uint32_t seq, const Bytes &plaintext) {
    // The 8-byte ESP header: SPI then sequence number, big-endian. GCM authenticates it as
    // additional data.
    Bytes p = {uint8_t(spi >> 24), uint8_t(spi >> 16), uint8_t(spi >> 8), uint8_t(spi),
               uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
    // The nonce is the key's last 4 bytes (the salt) followed by the 8-byte IV, 12 bytes in all,
    // the AES-GCM ESP layout. EVP_aes_128_gcm reads only the first 16 key bytes.
    Bytes nonce(key.end() - 4, key.end());
    nonce.insert(nonce.end(), iv.begin(), iv.end());
    p.insert(p.end(), iv.begin(), iv.end());
    Bytes ct(plaintext.size()), tag(16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    // A null output pointer makes this update additional data: the header only.
    EVP_EncryptUpdate(ctx, nullptr, &n, p.data(), 8);
    EVP_EncryptUpdate(ctx, ct.data(), &n, plaintext.data(), int(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, ct.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    p.insert(p.end(), ct.begin(), ct.end());
    p.insert(p.end(), tag.begin(), tag.end());
    return p;
}

TEST(EspCodec, ChecksPaddingAndNextHeaderOncePacketsAreGenuine) {
    // 20 bytes make a 16-byte AES-128 key plus the 4-byte salt.
    const Bytes key(20, 0x42);
    const EspSuite suite = suiteOf("AES-GCM-128", "");
    const struct {
        const char *what;
        Bytes trailer;
        Verdict expected;
    } cases[] = {
        {"no padding", {0, 4}, Verdict::Ok},
        {"padding 1 2", {1, 2, 2, 4}, Verdict::Ok},
        {"padding out of order", {2, 1, 2, 4}, Verdict::BadPadding},
        {"pad length past the payload", {0xff, 4}, Verdict::BadPadding},
        {"IPv6 inside", {0, 41}, Verdict::NotIpv4},
        {"dummy packet", {0, 59}, Verdict::Dummy},
    };
    uint32_t seq = 0;
    for (const auto &c : cases) {
        // An inner packet that makes payload and trailer a multiple of 4 bytes.
        Bytes ipv4(24 - c.trailer.size() % 4, 0);
        ipv4[0] = 0x45;
        Bytes plaintext = ipv4;
        plaintext.insert(plaintext.end(), c.trailer.begin(), c.trailer.end());
        // Next header 4 is IPv4, 41 IPv6, and 59 "no next header", which marks a dummy packet.
        // Padding must run 1, 2, 3 and so on, and the pad length must fit inside the payload.
        auto in = make(Direction::Inbound, suite, 0x1000, key, {});
        Bytes inner;
        // Each case seals with a new sequence number, counting from 1.
        EXPECT_EQ(opened(*in, gcmPacket(key, 0x1000, ++seq, plaintext), &inner), c.expected) << c.what;
        if (c.expected == Verdict::Ok) {
            EXPECT_EQ(inner, ipv4) << c.what;
        }
    }
}

TEST(EspCodec, SequenceNumbersStopBeforeTheyWouldWrap) {
    const EspSuite suite = suiteOf("aes-256", "sha256");
    const Bytes enc(32, 1), auth(32, 2), inner(40, 0x45);
    auto out = make(Direction::Outbound, suite, 0x2000, enc, auth);
    auto in = make(Direction::Inbound, suite, 0x2000, enc, auth);
    // The first sealed packet carries sequence number 1.
    EXPECT_EQ(opened(*in, sealed(*out, inner)), Verdict::Ok) << "the first packet carries 1";
    out->setNextSequence(0xFFFFFFFFu);
    // 0xFFFFFFFF is sealed once, and the inbound side takes the jump from 1.
    EXPECT_EQ(opened(*in, sealed(*out, inner)), Verdict::Ok);
    Buffer buf(inner);
    uint8_t *esp = nullptr;
    size_t len = 0;
    // The next number would wrap to 0, so sealing stops, and it stays stopped on the call after.
    EXPECT_EQ(out->seal(buf.bytes.data(), inner.size(), &esp, &len), SealResult::Exhausted);
    EXPECT_EQ(out->seal(buf.bytes.data(), inner.size(), &esp, &len), SealResult::Exhausted);
}

TEST(EspCodec, CbcIvsAreFreshAndAnInboundAssociationSealsNothing) {
    const EspSuite suite = suiteOf("AES-128", "SHA1");
    const Bytes enc(16, 1), auth(20, 2), inner(60, 0x45);
    auto out = make(Direction::Outbound, suite, 0x3000, enc, auth);
    const Bytes a = sealed(*out, inner), b = sealed(*out, inner);
    // Bytes 8 to 23 are the 16-byte CBC IV after the header. Two seals of the same packet must
    // draw different IVs.
    EXPECT_NE(Bytes(a.begin() + 8, a.begin() + 24), Bytes(b.begin() + 8, b.begin() + 24));
    auto in = make(Direction::Inbound, suite, 0x3000, enc, auth);
    Buffer buf(inner);
    uint8_t *esp = nullptr;
    size_t len = 0;
    // An inbound association refuses to seal. An outbound one given a packet to open answers Runt.
    EXPECT_EQ(in->seal(buf.bytes.data(), inner.size(), &esp, &len), SealResult::Failed);
    EXPECT_EQ(opened(*out, a), Verdict::Runt);
}

TEST(EspSuite, TakesTheFourCiphersAndRefusesAnyOtherNameOrKeyLength) {
    const struct {
        const char *crypt, *auth;
        size_t encKey, authKey;
        const char *error; // empty: taken
    } cases[] = {
        {"AES-128", "SHA1", 16, 20, ""},
        {"aes-256", "Sha256", 32, 32, ""},
        {"AES-GCM-128", "SHA1", 20, 20, ""},
        {"AES-GCM-256", "MD5", 36, 0, ""},
        {"3DES", "SHA1", 24, 20, "crypt-alg '3DES' is not supported"},
        {"AES-192", "SHA1", 24, 20, "crypt-alg 'AES-192' is not supported"},
        {"AES-128", "MD5", 16, 16, "auth-alg 'MD5' is not supported with AES-128"},
        {"AES-128", "", 16, 0, "auth-alg '' is not supported"},
        {"AES-256", "SHA1", 16, 20, "an encryption key of 16 bytes does not fit AES-256/SHA1 (it takes 32)"},
        {"AES-GCM-256", "", 32, 0, "an encryption key of 32 bytes does not fit AES-GCM-256 (it takes 36)"},
        {"AES-128", "SHA256", 16, 20,
         "an authentication key of 20 bytes does not fit AES-128/SHA256 (it takes 32)"},
    };
    for (const auto &c : cases) {
        EspSuite suite;
        std::string why;
        const bool taken = suiteFromNames(c.crypt, c.auth, &suite, &why) &&
                           checkKeyLengths(suite, c.encKey, c.authKey, &why);
        // An empty error string means the pair and lengths must be taken. Otherwise the error must
        // appear somewhere in why.
        EXPECT_EQ(taken, *c.error == '\0') << c.crypt << " " << c.auth << ": " << why;
        if (!taken) {
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
        }
    }
}

TEST(EspSuite, TheInnerMtuLeavesRoomForTheWholeOverheadOnA1500BytePath) {
    // 28 is the outer IPv4 (20) and UDP (8) headers. GCM leaves 16 more bytes for the inner packet
    // than CBC does.
    for (const auto &[crypt, auth, mtu] : {std::tuple{"AES-128", "SHA1", 1422},
                                           {"AES-256", "SHA256", 1422},
                                           {"AES-GCM-128", "", 1438},
                                           {"AES-GCM-256", "", 1438}}) {
        const EspSuite suite = suiteOf(crypt, auth);
        EXPECT_EQ(suite.innerMtu(), size_t(mtu)) << crypt;
        // The largest inner packet sealed, with UDP and IPv4 around it, is 1500 bytes at most.
        auto out = make(Direction::Outbound, suite, 1, Bytes(suite.encKeyBytes(), 1),
                        Bytes(suite.authKeyBytes(), 2));
        EXPECT_LE(sealed(*out, Bytes(suite.innerMtu(), 0x45)).size() + 28, 1500u) << crypt;
        // One byte past innerMtu must overflow 1500, so innerMtu is the largest inner packet that
        // fits, not just a size that fits.
        EXPECT_GT(sealed(*out, Bytes(suite.innerMtu() + 1, 0x45)).size() + 28, 1500u) << crypt;
    }
}

// Fills in only version and header length, total length and source address. Extra zero bytes
// follow the total, standing in for padding.
Bytes ipv4Packet(const std::string &source, size_t total, size_t extra = 0) {
    Bytes p(total + extra, 0);
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    unsigned a, b, c, d;
    sscanf(source.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    p[12] = uint8_t(a), p[13] = uint8_t(b), p[14] = uint8_t(c), p[15] = uint8_t(d);
    return p;
}

TEST(InnerPacket, TakesWholeIpv4PacketsFromPlausibleSourcesOnly) {
    const uint32_t own = 0x0AC80002; // 10.200.0.2
    const struct {
        const char *what;
        Bytes packet;
        uint32_t required;
        InnerCheck expected;
        size_t length; // after the check
    } cases[] = {
        {"a server", ipv4Packet("10.50.0.7", 40), 0, InnerCheck::Ok, 40},
        {"flow padding cut", ipv4Packet("10.50.0.7", 40, 12), 0, InnerCheck::Ok, 40},
        {"total past the payload", ipv4Packet("10.50.0.7", 40, 0), 0, InnerCheck::Ok, 40},
        {"our own address", ipv4Packet("10.200.0.2", 40), 0, InnerCheck::BadSource, 0},
        {"multicast", ipv4Packet("224.0.0.1", 40), 0, InnerCheck::BadSource, 0},
        {"broadcast", ipv4Packet("255.255.255.255", 40), 0, InnerCheck::BadSource, 0},
        {"loopback", ipv4Packet("127.0.0.1", 40), 0, InnerCheck::BadSource, 0},
        {"unspecified", ipv4Packet("0.0.0.0", 40), 0, InnerCheck::BadSource, 0},
        {"not the client's address", ipv4Packet("10.200.0.3", 40), own, InnerCheck::BadSource, 0},
        {"the client's address", ipv4Packet("10.200.0.2", 40), own, InnerCheck::Ok, 40},
        {"short", Bytes(19, 0x45), 0, InnerCheck::Malformed, 0},
    };
    for (const auto &c : cases) {
        size_t len = c.packet.size();
        // With a required address, self is 0, so only the required-source check applies. Without
        // one, our own address is refused as a source.
        const uint32_t self = c.required ? 0 : own;
        EXPECT_EQ(checkInner(c.packet.data(), &len, self, c.required), c.expected) << c.what;
        if (c.expected == InnerCheck::Ok) {
            // On Ok, len is cut to the packet's total length: 52 bytes with flow padding become
            // 40.
            EXPECT_EQ(len, c.length) << c.what;
        }
    }
    Bytes truncated = ipv4Packet("10.50.0.7", 40);
    // A length of 30 is less than the total of 40 the packet claims, so it is refused.
    size_t len = 30;
    EXPECT_EQ(checkInner(truncated.data(), &len, own), InnerCheck::Malformed);
    Bytes v6 = ipv4Packet("10.50.0.7", 40);
    // Version 6 in the first nibble is refused even with a full 40 bytes.
    v6[0] = 0x60;
    len = 40;
    EXPECT_EQ(checkInner(v6.data(), &len, own), InnerCheck::Malformed);
}

} // namespace

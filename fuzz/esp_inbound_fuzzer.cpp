// Feeds arbitrary datagrams to the ESP-in-UDP inbound path with fixed
// associations, as the tunnel helper's socket would receive them. The first
// byte picks how the rest is used: as the datagram itself (CBC or GCM keys), or
// as a plaintext (inner packet, padding, trailer) that is sealed genuinely with
// GCM first, so that the checks after the ICV are reached too. Whatever the
// bytes, a delivered inner packet lies inside the datagram and is a whole IPv4
// packet of its stated length from a plausible source.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/esp/Inbound.h"

using namespace sentrel::esp;

namespace {

void check(bool ok) {
    if (!ok) abort();
}

const uint8_t kCbcKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kAuthKey[20] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
                              0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3};
const uint8_t kGcmKey[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 0xde, 0xad, 0xbe, 0xef};
constexpr uint32_t kCbcSpi = 0x1001, kGcmSpi = 0x2002;
constexpr uint32_t kOwn = 0x0AC80002; // 10.200.0.2

AssociationSet makeSet(const EspSuite &suite, uint32_t spi, const uint8_t *enc, size_t encLen) {
    AssociationSet set;
    std::string why;
    auto in =
        Association::create(Direction::Inbound, suite, spi, enc, encLen, kAuthKey, sizeof kAuthKey, &why);
    check(in != nullptr);
    set.install(nullptr, std::move(in), AssociationSet::Clock::time_point{});
    return set;
}

// The datagram for a plaintext, sealed with the GCM association's keys.
std::vector<uint8_t> gcmSealed(const uint8_t *plain, size_t len, uint32_t seq) {
    std::vector<uint8_t> p = {uint8_t(kGcmSpi >> 24),
                              uint8_t(kGcmSpi >> 16),
                              uint8_t(kGcmSpi >> 8),
                              uint8_t(kGcmSpi),
                              uint8_t(seq >> 24),
                              uint8_t(seq >> 16),
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              1};
    uint8_t nonce[12] = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 1};
    p.resize(16 + len + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    check(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kGcmKey, nonce) == 1);
    check(EVP_EncryptUpdate(ctx, nullptr, &n, p.data(), 8) == 1);
    if (len) check(EVP_EncryptUpdate(ctx, p.data() + 16, &n, plain, int(len)) == 1);
    check(EVP_EncryptFinal_ex(ctx, p.data() + 16 + len, &n) == 1);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p.data() + 16 + len) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    static EspSuite cbc{Cipher::AesCbc256, Integrity::HmacSha1_96};
    static EspSuite gcm{Cipher::AesGcm128, Integrity::None};
    AssociationSet sets[2] = {makeSet(cbc, kCbcSpi, kCbcKey, sizeof kCbcKey),
                              makeSet(gcm, kGcmSpi, kGcmKey, sizeof kGcmKey)};
    const uint8_t mode = data[0] % 3;
    std::vector<uint8_t> datagram;
    if (mode == 2) {
        datagram = gcmSealed(data + 1, size - 1, 7);
    } else {
        datagram.assign(data + 1, data + size);
    }
    AssociationSet &set = sets[mode == 0 ? 0 : 1];
    DatapathCounters counters;
    Delivery d;
    // Twice: the second time the same datagram is a replay if it was taken.
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> copy = datagram;
        const bool delivered =
            receiveDatagram(set, copy.data(), copy.size(), AssociationSet::Clock::time_point{},
                            InboundPolicy{kOwn, 0}, counters, &d);
        if (!delivered) continue;
        check(round == 0);
        check(d.inner >= copy.data() && d.inner + d.length <= copy.data() + copy.size());
        check(d.length >= 20 && (d.inner[0] >> 4) == 4);
        check((size_t(d.inner[2]) << 8 | d.inner[3]) == d.length);
        check(sourceOf(d.inner) != kOwn);
    }
    check(counters.packetsIn <= 1);
    return 0;
}

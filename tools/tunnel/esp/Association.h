// One ESP security association in one direction (RFC 4303 tunnel mode, inner
// IPv4, 32-bit sequence numbers), the packet codec of the datapath. The cipher
// and MAC contexts are keyed once when the association is made; sealing and
// opening a packet work in the caller's buffer and allocate nothing. Key
// schedules are wiped by OpenSSL when the contexts are freed, the GCM salt here.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/esp/EspSuite.h"
#include "tunnel/esp/ReplayWindow.h"

namespace sentrel::esp {

// Room a packet buffer keeps around an inner packet for the codec to seal it in place.
constexpr size_t kHeadroom = 8 + 16;      // SPI, sequence number, the largest IV
constexpr size_t kTailroom = 15 + 2 + 16; // the largest padding, trailer, the largest ICV
constexpr uint8_t kNextHeaderIpv4 = 4;    // tunnel mode, IPv4 inside
constexpr uint8_t kNextHeaderNone = 59;   // a dummy packet (RFC 4303 2.6)

enum class Direction { Outbound, Inbound };

// Why an inbound packet was not taken (Ok when it was).
enum class Verdict {
    Ok,
    Dummy,      // next header 59: dropped silently, as RFC 4303 asks
    Runt,       // shorter than the smallest packet of the suite
    BadLength,  // ciphertext not a whole number of blocks
    Replay,     // seen before, or left of the window
    BadIcv,     // the integrity check failed
    BadPadding, // pad length past the payload, or padding not 1, 2, 3, ...
    NotIpv4,    // a next header other than IPv4
};

enum class SealResult {
    Ok,
    Exhausted, // the sequence numbers are used up: a rekey is needed
    Failed,
};

class Association {
public:
    // Keys as the ESP peer uses them (GCM: key then 4-byte salt). None with the
    // reason in *why when the suite does not take them.
    static std::unique_ptr<Association> create(Direction direction, const EspSuite &suite, uint32_t spi,
                                               const uint8_t *encKey, size_t encKeyBytes,
                                               const uint8_t *authKey, size_t authKeyBytes, std::string *why);
    ~Association();
    Association(const Association &) = delete;
    Association &operator=(const Association &) = delete;

    uint32_t spi() const { return spi_; }
    const EspSuite &suite() const { return suite_; }

    // Outbound. The inner packet lies at buf + kHeadroom, innerLen bytes, and buf
    // has kTailroom bytes more after it. On Ok *esp and *espLen give the ESP
    // packet within buf, SPI first. The IV is fresh per packet: random for CBC,
    // the sequence number for GCM (unique per key, as RFC 4106 allows).
    SealResult seal(uint8_t *buf, size_t innerLen, uint8_t **esp, size_t *espLen);
    // The same with a given IV (suite().ivBytes() bytes): for known-answer tests.
    SealResult sealWithIv(uint8_t *buf, size_t innerLen, const uint8_t *iv, uint8_t **esp, size_t *espLen);
    // Sequence numbers never wrap: after 2^32 - 1 the association seals nothing.
    uint64_t nextSequence() const { return next_; }
    void setNextSequence(uint64_t next) { next_ = next; }

    // Inbound. esp is a whole ESP packet (SPI first) of len bytes, decrypted in
    // place; on Ok the inner packet is *inner, *innerLen bytes, within esp.
    Verdict open(uint8_t *esp, size_t len, uint8_t **inner, size_t *innerLen);
    const ReplayWindow &window() const { return window_; }

private:
    Association(Direction direction, const EspSuite &suite, uint32_t spi);
    bool key(const uint8_t *encKey, const uint8_t *authKey, size_t authKeyBytes, std::string *why);
    bool icv(const uint8_t *data, size_t len, uint8_t *out);
    const uint8_t *nextIv();

    Direction direction_;
    EspSuite suite_;
    uint32_t spi_;
    EVP_CIPHER_CTX *cipher_ = nullptr;
    EVP_MAC_CTX *mac_ = nullptr;
    uint8_t salt_[4] = {};
    uint64_t next_ = 1;
    ReplayWindow window_;
    // Random CBC IVs are drawn in bulk.
    uint8_t ivPool_[16 * 64] = {};
    size_t ivUsed_ = sizeof ivPool_;
};

} // namespace sentrel::esp

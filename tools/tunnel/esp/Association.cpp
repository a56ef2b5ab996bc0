/*
 * Protects and checks ESP packets for one security association in one direction. create() checks
 * the key lengths, and key() builds the OpenSSL state once: a cipher context with key and
 * direction, plus an HMAC context or, for GCM, a four-byte nonce salt. seal() picks the IV, a
 * counter for GCM or random bytes for CBC. sealWithIv() then pads, encrypts and authenticates
 * inside the caller's buffer and advances the sequence counter. open() checks length, replay
 * window, ICV and padding in that order, and decrypts in place.
 */
#include "tunnel/esp/Association.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace sentrel::esp {
namespace {

// The ESP header is the SPI and the sequence number, four bytes each, big-endian as put32 writes
// them.
constexpr size_t kEspHeader = 8;

void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

const EVP_CIPHER *cipherOf(Cipher c) {
    switch (c) {
    case Cipher::AesCbc128:
        return EVP_aes_128_cbc();
    case Cipher::AesCbc256:
        return EVP_aes_256_cbc();
    case Cipher::AesGcm128:
        return EVP_aes_128_gcm();
    case Cipher::AesGcm256:
        return EVP_aes_256_gcm();
    }
    return nullptr;
}

// The HMAC implementation, fetched once for every association.
EVP_MAC *hmac() {
    // The HMAC is fetched on first use and kept for the process. A failed fetch stays null, and
    // every later HMAC key() then fails.
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
}

} // namespace

Association::Association(Direction direction, const EspSuite &suite, uint32_t spi)
    : direction_(direction), suite_(suite), spi_(spi) {}

Association::~Association() {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_cleanse(salt_, sizeof salt_);
    OPENSSL_cleanse(ivPool_, sizeof ivPool_);
}

std::unique_ptr<Association> Association::create(Direction direction, const EspSuite &suite, uint32_t spi,
                                                 const uint8_t *encKey, size_t encKeyBytes,
                                                 const uint8_t *authKey, size_t authKeyBytes,
                                                 std::string *why) {
    if (!checkKeyLengths(suite, encKeyBytes, authKeyBytes, why)) return nullptr;
    std::unique_ptr<Association> sa(new Association(direction, suite, spi));
    // When keying fails the association is dropped, and its destructor frees whatever contexts
    // were already set up.
    if (!sa->key(encKey, authKey, authKeyBytes, why)) return nullptr;
    return sa;
}

bool Association::key(const uint8_t *encKey, const uint8_t *authKey, size_t authKeyBytes, std::string *why) {
    const int enc = direction_ == Direction::Outbound ? 1 : 0;
    cipher_ = EVP_CIPHER_CTX_new();
    // Padding is off because sealWithIv adds the ESP padding itself and open checks it; the IV is
    // supplied per packet.
    if (!cipher_ || EVP_CipherInit_ex(cipher_, cipherOf(suite_.cipher), nullptr, encKey, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_, 0) != 1) {
        *why = "the cipher could not be set up";
        return false;
    }
    if (suite_.aead()) {
        // The last four bytes of the encryption key become the salt that begins every GCM nonce.
        memcpy(salt_, encKey + suite_.encKeyBytes() - 4, 4);
        return true;
    }
    char digest[16];
    strcpy(digest, suite_.integrity == Integrity::HmacSha1_96 ? "SHA1" : "SHA256");
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    mac_ = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
    if (!mac_ || EVP_MAC_init(mac_, authKey, authKeyBytes, params) != 1) {
        *why = "the HMAC could not be set up";
        return false;
    }
    return true;
}

// The full HMAC of data into out (at least 32 bytes); the ICV is its first icvBytes().
bool Association::icv(const uint8_t *data, size_t len, uint8_t *out) {
    size_t outLen = 0;
    // Passing no key reinitializes the context with the key set in key(), so each packet starts a
    // fresh HMAC.
    return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_, data, len) == 1 &&
           EVP_MAC_final(mac_, out, &outLen, 32) == 1;
}

const uint8_t *Association::nextIv() {
    // Random bytes are drawn a whole pool at a time and handed out 16 per IV; the pool is refilled
    // once fewer than 16 bytes remain.
    if (ivUsed_ + 16 > sizeof ivPool_) {
        if (RAND_bytes(ivPool_, sizeof ivPool_) != 1) return nullptr;
        ivUsed_ = 0;
    }
    const uint8_t *iv = ivPool_ + ivUsed_;
    ivUsed_ += 16;
    return iv;
}

SealResult Association::seal(uint8_t *buf, size_t innerLen, uint8_t **esp, size_t *espLen) {
    uint8_t counter[8];
    const uint8_t *iv = nullptr;
    if (suite_.aead()) {
        // The GCM IV is the 64-bit send counter in big-endian, so no nonce repeats under this key
        // while the counter grows.
        put32(counter, uint32_t(next_ >> 32));
        put32(counter + 4, uint32_t(next_));
        iv = counter;
    } else {
        iv = nextIv();
        if (!iv) return SealResult::Failed;
    }
    return sealWithIv(buf, innerLen, iv, esp, espLen);
}

SealResult Association::sealWithIv(uint8_t *buf, size_t innerLen, const uint8_t *iv, uint8_t **esp,
                                   size_t *espLen) {
    if (direction_ != Direction::Outbound) return SealResult::Failed;
    // Sealing is refused once the counter passes 2^32 - 1, because only its low 32 bits go on the
    // wire.
    if (next_ > 0xFFFFFFFFu) return SealResult::Exhausted;
    const size_t ivBytes = suite_.ivBytes(), block = suite_.blockBytes();
    uint8_t *payload = buf + kHeadroom;
    // The header and IV are written into the headroom just before the inner packet. The buffer
    // therefore needs kHeadroom bytes in front and room for padding and ICV after innerLen.
    uint8_t *p = payload - ivBytes - kEspHeader;

    // Padding 1, 2, 3, ... up to the block, then pad length and next header.
    const size_t padded = (innerLen + 2 + block - 1) / block * block;
    // For example, with a 16-byte block and innerLen 37, padded = (37 + 2 + 15) / 16 * 16 = 48.
    // That gives padLen 9: pad bytes 1..9, then the byte 9, then the next header.
    const size_t padLen = padded - innerLen - 2;
    for (size_t i = 0; i < padLen; ++i)
        payload[innerLen + i] = uint8_t(i + 1);
    payload[padded - 2] = uint8_t(padLen);
    payload[padded - 1] = kNextHeaderIpv4;

    put32(p, spi_);
    put32(p + 4, uint32_t(next_));
    memcpy(p + kEspHeader, iv, ivBytes);
    int outLen = 0;
    uint8_t *icvAt = payload + padded;
    if (suite_.aead()) {
        uint8_t nonce[12];
        memcpy(nonce, salt_, 4);
        memcpy(nonce + 4, iv, 8);
        // The AAD is SPI and 32-bit sequence number (RFC 4106 5).
        if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_EncryptUpdate(cipher_, nullptr, &outLen, p, kEspHeader) != 1 ||
            EVP_EncryptUpdate(cipher_, payload, &outLen, payload, int(padded)) != 1 ||
            EVP_EncryptFinal_ex(cipher_, payload + outLen, &outLen) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, 16, icvAt) != 1)
            return SealResult::Failed;
    } else {
        uint8_t mac[32];
        // For CBC the payload is encrypted first. The HMAC then covers header, IV and ciphertext
        // and is cut to icvBytes().
        if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_EncryptUpdate(cipher_, payload, &outLen, payload, int(padded)) != 1 ||
            !icv(p, kEspHeader + ivBytes + padded, mac))
            return SealResult::Failed;
        memcpy(icvAt, mac, suite_.icvBytes());
    }
    // The counter moves only after a successful seal, so a failed seal leaves its sequence number
    // for the next one.
    ++next_;
    *esp = p;
    *espLen = kEspHeader + ivBytes + padded + suite_.icvBytes();
    return SealResult::Ok;
}

Verdict Association::open(uint8_t *esp, size_t len, uint8_t **inner, size_t *innerLen) {
    const size_t ivBytes = suite_.ivBytes(), icvBytes = suite_.icvBytes(), block = suite_.blockBytes();
    // The shortest packet accepted is a header, the IV, one block and the ICV.
    if (direction_ != Direction::Inbound || len < kEspHeader + ivBytes + block + icvBytes)
        return Verdict::Runt;
    const size_t ctLen = len - kEspHeader - ivBytes - icvBytes;
    // The ciphertext must fill whole blocks, and the cap keeps the int casts below in range.
    if (ctLen % block != 0 || ctLen > 0x7FFFFFFF) return Verdict::BadLength;
    const uint32_t seq = get32(esp + 4);
    // Duplicates go before the integrity check (RFC 4303 3.4.3): it costs nothing.
    if (!window_.fresh(seq)) return Verdict::Replay;

    uint8_t *iv = esp + kEspHeader;
    uint8_t *ct = iv + ivBytes;
    uint8_t *received = ct + ctLen;
    int outLen = 0;
    if (suite_.aead()) {
        uint8_t nonce[12];
        memcpy(nonce, salt_, 4);
        memcpy(nonce + 4, iv, 8);
        // Decrypted bytes are not looked at unless the tag matches in Final.
        if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, nonce) != 1 ||
            EVP_DecryptUpdate(cipher_, nullptr, &outLen, esp, kEspHeader) != 1 ||
            EVP_DecryptUpdate(cipher_, ct, &outLen, ct, int(ctLen)) != 1 ||
            EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, 16, received) != 1 ||
            EVP_DecryptFinal_ex(cipher_, ct + outLen, &outLen) != 1)
            return Verdict::BadIcv;
    } else {
        uint8_t mac[32];
        if (!icv(esp, kEspHeader + ivBytes + ctLen, mac) || CRYPTO_memcmp(mac, received, icvBytes) != 0)
            return Verdict::BadIcv;
        if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_DecryptUpdate(cipher_, ct, &outLen, ct, int(ctLen)) != 1)
            return Verdict::BadIcv;
    }
    // Only an authenticated packet moves the replay window, so a forged sequence number cannot
    // shift it.
    window_.accept(seq);

    // For example, ctLen 48 ending in 9 and the next header gives padLen 9 and payloadLen 37.
    // Bytes 37 to 45 must then read 1 to 9.
    const size_t padLen = ct[ctLen - 2];
    const uint8_t nextHeader = ct[ctLen - 1];
    if (padLen + 2 > ctLen) return Verdict::BadPadding;
    const size_t payloadLen = ctLen - 2 - padLen;
    for (size_t i = 0; i < padLen; ++i)
        if (ct[payloadLen + i] != uint8_t(i + 1)) return Verdict::BadPadding;
    // A packet whose next header is kNextHeaderNone carries nothing and is reported as a dummy;
    // only IPv4 is handed on.
    if (nextHeader == kNextHeaderNone) return Verdict::Dummy;
    if (nextHeader != kNextHeaderIpv4) return Verdict::NotIpv4;
    *inner = ct;
    *innerLen = payloadLen;
    return Verdict::Ok;
}

} // namespace sentrel::esp

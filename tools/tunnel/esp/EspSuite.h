// The ESP algorithm pairs the tunnel speaks, by the names the gateway gives them,
// with their key, IV and ICV sizes. A name or a key length outside this table is
// refused with a message that says which.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sentrel::esp {

enum class Cipher {
    AesCbc128, // RFC 3602
    AesCbc256,
    AesGcm128, // RFC 4106, 16-byte ICV, 4-byte salt at the end of the key
    AesGcm256,
};

enum class Integrity {
    None,           // the AEAD ciphers carry their own ICV
    HmacSha1_96,    // RFC 2404
    HmacSha256_128, // RFC 4868
};

struct EspSuite {
    Cipher cipher = Cipher::AesCbc256;
    Integrity integrity = Integrity::HmacSha1_96;

    bool aead() const { return cipher == Cipher::AesGcm128 || cipher == Cipher::AesGcm256; }
    // Bytes of the encryption key as the configuration carries it (GCM: with the salt).
    size_t encKeyBytes() const;
    size_t authKeyBytes() const; // 0 for GCM
    size_t ivBytes() const;      // explicit IV in each packet
    size_t icvBytes() const;
    size_t blockBytes() const; // what payload + trailer is padded to
    std::string name() const;  // "AES-256/SHA1", "AES-GCM-256"

    // The largest inner packet whose ESP-in-UDP datagram, with its outer IPv4
    // header, fits a path of pathMtu bytes.
    size_t innerMtu(size_t pathMtu = 1500) const;
};

// The suite named by crypt-alg and auth-alg (letter case ignored; auth-alg is not
// looked at for GCM). False with the reason in *why.
bool suiteFromNames(std::string_view cryptAlg, std::string_view authAlg, EspSuite *out, std::string *why);

// Whether keys of these lengths (in bytes) fit the suite; false with the reason.
bool checkKeyLengths(const EspSuite &suite, size_t encKeyBytes, size_t authKeyBytes, std::string *why);

} // namespace sentrel::esp

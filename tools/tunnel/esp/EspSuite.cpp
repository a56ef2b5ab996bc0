/*
 * Gives each supported ESP suite its sizes, its display name and the inner MTU a path allows, and
 * builds a suite from configuration names, checking key lengths against it. innerMtu subtracts the
 * fixed per-packet overhead from the path MTU and rounds what remains down to the suite's padding
 * block.
 */
#include "tunnel/esp/EspSuite.h"

#include <strings.h>

#include <cstring>

namespace sentrel::esp {
namespace {

constexpr size_t kOuterIpv4 = 20;
constexpr size_t kUdp = 8;
constexpr size_t kEspHeader = 8; // SPI and sequence number
constexpr size_t kTrailer = 2;   // pad length and next header

bool same(std::string_view a, const char *b) {
    // Lengths are compared first, so strncasecmp reads only a.size() bytes of a view that need not
    // end in a NUL, and a prefix such as "AES" never matches "AES-128".
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

} // namespace

size_t EspSuite::encKeyBytes() const {
    switch (cipher) {
    case Cipher::AesCbc128:
        return 16;
    case Cipher::AesCbc256:
        return 32;
    case Cipher::AesGcm128:
        return 16 + 4;
    case Cipher::AesGcm256:
        return 32 + 4;
    }
    return 0;
}

size_t EspSuite::authKeyBytes() const {
    switch (integrity) {
    case Integrity::None:
        return 0;
    case Integrity::HmacSha1_96:
        return 20;
    case Integrity::HmacSha256_128:
        return 32;
    }
    return 0;
}

size_t EspSuite::ivBytes() const {
    return aead() ? 8 : 16;
}

size_t EspSuite::icvBytes() const {
    if (aead()) return 16;
    return integrity == Integrity::HmacSha1_96 ? 12 : 16;
}

size_t EspSuite::blockBytes() const {
    // GCM is a counter mode and pads only to 4-byte alignment; CBC pads to the 16-byte AES block.
    return aead() ? 4 : 16;
}

std::string EspSuite::name() const {
    switch (cipher) {
    case Cipher::AesGcm128:
        return "AES-GCM-128";
    case Cipher::AesGcm256:
        return "AES-GCM-256";
    default:
        break;
    }
    // Only the GCM names ignore integrity; any CBC suite whose integrity is not SHA1-96 is named
    // /SHA256.
    const std::string c = cipher == Cipher::AesCbc128 ? "AES-128" : "AES-256";
    return c + (integrity == Integrity::HmacSha1_96 ? "/SHA1" : "/SHA256");
}

size_t EspSuite::innerMtu(size_t pathMtu) const {
    const size_t fixed = kOuterIpv4 + kUdp + kEspHeader + ivBytes() + icvBytes();
    // A path too small to carry even one block of payload yields 0.
    if (pathMtu < fixed + blockBytes()) return 0;
    // Example, AES-256/SHA1 at 1500: fixed is 20 + 8 + 8 + 16 + 12 = 64, 1436 rounds down to 1424,
    // and 1422 is left; AES-GCM at 1500: fixed 60, 1440, 1438.
    const size_t padded = (pathMtu - fixed) / blockBytes() * blockBytes();
    return padded - kTrailer;
}

bool suiteFromNames(std::string_view cryptAlg, std::string_view authAlg, EspSuite *out, std::string *why) {
    EspSuite s;
    if (same(cryptAlg, "AES-128")) {
        s.cipher = Cipher::AesCbc128;
    } else if (same(cryptAlg, "AES-256")) {
        s.cipher = Cipher::AesCbc256;
    } else if (same(cryptAlg, "AES-GCM-128")) {
        s.cipher = Cipher::AesGcm128;
    } else if (same(cryptAlg, "AES-GCM-256")) {
        s.cipher = Cipher::AesGcm256;
    } else {
        *why = "crypt-alg '" + std::string(cryptAlg) +
               "' is not supported (AES-128, AES-256, AES-GCM-128 or AES-GCM-256)";
        return false;
    }
    // A GCM suite never looks at authAlg, so any auth name, even an unknown one, passes.
    if (s.aead()) {
        s.integrity = Integrity::None;
    } else if (same(authAlg, "SHA1")) {
        s.integrity = Integrity::HmacSha1_96;
    } else if (same(authAlg, "SHA256")) {
        s.integrity = Integrity::HmacSha256_128;
    } else {
        *why = "auth-alg '" + std::string(authAlg) + "' is not supported with " + std::string(cryptAlg) +
               " (SHA1 or SHA256)";
        return false;
    }
    *out = s;
    return true;
}

bool checkKeyLengths(const EspSuite &suite, size_t encKeyBytes, size_t authKeyBytes, std::string *why) {
    if (encKeyBytes != suite.encKeyBytes()) {
        *why = "an encryption key of " + std::to_string(encKeyBytes) + " bytes does not fit " + suite.name() +
               " (it takes " + std::to_string(suite.encKeyBytes()) + ")";
        return false;
    }
    // GCM takes no separate authentication key, so its length is not checked.
    if (!suite.aead() && authKeyBytes != suite.authKeyBytes()) {
        *why = "an authentication key of " + std::to_string(authKeyBytes) + " bytes does not fit " +
               suite.name() + " (it takes " + std::to_string(suite.authKeyBytes()) + ")";
        return false;
    }
    return true;
}

} // namespace sentrel::esp

/*
 * Decodes hex key text into a fixed buffer, wiping it on every reset, failure and destruction.
 */
#include "tunnel/esp/KeyBytes.h"

#include <openssl/crypto.h>

namespace sentrel::esp {
namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

KeyBytes::~KeyBytes() {
    OPENSSL_cleanse(bytes_, sizeof bytes_);
}

bool KeyBytes::setHex(std::string_view hex) {
    // Wiped first, so a failed call leaves no part of the previous or the new key, and size 0.
    OPENSSL_cleanse(bytes_, sizeof bytes_);
    size_ = 0;
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMax) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(bytes_, sizeof bytes_);
            return false;
        }
        // Example: "0aFF" gives 0x0A, 0xFF and size 2.
        bytes_[i / 2] = uint8_t(hi << 4 | lo);
    }
    size_ = hex.size() / 2;
    return true;
}

} // namespace sentrel::esp

// Overwriting a secret's bytes in a way the compiler may not drop.
#pragma once

#include <cstddef>
#include <string.h>

namespace sentrel::platform {

// explicit_bzero gives OPENSSL_cleanse's guarantee without OpenSSL. Code that
// the keyring helper shares uses it: the helper links no OpenSSL, as loading
// libcrypto would add several milliseconds to every keyring call.
inline void cleanse(void *bytes, std::size_t length) {
    explicit_bzero(bytes, length);
}

} // namespace sentrel::platform

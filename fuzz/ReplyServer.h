// A TLS server on loopback inside the fuzzer's process that answers every
// connection with the bytes it was last given, and sessions of the library that
// trust it. Shared by the fuzz targets that drive the library's exchange.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

struct ccc_session;

namespace fuzzreply {

inline constexpr char kCn[] = "fuzz.sentrel.test";

[[noreturn]] void die(const char *what);
// Formats every line as a real hook would (so format faults show), then drops it.
int quietHook(const char *func, unsigned long line, const char *format, ...);
EVP_PKEY *ecKey();
X509 *makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, bool ca);

// Starts the library (its log formatted and dropped, trace lines included) and
// the server on a thread of its own; once per process.
void startServer();
// What the server sends to every connection from now on, header included.
void setReply(const uint8_t *data, size_t size);
// A session (agent or tunnel client) for the server, resuming the last TLS
// session; endSession keeps the TLS session for the next one and destroys it.
ccc_session *newSession(bool agent);
void endSession(ccc_session *s);

} // namespace fuzzreply

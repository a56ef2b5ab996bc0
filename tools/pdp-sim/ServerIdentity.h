// The simulator's TLS identity: a certificate chain ending in its own CA, the
// server key, and the fingerprint words and common name the agent will show.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace sentrel::pdpsim {

class ServerIdentity {
public:
    ServerIdentity() = default;
    ~ServerIdentity();
    ServerIdentity(const ServerIdentity &) = delete;
    ServerIdentity &operator=(const ServerIdentity &) = delete;

    // Uses ca.crt/ca.key/server.crt/server.key in stateDir, creating the directory
    // (mode 0700) and a new CA and server certificate for cn when they are missing.
    bool loadOrCreate(const std::string &stateDir, const std::string &cn, std::string *error);
    // Uses the given PEM chain (server certificate first) and key.
    bool load(const std::string &certFile, const std::string &keyFile, std::string *error);

    // A server context presenting the chain; the caller owns it.
    SSL_CTX *newContext(std::string *error) const;

    // The SHA-1 of the last certificate of the chain (where the agent's trust ends)
    // as twelve words, and the server certificate's common name.
    const std::string &fingerprint() const { return fingerprint_; }
    const std::string &cn() const { return cn_; }
    const std::string &certFile() const { return certFile_; }

private:
    bool describe(std::string *error);

    std::string certFile_;
    std::string keyFile_;
    std::string fingerprint_;
    std::string cn_;
};

// The twelve-word form of a SHA-1 digest as the agent computes it.
std::string fingerprintWords(const unsigned char digest[20]);

} // namespace sentrel::pdpsim

// The login of --auth t: a client certificate whose private key stays in this
// program. The library gets the certificate and a handle; every signature the
// TLS handshake needs comes back here, so the key is never handed to the
// library and could as well live on a token.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "ccc/ccc.h"

namespace tunnelcli {

class CertificateToken {
public:
    CertificateToken() = default;
    ~CertificateToken();
    CertificateToken(const CertificateToken &) = delete;
    CertificateToken &operator=(const CertificateToken &) = delete;

    // Reads the PEM certificate and its RSA private key (asking on the terminal
    // for the passphrase of an encrypted key). kExitOk or the exit code to end with.
    int load(const std::string &certFile, const std::string &keyFile);
    // Puts the certificate and a handle on the key on the session.
    bool install(ccc_session *s) const;

private:
    std::vector<unsigned char> certificate_; // DER
    EVP_PKEY *key_ = nullptr;
};

} // namespace tunnelcli

// Client certificates for certificate logins to the simulator's gateway side,
// signed by the simulator's CA (or by a CA of their own, which the gateway does
// not know), and PKCS#12 files holding them.
#pragma once

#include "ccc/ccc.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace simtest {

struct ClientCert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
};

struct ClientCertSpec {
    std::string cn = "alice";
    long validFromSeconds = -3600; // relative to now
    long validToSeconds = 365L * 24 * 3600;
    bool foreign = false; // signed by a CA the gateway does not trust
};

// Signs with ca.crt/ca.key of the simulator's state directory.
ClientCert issueClientCert(const std::string &stateDir, const ClientCertSpec &spec = {});

// Writes a PKCS#12 file of cert and key (either may be none) under password.
void writeP12(const std::string &path, X509 *cert, EVP_PKEY *key, const std::string &password);

// Hands the session a reference of its own to each.
void installClientCert(ccc_session *s, const ClientCert &cert);

} // namespace simtest

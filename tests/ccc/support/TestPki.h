// Certificates for tests, made at test time with OpenSSL: a root CA, an
// intermediate CA and server or client certificates in the chain shapes a server
// may present. Keys never leave the test's temporary directory.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

using X509Ptr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// What a server presents after its own certificate, and who signed that certificate.
enum class ChainShape {
    LeafIntermediateRoot, // issued by the intermediate, sent with the intermediate and the root
    LeafIntermediate,     // issued by the intermediate, sent with the intermediate only
    LeafRoot,             // issued by the root, sent with the root
    LeafOnly,             // issued by the intermediate, sent alone
    SelfSigned,           // its own issuer, sent alone
    Forged,               // names the root as issuer but is signed by another key, sent with the root
};

struct CertSpec {
    std::string cn = "pdp.sentrel.test"; // may hold any bytes, NUL included
    ChainShape shape = ChainShape::LeafIntermediateRoot;
    int validFromDays = -1; // relative to now
    int validToDays = 365;
};

struct IssuedCert {
    std::string certFile;  // PEM, the certificate alone
    std::string keyFile;   // PEM, its private key
    std::string chainFile; // PEM, the certificates sent after it; empty when none
    X509Ptr cert;
    KeyPtr key;
    // The certificate at which an untrusting verifier's chain ends: the root sent
    // along, or the last certificate whose issuer is missing.
    X509Ptr anchor;
};

class TestPki {
public:
    // Makes the root and intermediate CAs; files go to `dir`.
    explicit TestPki(std::string dir);

    IssuedCert issue(const std::string &name, const CertSpec &spec = {});

    X509 *root() const { return root_.get(); }
    X509 *intermediate() const { return intermediate_.get(); }
    const std::string &rootFile() const { return rootFile_; }

    static std::vector<unsigned char> sha1(X509 *cert);

private:
    std::string dir_;
    X509Ptr root_, intermediate_;
    KeyPtr rootKey_, intermediateKey_;
    std::string rootFile_;
    long serial_ = 1;
};

} // namespace testsupport

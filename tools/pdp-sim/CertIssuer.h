// The gateway's certificate authority for enrollment and renewal: issues client
// certificates signed by the simulator's CA and packs them with their key into
// password-protected PKCS#12 files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace sentrel::pdpsim {

class CertIssuer {
public:
    CertIssuer() = default;
    ~CertIssuer();
    CertIssuer(const CertIssuer &) = delete;
    CertIssuer &operator=(const CertIssuer &) = delete;

    // Loads the CA certificate and key (PEM). False with the reason when either
    // cannot be read or they do not belong together.
    bool load(const std::string &certFile, const std::string &keyFile, std::string *error);
    bool loaded() const { return caKey_ != nullptr; }

    // A new key and a certificate for cn, valid from an hour ago for `days`,
    // as the DER bytes of a PKCS#12 file under password.
    bool enroll(const std::string &cn, const std::string &password, int days, std::string *der,
                std::string *error) const;
    // Opens the PKCS#12 file with password, checks that its certificate is one of
    // this CA's and valid now, and issues a new certificate for the same key and
    // name, packed the same way. *refused tells a bad file from an internal failure.
    bool renew(const std::string &p12Der, const std::string &password, int days, std::string *der,
               std::string *cn, bool *refused, std::string *error) const;

private:
    X509 *sign(EVP_PKEY *key, const std::string &cn, int days) const;
    bool pack(X509 *cert, EVP_PKEY *key, const std::string &password, std::string *der,
              std::string *error) const;

    X509 *caCert_ = nullptr;
    EVP_PKEY *caKey_ = nullptr;
};

} // namespace sentrel::pdpsim

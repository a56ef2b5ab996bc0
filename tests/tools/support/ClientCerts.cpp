/*
 * Builds client certificates for the tests: a fresh RSA-2048 key is signed either by the CA read
 * from the simulator's state directory or by a throwaway self-signed CA made on the spot.
 * issueClientCert is the entry point and uses readCert, readKey and sign as helpers. A certificate
 * it produces can then be written to a PKCS#12 file by writeP12 or handed to a library session by
 * installClientCert.
 */
#include "ClientCerts.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "ccc/ccc.h"

namespace simtest {
namespace {

// A missing or unparseable file gives an empty pointer, which issueClientCert reports through its
// expectation.
std::shared_ptr<X509> readCert(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return {cert, X509_free};
}

std::shared_ptr<EVP_PKEY> readKey(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return {key, EVP_PKEY_free};
}

std::shared_ptr<X509> sign(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuerKey, long from,
                           long to) {
    // One counter serves every certificate signed in the process and is pre-incremented, so the
    // first certificate gets serial 1001, the next 1002, and so on.
    static long serial = 1000;
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // The version field is zero-based, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    // from and to are offsets in seconds from now; with the spec's defaults of -3600 and one year,
    // the certificate is valid from an hour ago for a year.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer; since it is also signed with its own
    // key, the result is self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
    X509_sign(cert.get(), issuerKey, EVP_sha256());
    return cert;
}

} // namespace

ClientCert issueClientCert(const std::string &stateDir, const ClientCertSpec &spec) {
    ClientCert out;
    out.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::shared_ptr<X509> ca;
    std::shared_ptr<EVP_PKEY> caKey;
    if (spec.foreign) {
        caKey.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        // The foreign CA is valid from an hour ago for a year, so its own dates never fail a test;
        // the gateway rejects it only because it does not know this CA.
        ca = sign(caKey.get(), "Somebody Else's CA", nullptr, caKey.get(), -3600, 3600L * 24 * 365);
    } else {
        ca = readCert(stateDir + "/ca.crt");
        caKey = readKey(stateDir + "/ca.key");
    }
    EXPECT_TRUE(ca && caKey) << "the simulator's CA in " << stateDir;
    out.cert =
        sign(out.key.get(), spec.cn, ca.get(), caKey.get(), spec.validFromSeconds, spec.validToSeconds);
    return out;
}

void writeP12(const std::string &path, X509 *cert, EVP_PKEY *key, const std::string &password) {
    // The friendly name is "client"; the zeros leave key and certificate encryption, iteration
    // counts and key type to OpenSSL's defaults.
    PKCS12 *p12 = PKCS12_create(password.c_str(), "client", key, cert, nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr) << "PKCS12_create";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
}

void installClientCert(ccc_session *s, const ClientCert &cert) {
    // The session takes its own reference to each object, so one is added first; the ClientCert's
    // shared pointers still release theirs.
    X509_up_ref(cert.cert.get());
    EVP_PKEY_up_ref(cert.key.get());
    ccc_set_c_cert_and_key(s, cert.cert.get(), cert.key.get());
}

} // namespace simtest

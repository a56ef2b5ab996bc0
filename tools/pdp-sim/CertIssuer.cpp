/*
 * Acts as a small certificate authority for the simulator. load takes a CA certificate and its key
 * from PEM files, and the object owns both until destruction. enroll makes a new RSA key and
 * client certificate for a name, while renew reissues the certificate for the key inside an
 * existing PKCS#12 file once that file verifies against the CA. Both go through sign, which builds
 * and signs the certificate with the CA key, and pack, which wraps key, certificate and CA
 * certificate into password-protected PKCS#12 DER. Both refuse with "no issuing CA" while loaded()
 * is false.
 */
#include "pdp-sim/CertIssuer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace sentrel::pdpsim {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes the oldest queued OpenSSL error and clears the rest of the queue; with nothing queued the
// text is "unknown error".
std::string opensslError() {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Works with any PEM_read_* function; returns null when the file cannot be opened or does not
// parse, and the caller owns the result.
template <typename T>
T *readPem(const std::string &path, T *(*read)(FILE *, T **, pem_password_cb *, void *)) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    T *object = read(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return object;
}

// The issuer is set in the context so extensions that refer to it can be resolved; each extension
// is appended at the end of the list.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

} // namespace

CertIssuer::~CertIssuer() {
    X509_free(caCert_);
    EVP_PKEY_free(caKey_);
}

// The unique_ptrs free both objects on every failure; they move into the members only after the
// key is shown to match the certificate.
bool CertIssuer::load(const std::string &certFile, const std::string &keyFile, std::string *error) {
    X509Ptr cert(readPem<X509>(certFile, PEM_read_X509), X509_free);
    PkeyPtr key(readPem<EVP_PKEY>(keyFile, PEM_read_PrivateKey), EVP_PKEY_free);
    if (!cert || !key) return *error = "cannot read the issuing CA " + certFile + " / " + keyFile, false;
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return *error = "the issuing CA's key does not belong to " + certFile, false;
    caCert_ = cert.release();
    caKey_ = key.release();
    return true;
}

// Returns a certificate the caller owns, or null if any step failed; every step is skipped once ok
// is false.
X509 *CertIssuer::sign(EVP_PKEY *key, const std::string &cn, int days) const {
    X509Ptr cert(X509_new(), X509_free);
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // Clearing the top bit keeps the random 128-bit serial positive when read as a signed ASN.1
    // INTEGER.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    // Version value 2 is X.509 v3, which the extensions below need.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // notBefore is set an hour in the past so a verifier whose clock is a little behind still
    // accepts it; notAfter is days ahead of now.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    ok = ok && X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    ok =
        ok && X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) == 1;
    // The issuer name is the CA's subject, which lets chain building link the two.
    ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert_)) == 1;
    ok = ok && addExtension(cert.get(), caCert_, NID_basic_constraints, "CA:FALSE");
    // The certificate is marked not a CA and limited to signing and key encipherment for client
    // authentication.
    ok = ok && addExtension(cert.get(), caCert_, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && addExtension(cert.get(), caCert_, NID_ext_key_usage, "clientAuth");
    ok = ok && X509_sign(cert.get(), caKey_, EVP_sha256()) > 0;
    return ok ? cert.release() : nullptr;
}

// The CA certificate travels in the file too, so the holder can show whom it
// was issued by.
bool CertIssuer::pack(X509 *cert, EVP_PKEY *key, const std::string &password, std::string *der,
                      std::string *error) const {
    // The stack holds only the CA certificate, and sk_X509_free frees the stack alone, so caCert_
    // stays owned by this object.
    STACK_OF(X509) *chain = sk_X509_new_null();
    if (!chain || sk_X509_push(chain, caCert_) <= 0) {
        sk_X509_free(chain);
        return *error = "out of memory", false;
    }
    // The zero arguments select OpenSSL's default algorithms, iteration counts and key type.
    PKCS12 *p12 = PKCS12_create(password.c_str(), "Sentrel client", key, cert, chain, 0, 0, 0, 0, 0);
    sk_X509_free(chain);
    if (!p12) return *error = "PKCS12_create: " + opensslError(), false;
    unsigned char *bytes = nullptr;
    const int length = i2d_PKCS12(p12, &bytes);
    PKCS12_free(p12);
    if (length <= 0) return *error = "i2d_PKCS12: " + opensslError(), false;
    der->assign(reinterpret_cast<char *>(bytes), static_cast<size_t>(length));
    // The DER holds the private key, so the buffer is wiped as it is freed.
    OPENSSL_clear_free(bytes, static_cast<size_t>(length));
    return true;
}

bool CertIssuer::enroll(const std::string &cn, const std::string &password, int days, std::string *der,
                        std::string *error) const {
    if (!loaded()) return *error = "no issuing CA", false;
    // Each enrollment gets a fresh 2048-bit key.
    PkeyPtr key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) return *error = "key generation: " + opensslError(), false;
    X509Ptr cert(sign(key.get(), cn, days), X509_free);
    if (!cert) return *error = "signing: " + opensslError(), false;
    return pack(cert.get(), key.get(), password, der, error);
}

// refused starts true and is cleared only when no CA is loaded or once the old certificate has
// verified. Parse and verification failures therefore report refused, while signing or packing
// failures after verification do not.
bool CertIssuer::renew(const std::string &p12Der, const std::string &password, int days, std::string *der,
                       std::string *cn, bool *refused, std::string *error) const {
    *refused = true;
    if (!loaded()) return *refused = false, *error = "no issuing CA", false;
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(p12Der.data());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(p12Der.size()));
    EVP_PKEY *rawKey = nullptr;
    X509 *rawCert = nullptr;
    // The password must open the file; extra certificates in it are ignored because the CA output
    // is null.
    const bool parsed = p12 && PKCS12_parse(p12, password.c_str(), &rawKey, &rawCert, nullptr) == 1;
    PKCS12_free(p12);
    PkeyPtr key(rawKey, EVP_PKEY_free);
    X509Ptr old(rawCert, X509_free);
    if (!parsed || !key || !old) return *error = "the file does not open with the password", false;

    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    // The store holds only this CA, so the old certificate must be issued directly by it. Default
    // verification also checks the validity period, so an expired certificate fails here.
    bool ours = store && ctx && X509_STORE_add_cert(store, caCert_) == 1 &&
                X509_STORE_CTX_init(ctx, store, old.get(), nullptr) == 1 && X509_verify_cert(ctx) == 1;
    if (!ours && ctx) *error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    if (!ours) return false;

    char name[256] = {0};
    // The name is cut to fit 256 bytes; with no common name the zeroed buffer stays empty and the
    // new certificate gets an empty CN.
    X509_NAME_get_text_by_NID(X509_get_subject_name(old.get()), NID_commonName, name, sizeof name);
    *cn = name;
    *refused = false;
    // The same key is certified again, so only the certificate changes, with a new serial and new
    // dates.
    X509Ptr cert(sign(key.get(), *cn, days), X509_free);
    if (!cert) return *error = "signing: " + opensslError(), false;
    return pack(cert.get(), key.get(), password, der, error);
}

} // namespace sentrel::pdpsim

// Client certificates whose private key stays with the host (a smart card, a key
// store): the key object carries only the public half and an RSA method that
// hands every signature to the host's sign entry. The RSA method interface is
// deprecated in OpenSSL 3 but still the only way to put a foreign signer behind
// a TLS handshake without writing a provider; it stays confined to this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "internal.h"

namespace {

// The host's handle and its operations, attached to the key object.
struct ExternalKey {
    void *handle;
    ccc_key_ops ops;
};

constexpr int kFlagSignVerify = 0x40; // RSA_FLAG_SIGN_VER: signing uses the method's sign entry

// The host signs PKCS#1 v1.5 only and is handed the bare digest, whose length
// tells these apart.
const char kExternalKeySigalgs[] = "RSA+SHA256:RSA+SHA384:RSA+SHA512";

int unexpected(const char *name) {
    g_loggingFunctionln(name, __LINE__, "%s: called unexpectedly", name);
    return -1;
}

int ccc_rsa_pub_enc(int, const unsigned char *, unsigned char *, RSA *, int) {
    return unexpected("ccc_rsa_pub_enc");
}
int ccc_rsa_pub_dec(int, const unsigned char *, unsigned char *, RSA *, int) {
    return unexpected("ccc_rsa_pub_dec");
}
// An RSA-PSS signature would come here as a raw private operation.
int ccc_rsa_priv_enc(int, const unsigned char *, unsigned char *, RSA *, int) {
    return unexpected("ccc_rsa_priv_enc");
}
int ccc_rsa_priv_dec(int, const unsigned char *, unsigned char *, RSA *, int) {
    return unexpected("ccc_rsa_priv_dec");
}
int ccc_rsa_mod_exp(BIGNUM *, const BIGNUM *, RSA *, BN_CTX *) {
    unexpected("ccc_rsa_mod_exp");
    return 0;
}
int ccc_rsa_bn_mod_exp(BIGNUM *, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *, BN_MONT_CTX *) {
    unexpected("ccc_rsa_bn_mod_exp");
    return 0;
}

RSA_METHOD *makeMethod() {
    RSA_METHOD *method = RSA_meth_new("CCC RSA method", kFlagSignVerify);
    if (!method) return nullptr;
    const bool ok = RSA_meth_set_pub_enc(method, ccc_rsa_pub_enc) == 1 &&
                    RSA_meth_set_pub_dec(method, ccc_rsa_pub_dec) == 1 &&
                    RSA_meth_set_priv_enc(method, ccc_rsa_priv_enc) == 1 &&
                    RSA_meth_set_priv_dec(method, ccc_rsa_priv_dec) == 1 &&
                    RSA_meth_set_mod_exp(method, ccc_rsa_mod_exp) == 1 &&
                    RSA_meth_set_bn_mod_exp(method, ccc_rsa_bn_mod_exp) == 1 &&
                    RSA_meth_set_finish(method, ccc_rsa_free) == 1 &&
                    RSA_meth_set_sign(method, ccc_rsa_sign) == 1;
    if (ok) return method;
    RSA_meth_free(method);
    return nullptr;
}

ExternalKey *recordOf(const RSA *key) {
    return ccc_rsa_idx < 0 ? nullptr : static_cast<ExternalKey *>(RSA_get_ex_data(key, ccc_rsa_idx));
}

// The public half of the certificate's key, signing through the host. The host's
// record is attached last, so that a failure before never calls its release.
EVP_PKEY *externalKey(X509 *cert, void *handle, const ccc_key_ops *ops) {
    const RSA_METHOD *method = ccc_rsa_method();
    const RSA *certKey = EVP_PKEY_get0_RSA(X509_get0_pubkey(cert));
    RSA *copy = certKey && method ? RSAPublicKey_dup(certKey) : nullptr;
    EVP_PKEY *key = EVP_PKEY_new();
    ExternalKey *record = static_cast<ExternalKey *>(calloc(1, sizeof(ExternalKey)));
    bool ok = copy && key && record && RSA_set_method(copy, method) == 1;
    if (ok) {
        RSA_set_flags(copy, kFlagSignVerify);
        record->handle = handle;
        record->ops = *ops;
        ok = ccc_rsa_idx >= 0 && RSA_set_ex_data(copy, ccc_rsa_idx, record) == 1;
    }
    if (ok && EVP_PKEY_assign_RSA(key, copy) == 1) return key;
    if (copy && ok) RSA_set_ex_data(copy, ccc_rsa_idx, nullptr);
    free(record);
    RSA_free(copy);
    EVP_PKEY_free(key);
    return nullptr;
}

} // namespace

extern "C" {

const RSA_METHOD *ccc_rsa_method(void) {
    static RSA_METHOD *method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { method = makeMethod(); });
    return method;
}

int ccc_rsa_sign(int type, const unsigned char *data, unsigned int length, unsigned char *signature,
                 unsigned int *signature_length, const RSA *key) {
    (void)type; // the host's sign entry does not take it
    const char *logname = "ccc_rsa_sign";
    if (ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: called. mlen %d rsa %p", logname,
                            static_cast<int>(length), static_cast<const void *>(key));
    ExternalKey *record = recordOf(key);
    if (!record) {
        g_loggingFunctionln(logname, __LINE__, "%s: key is missing %d", logname, ccc_rsa_idx);
        return -1;
    }
    if (!record->ops.sign) return 0;
    return record->ops.sign(record->handle, data, length, signature, signature_length, key);
}

int ccc_rsa_free(RSA *key) {
    const char *logname = "ccc_rsa_free";
    if (ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: called. rsa %p", logname, static_cast<void *>(key));
    ExternalKey *record = recordOf(key);
    if (record) {
        if (record->ops.release) record->ops.release(record->handle);
        free(record);
        RSA_set_ex_data(key, ccc_rsa_idx, nullptr);
    }
    return 1;
}

int ccc_set_cert_and_keys(ccc_session *s, const unsigned char *cert, int32_t cert_len, void *key_handle,
                          const ccc_key_ops *ops) {
    const char *logname = "ccc_set_cert_and_keys";
    if (!s) {
        g_loggingFunctionln(logname, __LINE__, "%s: null object", logname);
        return 0;
    }
    if (ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: called. cert len %d key %p", logname, cert_len,
                            key_handle);
    if (!cert && cert_len == 0 && !key_handle) {
        if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "%s: unset cert and keys", logname);
        ccc_set_c_cert_and_key(s, nullptr, nullptr);
        return 1;
    }
    if (!cert || cert_len <= 0 || !ops || !ops->sign) return 0;
    const unsigned char *cursor = cert;
    X509 *x509 = d2i_X509(nullptr, &cursor, cert_len);
    EVP_PKEY *key = x509 ? externalKey(x509, key_handle, ops) : nullptr;
    if (!key) {
        X509_free(x509);
        ERR_clear_error();
        return 0;
    }
    ccc_set_c_cert_and_key(s, x509, key);
    return 1;
}

int ccc_external_key_limits(SSL *ssl, EVP_PKEY *key) {
    if (!key || EVP_PKEY_get0_provider(key) != nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 1;
    const RSA *rsa = EVP_PKEY_get0_RSA(key);
    if (!rsa || RSA_get_method(rsa) != ccc_rsa_method()) return 1;
    // TLS 1.3 signs client certificates with RSA-PSS only, which the host cannot
    // make; TLS 1.2 lets the PKCS#1 v1.5 signature be chosen.
    return SSL_set_max_proto_version(ssl, TLS1_2_VERSION) == 1 &&
           SSL_set1_client_sigalgs_list(ssl, kExternalKeySigalgs) == 1;
}

} // extern "C"

// Reading a client certificate and its private key out of a PKCS#12 structure,
// and installing them on a session.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "internal.h"
#include "p12_store.h"

namespace {

const char *tlsErrorText(char *buffer, size_t size) {
    ERR_error_string_n(ERR_peek_last_error(), buffer, size);
    return buffer;
}

// What the second pass has found so far: the local key id the bags must carry,
// and the key and certificate that carried it.
struct BagWalk {
    const char *password;
    ASN1_OCTET_STRING *keyId = nullptr;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;

    bool complete() const { return key && cert; }
};

const ASN1_OCTET_STRING *localKeyId(const PKCS12_SAFEBAG *bag) {
    const ASN1_TYPE *attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    return attr && attr->type == V_ASN1_OCTET_STRING ? attr->value.octet_string : nullptr;
}

// The first id seen is the one to match; a bag without an id matches nothing.
bool matches(BagWalk &walk, const ASN1_OCTET_STRING *id) {
    if (!id) return false;
    if (!walk.keyId) walk.keyId = ASN1_OCTET_STRING_dup(id);
    return walk.keyId && ASN1_OCTET_STRING_cmp(walk.keyId, id) == 0;
}

bool parseBags(const STACK_OF(PKCS12_SAFEBAG) * bags, BagWalk &walk);

bool parseBag(const PKCS12_SAFEBAG *bag, BagWalk &walk) {
    // Once a key and a certificate belong together, later bags cannot split them.
    if (walk.complete()) return true;
    const ASN1_OCTET_STRING *id = localKeyId(bag);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag: {
        if (!matches(walk, id) || walk.key) return true;
        walk.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        return walk.key != nullptr;
    }
    case NID_pkcs8ShroudedKeyBag: {
        if (!matches(walk, id) || walk.key) return true;
        PKCS8_PRIV_KEY_INFO *p8 = PKCS12_decrypt_skey(bag, walk.password, -1);
        if (!p8) return false;
        walk.key = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return walk.key != nullptr;
    }
    case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
        X509 *cert = PKCS12_SAFEBAG_get1_cert(bag);
        if (!cert) return false;
        char *name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG *>(bag));
        bool ok = (!id || X509_keyid_set1(cert, id->data, id->length) == 1) &&
                  (!name || X509_alias_set1(cert, reinterpret_cast<unsigned char *>(name), -1) == 1);
        OPENSSL_free(name);
        if (ok && !walk.cert && matches(walk, id)) {
            walk.cert = cert;
            return true;
        }
        X509_free(cert);
        return ok;
    }
    case NID_safeContentsBag:
        return parseBags(PKCS12_SAFEBAG_get0_safes(bag), walk);
    default:
        return true;
    }
}

bool parseBags(const STACK_OF(PKCS12_SAFEBAG) * bags, BagWalk &walk) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i)
        if (!parseBag(sk_PKCS12_SAFEBAG_value(bags, i), walk)) return false;
    return true;
}

bool verifyMac(PKCS12 *p12, const char *password) {
    if (!PKCS12_mac_present(p12)) return true;
    if (password && *password) return PKCS12_verify_mac(p12, password, -1) == 1;
    return PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1;
}

// The authenticated safes from the last to the first; data safes are read as
// they are, encrypted ones decrypted with the password.
bool walkSafes(PKCS12 *p12, BagWalk &walk) {
    if (!p12) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return false;
    }
    if (!verifyMac(p12, walk.password)) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
        return false;
    }
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    bool ok = safes != nullptr;
    for (int i = ok ? sk_PKCS7_num(safes) - 1 : -1; ok && i >= 0; --i) {
        PKCS7 *safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
        const int nid = OBJ_obj2nid(safe->type);
        if (nid == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(safe);
        } else if (nid == NID_pkcs7_encrypted) {
            bags = PKCS12_unpack_p7encdata(safe, walk.password, -1);
        } else {
            continue;
        }
        ok = bags && parseBags(bags, walk);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!ok) ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
    return ok;
}

// A second look for files that the standard parse cannot pair up: the key and the
// certificate that carry the same local key id.
int secondPass(ccc_session *s, PKCS12 *p12, const char *password, EVP_PKEY **key, X509 **cert) {
    BagWalk walk{password};
    char text[256];
    int result = 0;
    if (!walkSafes(p12, walk)) {
        CCC_LOG("PKCS12_parse2 failed: %s", tlsErrorText(text, sizeof text));
        s->error = CCC_E_CERT_PASSWORD;
    } else if (!walk.cert) {
        s->error = CCC_E_CERT_NO_CERT;
    } else if (!walk.key) {
        s->error = CCC_E_CERT_NO_KEY;
    } else {
        *key = walk.key;
        *cert = walk.cert;
        walk.key = nullptr;
        walk.cert = nullptr;
        result = 1;
    }
    EVP_PKEY_free(walk.key);
    X509_free(walk.cert);
    ASN1_OCTET_STRING_free(walk.keyId);
    return result;
}

} // namespace

extern "C" {

int ccc_pkcs12_parse(ccc_session *s, PKCS12 *p12, const char *password, EVP_PKEY **key_out, X509 **cert_out) {
    *key_out = nullptr;
    *cert_out = nullptr;
    char text[256];
    ERR_clear_error();
    if (!p12 || PKCS12_parse(p12, password, key_out, cert_out, nullptr) != 1) {
        if (!p12) ERR_raise(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        CCC_LOG("PKCS12_parse failed: %s", tlsErrorText(text, sizeof text));
        s->error = CCC_E_CERT_PASSWORD;
        return 0;
    }
    if (*key_out && *cert_out) return 1;
    CCC_LOG("%s: missing pkey (%p) or cert (%p)", __func__, static_cast<void *>(*key_out),
            static_cast<void *>(*cert_out));
    EVP_PKEY_free(*key_out);
    X509_free(*cert_out);
    *key_out = nullptr;
    *cert_out = nullptr;
    return secondPass(s, p12, password, key_out, cert_out);
}

void ccc_set_c_cert_and_key(ccc_session *s, X509 *cert, EVP_PKEY *key) {
    X509_free(s->client_cert);
    EVP_PKEY_free(s->client_key);
    s->client_cert = cert;
    s->client_key = key;
}

} // extern "C"

// What takes the place of the only working certificate file must be one: a
// private key and the certificate for it, both readable with the password, and
// an integrity code that checks (a file without one could have been altered
// anywhere on its way).
extern "C" int p12_opens_with(const unsigned char *bytes, size_t length, const char *password) {
    if (!bytes || length == 0 || length > LONG_MAX) return 0;
    const unsigned char *cursor = bytes;
    PKCS12 *p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(length));
    if (!p12) return 0;
    int usable = PKCS12_mac_present(p12) && verifyMac(p12, password);
    if (usable) {
        ccc_session probe{};
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        usable = ccc_pkcs12_parse(&probe, p12, password, &key, &cert) == 1 &&
                 X509_check_private_key(cert, key) == 1;
        EVP_PKEY_free(key);
        X509_free(cert);
    }
    PKCS12_free(p12);
    ERR_clear_error();
    return usable;
}

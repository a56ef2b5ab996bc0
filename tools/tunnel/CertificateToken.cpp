/*
 * Loads a PEM certificate and its RSA private key, asking on the terminal for the passphrase of an
 * encrypted key. It then hands the library the certificate in DER form, and the key as an opaque
 * handle with two callbacks. During the handshake the library calls signDigest with a bare digest,
 * which is signed here with PKCS#1 v1.5 padding, its algorithm told from the digest's length.
 * releaseKey drops the key reference the library was given. load must succeed before install can
 * succeed.
 */
#include "CertificateToken.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "SecretBuffer.h"
#include "TerminalPrompt.h"
#include "TunnelCredentials.h"
#include "TunnelExitCodes.h"
#include "trust/PrintableText.h"

namespace tunnelcli {

using sentrel::trust::printable;

namespace {

// Carries the key file's name into the passphrase callback and brings back whether the prompt ran
// and how it was answered, so load can tell a declined prompt from an unreadable key.
struct PassphraseRequest {
    std::string keyFile;
    TerminalPrompt::Answer answer = TerminalPrompt::Answer::Given;
    bool asked = false;
};

// The library's passphrase callback: it returns the passphrase's length, or -1 to fail the read. A
// passphrase of size bytes or more is refused; with size 1024, a 1024-byte passphrase gives -1.
int askPassphrase(char *buffer, int size, int, void *data) {
    auto *request = static_cast<PassphraseRequest *>(data);
    SecretBuffer secret;
    request->asked = true;
    request->answer =
        TerminalPrompt::askSecret("Passphrase of " + printable(request->keyFile) + ": ", &secret);
    if (request->answer != TerminalPrompt::Answer::Given || secret.size() >= size_t(size)) return -1;
    memcpy(buffer, secret.c_str(), secret.size());
    return int(secret.size());
}

std::string tlsError() {
    char text[256] = "unknown reason";
    // Takes the most recent error, then clears the whole queue, so old errors are not reported by
    // a later call.
    if (const unsigned long code = ERR_peek_last_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The digest the handshake hands over, told by its length: the library passes
// the digest alone, and PKCS#1 v1.5 needs its algorithm in the signature.
const EVP_MD *digestOfLength(unsigned int length) {
    switch (length) {
    case 20:
        return EVP_sha1();
    case 32:
        return EVP_sha256();
    // 36 bytes is an MD5 digest (16) and a SHA-1 digest (20) joined, as TLS 1.0 and 1.1 sign.
    case 36:
        return EVP_md5_sha1();
    case 48:
        return EVP_sha384();
    case 64:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

void releaseKey(void *handle) {
    EVP_PKEY_free(static_cast<EVP_PKEY *>(handle));
}

int signDigest(void *handle, const unsigned char *data, unsigned int length, unsigned char *signature,
               unsigned int *signatureLength, const RSA *) {
    auto *key = static_cast<EVP_PKEY *>(handle);
    const EVP_MD *md = digestOfLength(length);
    if (!key || !md) return 0;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Set to the key's largest signature size; EVP_PKEY_sign reads this as the room in signature
    // and writes back the length used.
    size_t size = size_t(EVP_PKEY_get_size(key));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature, &size, data, length) != 1) {
        // Returning 0 with the error queue cleared makes the handshake's signature step fail.
        ERR_clear_error();
        return 0;
    }
    *signatureLength = static_cast<unsigned int>(size);
    return 1;
}

const ccc_key_ops kKeyOps = {releaseKey, signDigest};

} // namespace

CertificateToken::~CertificateToken() {
    EVP_PKEY_free(key_);
}

int CertificateToken::load(const std::string &certFile, const std::string &keyFile) {
    FILE *file = fopen(certFile.c_str(), "re");
    if (!file) {
        fprintf(stderr, "sentrel-tunnel: cannot open %s: %s\n", printable(certFile).c_str(), strerror(errno));
        return kExitFailed;
    }
    X509 *cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    fclose(file);
    if (!cert) {
        fprintf(stderr, "sentrel-tunnel: %s holds no PEM certificate: %s\n", printable(certFile).c_str(),
                tlsError().c_str());
        return kExitFailed;
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(cert, X509_free);

    file = fopen(keyFile.c_str(), "re");
    if (!file) {
        fprintf(stderr, "sentrel-tunnel: cannot open %s: %s\n", printable(keyFile).c_str(), strerror(errno));
        return kExitFailed;
    }
    // Built before the read so the callback can record the prompt's outcome in it.
    PassphraseRequest request{keyFile};
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, askPassphrase, &request);
    fclose(file);
    if (!key) {
        // Only a prompt that ran and was not answered ends through unansweredExit; the library's
        // error then only follows from the missing passphrase, so it is cleared instead of shown.
        if (request.asked && request.answer != TerminalPrompt::Answer::Given) {
            ERR_clear_error();
            return unansweredExit(request.answer, "the key's passphrase", "");
        }
        fprintf(stderr, "sentrel-tunnel: cannot read the private key in %s: %s\n", printable(keyFile).c_str(),
                tlsError().c_str());
        return kExitFailed;
    }
    // Frees any key from an earlier load before keeping the new one.
    EVP_PKEY_free(key_);
    key_ = key;
    if (EVP_PKEY_get_base_id(key_) != EVP_PKEY_RSA) {
        fprintf(stderr, "sentrel-tunnel: the key in %s is not an RSA key\n", printable(keyFile).c_str());
        return kExitFailed;
    }
    // Checks that the certificate's public key matches this private key; a mismatch would fail
    // only later, in the handshake.
    if (X509_check_private_key(certificate.get(), key_) != 1) {
        ERR_clear_error();
        fprintf(stderr, "sentrel-tunnel: the key in %s does not belong to the certificate in %s\n",
                printable(keyFile).c_str(), printable(certFile).c_str());
        return kExitFailed;
    }
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself; it is copied into certificate_ and
    // freed with OPENSSL_free.
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) {
        fprintf(stderr, "sentrel-tunnel: cannot encode the certificate: %s\n", tlsError().c_str());
        return kExitFailed;
    }
    certificate_.assign(der, der + length);
    OPENSSL_free(der);
    return kExitOk;
}

// Each installation hands the library a reference of its own, which it drops
// through release once it is done with the key.
bool CertificateToken::install(ccc_session *s) const {
    // The reference is taken before the key is handed over. If the library does not take the key,
    // that reference is dropped here instead of through releaseKey.
    if (!key_ || certificate_.empty() || EVP_PKEY_up_ref(key_) != 1) return false;
    if (ccc_set_cert_and_keys(s, certificate_.data(), int32_t(certificate_.size()), key_, &kKeyOps) == 1)
        return true;
    EVP_PKEY_free(key_);
    return false;
}

} // namespace tunnelcli

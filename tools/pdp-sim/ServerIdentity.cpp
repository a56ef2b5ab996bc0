/*
 * Provides the TLS server identity from PEM files, generating a self-signed CA and a server
 * certificate signed by it when the state directory lacks them. loadOrCreate prepares the
 * directory and files, then load records the two paths, and describe reads the chain to fix the
 * common name and fingerprint. describe also builds a throwaway context to prove the key fits the
 * chain. newContext reloads both files on every call, so it relies on the paths that load stored.
 */
#include "pdp-sim/ServerIdentity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "ccc/ccc.h"

namespace sentrel::pdpsim {
namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes only the oldest queued error and then clears the queue, so a later call does not report a
// stale one.
std::string opensslError() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, named cn, signed by issuerKey (itself when issuer is none).
X509Ptr makeCertificate(EVP_PKEY *key, const std::string &cn, X509 *issuer, EVP_PKEY *issuerKey, bool isCa) {
    X509Ptr cert(X509_new(), X509_free);
    if (!cert) return cert;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    // The version field is zero-based: 2 means X.509 v3, which the extensions added below need.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // notBefore lies one day back and notAfter ten 365-day years ahead, so a client whose clock
    // lags somewhat still sees the certificate as valid.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key) == 1;
    X509_NAME *name = X509_get_subject_name(cert.get());
    ok =
        ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) == 1;
    // The self-signed CA is its own signer, so the issuer name and the extension context both
    // refer to the certificate itself.
    X509 *signer = issuer ? issuer : cert.get();
    ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1;
    if (isCa) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string san = "DNS:" + cn + ",IP:127.0.0.1";
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        ok = ok && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
    }
    ok = ok && addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    ok = ok && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0;
    if (!ok) cert.reset();
    return cert;
}

// Writes through a file created with mode 0600, so a key is never readable by others.
bool writePem(const std::string &path, const std::function<bool(FILE *)> &write, std::string *error) {
    // The PEM goes to path.tmp first and is renamed over path only after a full write and flush;
    // on any failure the temp file is removed, so path never holds a partial file.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FilePtr f(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!f) {
        *error = "cannot write " + tmp;
        // Here open succeeded but fdopen did not, so the descriptor still needs closing.
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool ok = write(f.get());
    ok = std::fflush(f.get()) == 0 && ok;
    f.reset();
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        *error = "cannot write " + path + ": " + opensslError();
        return false;
    }
    return true;
}

bool writeKey(const std::string &path, EVP_PKEY *key, std::string *error) {
    return writePem(
        path,
        [&](FILE *f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1; },
        error);
}

bool createState(const std::string &dir, const std::string &cn, std::string *error) {
    PkeyPtr caKey(EVP_RSA_gen(2048), EVP_PKEY_free);
    PkeyPtr serverKey(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!caKey || !serverKey) return *error = "key generation failed: " + opensslError(), false;
    // The CA signs itself with caKey, and the server certificate is then signed with the same key,
    // naming the CA as its issuer.
    X509Ptr ca = makeCertificate(caKey.get(), "Sentrel PDP Simulator CA", nullptr, caKey.get(), true);
    if (!ca) return *error = "CA certificate creation failed: " + opensslError(), false;
    X509Ptr server = makeCertificate(serverKey.get(), cn, ca.get(), caKey.get(), false);
    if (!server) return *error = "server certificate creation failed: " + opensslError(), false;
    // The files are written in the order ca.key, ca.crt, server.key, server.crt, and writing stops
    // at the first failure. server.crt holds the server certificate followed by the CA, which is
    // the order load expects.
    return writeKey(dir + "/ca.key", caKey.get(), error) &&
           writePem(
               dir + "/ca.crt", [&](FILE *f) { return PEM_write_X509(f, ca.get()) == 1; }, error) &&
           writeKey(dir + "/server.key", serverKey.get(), error) &&
           writePem(
               dir + "/server.crt",
               [&](FILE *f) {
                   return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1;
               },
               error);
}

} // namespace

std::string fingerprintWords(const unsigned char digest[20]) {
    char first[32] = {0};
    char second[32] = {0};
    // The two calls start at bytes 0 and 8 of the digest; each writes into its own zeroed buffer,
    // and the results are joined by one space.
    btoe(first, digest);
    btoe(second, digest + 8);
    return std::string(first) + " " + second;
}

ServerIdentity::~ServerIdentity() = default;

bool ServerIdentity::loadOrCreate(const std::string &stateDir, const std::string &cn, std::string *error) {
    std::error_code ec;
    std::filesystem::create_directories(stateDir, ec);
    if (ec) return *error = "cannot create " + stateDir + ": " + ec.message(), false;
    ::chmod(stateDir.c_str(), 0700);
    std::string cert = stateDir + "/server.crt";
    std::string key = stateDir + "/server.key";
    // Only the server files are checked; if either is missing, createState makes a new CA and
    // server pair and replaces all four files.
    if (!std::filesystem::exists(cert) || !std::filesystem::exists(key)) {
        if (!createState(stateDir, cn, error)) return false;
    }
    return load(cert, key, error);
}

bool ServerIdentity::load(const std::string &certFile, const std::string &keyFile, std::string *error) {
    certFile_ = certFile;
    keyFile_ = keyFile;
    return describe(error);
}

bool ServerIdentity::describe(std::string *error) {
    FilePtr f(std::fopen(certFile_.c_str(), "r"));
    if (!f) return *error = "cannot read " + certFile_, false;
    std::vector<X509Ptr> chain;
    while (X509 *cert = PEM_read_X509(f.get(), nullptr, nullptr, nullptr))
        chain.emplace_back(cert, X509_free);
    // The loop ends on a read that finds no more certificates, and that read leaves an error
    // queued; clearing it keeps opensslError from reporting it later.
    ERR_clear_error();
    if (chain.empty()) return *error = "no certificate in " + certFile_, false;

    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(chain.front().get()), NID_commonName, cn, sizeof cn) <
        0)
        return *error = "the server certificate in " + certFile_ + " has no common name", false;
    cn_ = cn;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(chain.back().get(), EVP_sha1(), digest, &len) != 1 || len != 20)
        return *error = "cannot hash the certificate: " + opensslError(), false;
    fingerprint_ = fingerprintWords(digest);

    // The throwaway context proves the key matches the chain now, so a mismatch fails at load
    // rather than at the first connection.
    SSL_CTX *probe = newContext(error);
    if (!probe) return false;
    SSL_CTX_free(probe);
    return true;
}

SSL_CTX *ServerIdentity::newContext(std::string *error) const {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return *error = "SSL_CTX_new: " + opensslError(), nullptr;
    // SSL_CTX_check_private_key confirms the loaded key belongs to the leaf certificate; any
    // failing step frees the context before null is returned.
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        *error = "cannot use " + certFile_ + " with " + keyFile_ + ": " + opensslError();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace sentrel::pdpsim

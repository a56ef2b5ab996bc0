/*
 * Builds a two-level CA at construction: a self-signed root and an intermediate signed by the
 * root. It writes only the root's PEM to the directory. issue() then makes a fresh P-256 key and a
 * certificate signed according to the requested chain shape. It writes the certificate, its
 * unencrypted key and, when the shape sends any, the following certificates as PEM files named
 * after the caller's name. serial_ increases with every certificate made, so no two share a serial
 * within one TestPki. Every OpenSSL step that can fail in a way the tests would miss goes through
 * require, which throws.
 */
#include "TestPki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

void require(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

KeyPtr newKey() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    require(key != nullptr, "key generation failed");
    return KeyPtr(key, EVP_PKEY_free);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving both issuer and subject lets "hash" use the subject's public key and "keyid:always"
    // take the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension not made");
    // X509_add_ext stores its own copy, so the local extension is freed below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct Signing {
    X509 *issuerCert;     // null: the certificate is its own issuer
    EVP_PKEY *signingKey; // null: signed with its own key
    bool keyIdOfIssuer;   // whether to name the issuer's key in the certificate
};

X509Ptr makeCert(long serial, const std::string &cn, EVP_PKEY *key, bool ca, int fromDays, int toDays,
                 const Signing &signing) {
    X509Ptr cert(X509_new(), X509_free);
    X509 *x = cert.get();
    // The version field is zero-based, so 2 means an X.509 v3 certificate, which the extensions
    // need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // The offsets are in days from now. For example, fromDays -1 gives a notBefore of 86400
    // seconds ago.
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(toDays) * 86400);
    // The public key must be set before the subject key identifier is computed from it below.
    X509_set_pubkey(x, key);

    X509_NAME *subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Sentrel Tests"), -1, -1, 0);
    // A string type rather than MBSTRING_ASC so that lengths beyond the usual
    // 64-character limit of a CN (and embedded NULs) can be made.
    require(X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char *>(cn.data()),
                                       static_cast<int>(cn.size()), -1, 0) == 1,
            "CN not set");
    X509 *issuer = signing.issuerCert ? signing.issuerCert : x;
    // For a self-signed certificate the issuer name is its own subject.
    X509_set_issuer_name(x, X509_get_subject_name(issuer));

    addExtension(x, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(x, issuer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!ca) addExtension(x, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(x, issuer, NID_subject_key_identifier, "hash");
    if (signing.keyIdOfIssuer) addExtension(x, issuer, NID_authority_key_identifier, "keyid:always");

    // Signing comes last, because any later change to the certificate would not be covered by the
    // signature.
    require(X509_sign(x, signing.signingKey ? signing.signingKey : key, EVP_sha256()) > 0, "signing failed");
    return cert;
}

void writePem(const std::string &path, const std::vector<X509 *> &certs) {
    FILE *f = fopen(path.c_str(), "w");
    require(f != nullptr, "cannot write certificate file");
    for (X509 *c : certs)
        PEM_write_X509(f, c);
    fclose(f);
}

void writeKey(const std::string &path, EVP_PKEY *key) {
    FILE *f = fopen(path.c_str(), "w");
    require(f != nullptr, "cannot write key file");
    // The null cipher arguments write the key unencrypted, so servers can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

} // namespace

TestPki::TestPki(std::string dir) : dir_(std::move(dir)) {
    rootKey_ = newKey();
    // The root signs itself and names its own key identifier. Both CAs are valid from a day ago
    // for ten years.
    root_ =
        makeCert(serial_++, "Sentrel Test Root", rootKey_.get(), true, -1, 3650, {nullptr, nullptr, true});
    intermediateKey_ = newKey();
    intermediate_ = makeCert(serial_++, "Sentrel Test Intermediate", intermediateKey_.get(), true, -1, 3650,
                             {root_.get(), rootKey_.get(), true});
    rootFile_ = dir_ + "/root.crt";
    // Only the root is written out, as the trust anchor a client may be given. The intermediate
    // travels only in chain files.
    writePem(rootFile_, {root_.get()});
}

IssuedCert TestPki::issue(const std::string &name, const CertSpec &spec) {
    IssuedCert out;
    out.key = newKey();
    std::vector<X509 *> sentAfter;
    KeyPtr stranger;
    switch (spec.shape) {
    case ChainShape::LeafIntermediateRoot:
    case ChainShape::LeafIntermediate:
    case ChainShape::LeafOnly:
        // These three shapes share one leaf signed by the intermediate and differ only in what is
        // sent after it and where an untrusting chain ends.
        out.cert = makeCert(serial_++, spec.cn, out.key.get(), false, spec.validFromDays, spec.validToDays,
                            {intermediate_.get(), intermediateKey_.get(), true});
        if (spec.shape != ChainShape::LeafOnly) sentAfter.push_back(intermediate_.get());
        if (spec.shape == ChainShape::LeafIntermediateRoot) sentAfter.push_back(root_.get());
        out.anchor = spec.shape == ChainShape::LeafIntermediateRoot ? root_
                     : spec.shape == ChainShape::LeafIntermediate   ? intermediate_
                                                                    : out.cert;
        break;
    case ChainShape::LeafRoot:
        out.cert = makeCert(serial_++, spec.cn, out.key.get(), false, spec.validFromDays, spec.validToDays,
                            {root_.get(), rootKey_.get(), true});
        sentAfter.push_back(root_.get());
        out.anchor = root_;
        break;
    case ChainShape::SelfSigned:
        out.cert = makeCert(serial_++, spec.cn, out.key.get(), false, spec.validFromDays, spec.validToDays,
                            {nullptr, nullptr, false});
        out.anchor = out.cert;
        break;
    case ChainShape::Forged:
        // Without a key identifier the verifier takes the root as the issuer by name
        // alone and must then find that the signature is not the root's.
        stranger = newKey();
        // The stranger key signs and is then dropped when issue returns, so nothing else can
        // reproduce the signature.
        out.cert = makeCert(serial_++, spec.cn, out.key.get(), false, spec.validFromDays, spec.validToDays,
                            {root_.get(), stranger.get(), false});
        sentAfter.push_back(root_.get());
        out.anchor = root_;
        break;
    }
    // Files are named after the caller's name, so issuing twice with one name overwrites the
    // earlier files.
    out.certFile = dir_ + "/" + name + ".crt";
    out.keyFile = dir_ + "/" + name + ".key";
    writePem(out.certFile, {out.cert.get()});
    writeKey(out.keyFile, out.key.get());
    // SelfSigned and LeafOnly send nothing after the leaf, so their chainFile stays empty.
    if (!sentAfter.empty()) {
        out.chainFile = dir_ + "/" + name + ".chain";
        writePem(out.chainFile, sentAfter);
    }
    return out;
}

std::vector<unsigned char> TestPki::sha1(X509 *cert) {
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    require(X509_digest(cert, EVP_sha1(), digest.data(), &length) == 1, "digest failed");
    // The buffer is sized for any digest and then trimmed to the length returned, which is 20
    // bytes for SHA-1.
    digest.resize(length);
    return digest;
}

} // namespace testsupport

// Plays arbitrary server replies through the whole reply path of the agent's
// operations and the tunnel client's (hello, location, authentication, settings,
// key management, enrollment, renewal): the input's first byte picks the
// operation, the rest is what the server sends back, status line and header
// included. A TLS server on loopback in this process (ReplyServer) answers every
// connection with those bytes, so the code under test is the library as shipped:
// connection, header and body reading, parsing and the operation's reading of
// the tree.
//
// Run with scripts/fuzz reply SECONDS, or by hand as
//   ./reply_fuzzer -close_fd_mask=2 -dict=fuzz/reply.dict <copy of fuzz/reply_corpus>
// The reply_seeds program rebuilds the corpus from the simulator's replies.
#include "ReplyServer.h"
#include "ccc/ccc.h"
#include "ccc/tunnel_internal.h"
#include "reply_operations.h"

#include <stdlib.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using fuzzreply::die;
using fuzzreply::ecKey;
using fuzzreply::makeCert;

unsigned char g_publicKey[CCC_NAC_PUBLIC_KEY_LEN];
int g_publicKeyLength = 0;
// Enrollment writes, and renewal reads and replaces, a PKCS#12 file here.
std::string g_directory;
std::string g_p12Bytes;
const char kP12Password[] = "Fuzz1Password";

// The PDP key the authentication step encrypts the password with.
void makeAuthKey() {
    EVP_PKEY *key = EVP_RSA_gen(1024);
    unsigned char *der = nullptr;
    g_publicKeyLength = key ? i2d_PublicKey(key, &der) : -1;
    if (g_publicKeyLength <= 0 || g_publicKeyLength > CCC_NAC_PUBLIC_KEY_LEN) die("RSA key");
    memcpy(g_publicKey, der, static_cast<size_t>(g_publicKeyLength));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
}

// The certificate file a renewal sends; rewritten before each renewal, since a
// renewal the input lets succeed replaces it.
void makeP12() {
    char directory[] = "/tmp/sentrel-reply-fuzz-XXXXXX";
    if (!mkdtemp(directory)) die("temporary directory");
    g_directory = directory;
    EVP_PKEY *key = ecKey();
    X509 *cert = makeCert(key, "fuzz user", nullptr, nullptr, false);
    PKCS12 *p12 = PKCS12_create(kP12Password, "fuzz user", key, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char *der = nullptr;
    const int length = p12 ? i2d_PKCS12(p12, &der) : -1;
    if (length <= 0) die("PKCS#12");
    g_p12Bytes.assign(reinterpret_cast<const char *>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(key);
}

void runRenewal(ccc_session *s) {
    const std::string path = g_directory + "/renew.p12";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << g_p12Bytes;
    ccc_renew(s, path.c_str(), kP12Password);
}

void runEnrollment(ccc_session *s) {
    const std::string path = g_directory + "/enroll.p12";
    ccc_enroll_ex(s, "fuzz-registration-key", path.c_str(), kP12Password, CCC_ENROLL_REPLACE);
    remove(path.c_str());
}

void runRequest(ccc_session *s) {
    static const char body[] = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (0)\n\t)\n)\n";
    char *reply = nullptr;
    int32_t length = 0;
    setlite_child *tree = request(s, body, 0, &reply, &length);
    if (tree) setlite_free(tree);
    if (reply) OPENSSL_cleanse(reply, static_cast<size_t>(length > 0 ? length : 0));
    free(reply);
}

void runOperation(ccc_session *s, int operation) {
    switch (operation) {
    case kRequest:
        runRequest(s);
        break;
    case kHello:
        ccc_nac_iter(s);
        break;
    case kMethods:
        s->state = CCC_NAC_AUTH_METHODS;
        ccc_nac_iter(s);
        break;
    case kSessionConfig:
        s->state = CCC_NAC_SESSION_CONFIG;
        ccc_nac_iter(s);
        break;
    case kAuth: {
        static const char credentials[] = "user\0password";
        char *challenge = nullptr;
        memcpy(s->nac.public_key, g_publicKey, static_cast<size_t>(g_publicKeyLength));
        s->nac.public_key_len = g_publicKeyLength;
        snprintf(s->nac.login_token, sizeof s->nac.login_token, "%s", "token");
        ccc_nac_auth_step(s, 0, credentials, &challenge);
        break;
    }
    case kReauth:
        ccc_nac_start_reauth(s);
        break;
    case kKeepAlive:
        ccc_nac_send_keepalive(s);
        break;
    case kLogout:
        ccc_nac_logout(s);
        break;
    case kTunnelHello:
        ccc_iter(s);
        break;
    case kTunnelLocation:
        s->state = CCC_TUNNEL_LOCATION;
        s->local_addr = 0x7f000001;
        ccc_iter(s);
        break;
    case kTunnelAuth: {
        static const char credentials[] = "user\0password";
        char *challenge = nullptr;
        ccc_auth_step(s, 0, credentials, &challenge);
        break;
    }
    case kTunnelSettings:
        // Twice, so that the second reply replaces the policy the first one left.
        s->state = CCC_TUNNEL_SETTINGS;
        ccc_iter(s);
        s->state = CCC_TUNNEL_SETTINGS;
        ccc_iter(s);
        break;
    case kTunnelKeys:
        s->state = CCC_TUNNEL_KMP;
        ccc_iter(s);
        break;
    case kEnroll:
        runEnrollment(s);
        break;
    case kRenew:
        runRenewal(s);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzreply::startServer();
    makeAuthKey();
    makeP12();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    fuzzreply::setReply(data + 1, size - 1);
    const int operation = data[0] % kOperations;
    ccc_session *s = fuzzreply::newSession(!isTunnelOperation(operation));
    ccc_set_session_id(s, "0123456789abcdef");
    runOperation(s, operation);
    fuzzreply::endSession(s);
    return 0;
}

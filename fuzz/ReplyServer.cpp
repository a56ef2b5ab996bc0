// A TLS server on loopback inside the fuzzer's process that answers every
// connection with the bytes it was last given, so that fuzz targets drive the
// library's shipped exchange code (connection, header and body reading) with
// arbitrary replies. Also what those targets share: the library's log hook,
// test certificates and a cached TLS session to resume.
#include "ReplyServer.h"

#include "ccc/ccc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace fuzzreply {

namespace {

std::mutex g_replyMutex;
std::string g_reply;
int g_port = 0;
std::string g_fingerprint;
SSL_SESSION *g_ticket = nullptr;

} // namespace

void die(const char *what) {
    fprintf(stderr, "reply_fuzzer: %s\n", what);
    ERR_print_errors_fp(stderr);
    abort();
}

// Formats every line as a real hook would (so format faults show), then drops it.
int quietHook(const char *, unsigned long, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return 0;
}

EVP_PKEY *ecKey() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key) die("EC key");
    return key;
}

X509 *makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, bool ca) {
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256())) die("sign");
    return cert;
}

namespace {

std::string fingerprintOf(X509 *cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    char first[30], second[30];
    btoe(first, digest);
    btoe(second, digest + 8);
    return std::string(first) + " " + second;
}

// Reads the request's header and the body its Content-length names.
bool readRequest(SSL *ssl) {
    std::string request;
    char chunk[4096];
    size_t needed = std::string::npos;
    while (needed == std::string::npos || request.size() < needed) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return false;
        request.append(chunk, static_cast<size_t>(got));
        const size_t end = request.find("\n\n");
        if (needed == std::string::npos && end != std::string::npos) {
            const size_t at = request.find("Content-length: ");
            needed = end + 2 + (at < end ? strtoul(request.c_str() + at + 16, nullptr, 10) : 0);
        }
    }
    return true;
}

// Answers each connection with the current input, then closes its side and waits
// for the client to close, so that no reset cuts the reply short.
void serve(SSL_CTX *ctx, int listener) {
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval limit{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && readRequest(ssl)) {
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(g_replyMutex);
                reply = g_reply;
            }
            if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
            shutdown(fd, SHUT_WR);
            char drain[4096];
            while (recv(fd, drain, sizeof drain, 0) > 0) {
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
        close(fd);
    }
}

} // namespace

void startServer() {
    signal(SIGPIPE, SIG_IGN);
    setLogfunc(quietHook);
    ccc_lib_init();
    // Trace lines too, so that every format the library logs with is exercised.
    ccc_debug_level = 1;
    EVP_PKEY *caKey = ecKey();
    X509 *ca = makeCert(caKey, "Fuzz CA", nullptr, nullptr, true);
    EVP_PKEY *leafKey = ecKey();
    X509 *leaf = makeCert(leafKey, kCn, ca, caKey, false);
    g_fingerprint = fingerprintOf(ca);

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, leafKey) != 1 ||
        SSL_CTX_add1_chain_cert(ctx, ca) != 1)
        die("server context");

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        die("listen");
    g_port = ntohs(addr.sin_port);
    std::thread(serve, ctx, listener).detach();
}

void setReply(const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(g_replyMutex);
    g_reply.assign(reinterpret_cast<const char *>(data), size);
}

ccc_session *newSession(bool agent) {
    ccc_session *s = agent ? ccc_nac_init("127.0.0.1", g_port, 1, g_fingerprint.c_str(), kCn, "1.0")
                           : ccc_init("127.0.0.1", g_port, 1, g_fingerprint.c_str(), kCn, "1.0");
    if (!s) die("session");
    // Resuming the TLS session keeps each run cheap.
    if (g_ticket) {
        SSL_SESSION_up_ref(g_ticket);
        s->ssl_session = g_ticket;
    }
    return s;
}

void endSession(ccc_session *s) {
    if (s->ssl_session && s->ssl_session != g_ticket) {
        SSL_SESSION_free(g_ticket);
        SSL_SESSION_up_ref(s->ssl_session);
        g_ticket = s->ssl_session;
    }
    ccc_destroy(s);
}

} // namespace fuzzreply

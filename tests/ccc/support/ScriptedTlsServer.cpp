#include "ScriptedTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

// A client that hangs must not hang the test run for good.
constexpr int kSocketTimeoutSeconds = 20;

// The declared body length of a request header, 0 when none is declared.
size_t declaredLength(const std::string &header) {
    std::string lower(header);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("content-length:");
    if (at == std::string::npos) return 0;
    return static_cast<size_t>(strtoul(lower.c_str() + at + 15, nullptr, 10));
}

// Reads one request; false when the client closed before a whole header arrived
// (as a verification connection does).
bool readRequest(SSL *ssl, std::string *request) {
    char chunk[4096];
    size_t needed = std::string::npos;
    while (needed == std::string::npos || request->size() < needed) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        request->append(chunk, static_cast<size_t>(n));
        const size_t end = request->find("\n\n");
        if (needed == std::string::npos && end != std::string::npos)
            needed = end + 2 + declaredLength(request->substr(0, end));
    }
    return true;
}

} // namespace

ScriptedTlsServer::ScriptedTlsServer(X509 *cert, EVP_PKEY *key, std::vector<X509 *> chain,
                                     Responder responder)
    : responder_(std::move(responder)) {
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1)
        throw std::runtime_error("ScriptedTlsServer: certificate not accepted");
    for (X509 *c : chain)
        SSL_CTX_add1_chain_cert(ctx_, c);

    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("ScriptedTlsServer: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

ScriptedTlsServer::~ScriptedTlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

std::vector<std::string> ScriptedTlsServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedTlsServer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}

void ScriptedTlsServer::serve(int fd) {
    timeval timeout{kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string request;
    if (SSL_accept(ssl) == 1 && readRequest(ssl, &request)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const std::string reply = responder_(request);
        if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        char sink[256];
        while (SSL_read(ssl, sink, sizeof sink) > 0) {
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

} // namespace testsupport

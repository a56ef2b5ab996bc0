/*
 * Implements a loopback TLS server whose single background thread accepts connections one after
 * another. Each connection gets 20-second send and receive limits, then the optional pre-handshake
 * hook, the handshake, the handler on success, and a TLS shutdown. The destructor sets stop_ and
 * joins the thread before closing the socket and freeing the context that run uses.
 */
#include "TlsThreadServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

TlsThreadServer::TlsThreadServer(const IssuedCert &cert, Handler handler,
                                 std::function<void()> beforeHandshake)
    : handler_(std::move(handler)), beforeHandshake_(std::move(beforeHandshake)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, cert.key.get()) != 1)
        throw std::runtime_error("TlsThreadServer: cannot set up the TLS context");
    if (!cert.chainFile.empty()) {
        FILE *f = fopen(cert.chainFile.c_str(), "r");
        // Each chain certificate is added with add1, which takes its own reference, so the one
        // just read is freed. A chain file that cannot be opened adds nothing.
        while (X509 *extra = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr) {
            SSL_CTX_add1_chain_cert(ctx_, extra);
            X509_free(extra);
        }
        if (f) fclose(f);
    }

    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr.sin_port is still zero from the value-initialisation, so the kernel picks a free port
    // and getsockname reads it back.
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0)
        throw std::runtime_error("TlsThreadServer: cannot listen");
    socklen_t length = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after the context, socket and port are ready, because run uses all
    // three.
    thread_ = std::thread([this] { run(); });
}

TlsThreadServer::~TlsThreadServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The listening socket is closed only after the join, since run polls it until it stops.
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

void TlsThreadServer::run() {
    while (!stop_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        const timeval limit{20, 0};
        // These limits bound every SSL_read and SSL_write, including those in drain, so a silent
        // or stalled client releases the thread after 20 seconds.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The hook runs after the TCP accept but before SSL_accept, while the client is waiting
        // for the server's hello.
        if (beforeHandshake_) beforeHandshake_();
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // Connections whose handshake fails skip the handler and are freed and closed straight
        // away.
        if (SSL_accept(ssl) == 1) {
            handler_(ssl);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    }
}

size_t TlsThreadServer::drain(SSL *ssl) {
    size_t total = 0;
    char buffer[16384];
    int got;
    // The loop ends at the client's close, an error or the receive timeout.
    while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        total += static_cast<size_t>(got);
    return total;
}

} // namespace testsupport

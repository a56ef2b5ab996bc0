// A TLS server in a thread of the test, for exchanges that s_server cannot script
// (partial replies, silence, a server that stops reading). Each accepted connection
// runs the handler after a successful handshake, then is shut down. An optional
// hook runs before the handshake, while the client waits for the server's hello.
#pragma once

#include "TestPki.h"

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <thread>

namespace testsupport {

class TlsThreadServer {
public:
    using Handler = std::function<void(SSL *)>;

    TlsThreadServer(const IssuedCert &cert, Handler handler, std::function<void()> beforeHandshake = {});
    ~TlsThreadServer();
    TlsThreadServer(const TlsThreadServer &) = delete;
    TlsThreadServer &operator=(const TlsThreadServer &) = delete;

    int port() const { return port_; }

    // Reads until the client closes the connection (or 20 seconds pass); returns
    // how many bytes arrived.
    static size_t drain(SSL *ssl);

private:
    void run();

    Handler handler_;
    std::function<void()> beforeHandshake_;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace testsupport

// A TLS server on a thread of the test process (127.0.0.1, ephemeral port) that
// answers each request with bytes the test scripts: header lines, lengths and
// silences that a stock server cannot be made to produce.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedTlsServer {
public:
    // Given one request (header and as much body as its Content-length names), returns
    // the raw bytes to send back; empty sends nothing. After replying the server waits
    // until the client closes, so a short or missing reply leaves the client waiting.
    using Responder = std::function<std::string(const std::string &request)>;

    // Presents `cert` (followed by `chain`) with `key`.
    ScriptedTlsServer(X509 *cert, EVP_PKEY *key, std::vector<X509 *> chain, Responder responder);
    ~ScriptedTlsServer();
    ScriptedTlsServer(const ScriptedTlsServer &) = delete;
    ScriptedTlsServer &operator=(const ScriptedTlsServer &) = delete;

    int port() const { return port_; }
    // Every request received so far, one per connection that sent one.
    std::vector<std::string> requests() const;

private:
    void run();
    void serve(int fd);

    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    Responder responder_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace testsupport

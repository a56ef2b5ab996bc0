// A TLS server in a thread of the test that reads each request (header and the body
// its Content-length names), keeps it, and answers with bytes the test scripts:
// header lines, lengths and silences a stock server cannot be made to produce.
#pragma once

#include "TlsThreadServer.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedTlsServer {
public:
    // Given one request, returns the raw bytes to send back; empty sends nothing.
    // After replying the server waits until the client closes, so a short or
    // missing reply leaves the client waiting for the rest.
    using Responder = std::function<std::string(const std::string &request)>;

    ScriptedTlsServer(const IssuedCert &cert, Responder responder);

    int port() const { return server_.port(); }
    // Every request received so far, one per connection that sent one (a
    // verification connection sends none).
    std::vector<std::string> requests() const;

    // Reads one request (its header and the body its Content-length names) from a
    // connection; false when the client closed before a whole one arrived.
    static bool readRequest(SSL *ssl, std::string *request);

private:
    void serve(SSL *ssl);

    Responder responder_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    TlsThreadServer server_; // last: its thread stops before the members it uses go
};

} // namespace testsupport

/*
 * Wraps a TlsThreadServer whose handler reads one request per connection, records it, and writes
 * back whatever the test's responder returns. It then drains the connection until the client
 * closes. Requests are recorded under the mutex before the responder runs, so requests() already
 * shows a request whose reply is still being produced.
 */
#include "ScriptedTlsServer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace testsupport {

namespace {

// The declared body length of a request header, 0 when none is declared.
size_t declaredLength(std::string header) {
    // Matching happens on a lowercased copy, so the header name is found in any letter case.
    std::transform(header.begin(), header.end(), header.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    const size_t at = header.find("content-length:");
    if (at == std::string::npos) return 0;
    // The 15 skips the text "content-length:". strtoul skips leading spaces and gives 0 when no
    // digits follow.
    return static_cast<size_t>(strtoul(header.c_str() + at + 15, nullptr, 10));
}

} // namespace

bool ScriptedTlsServer::readRequest(SSL *ssl, std::string *request) {
    char chunk[4096];
    size_t needed = std::string::npos;
    // needed stays npos until the blank line is seen, then becomes the header length plus 2 plus
    // the body. For example, a blank line at offset 40 with a length of 5 needs 47 bytes.
    while (needed == std::string::npos || request->size() < needed) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        request->append(chunk, static_cast<size_t>(n));
        // Only LF LF is looked for as the end of the header.
        const size_t end = request->find("\n\n");
        if (needed == std::string::npos && end != std::string::npos)
            needed = end + 2 + declaredLength(request->substr(0, end));
    }
    return true;
}

ScriptedTlsServer::ScriptedTlsServer(const IssuedCert &cert, Responder responder)
    : responder_(std::move(responder)), server_(cert, [this](SSL *ssl) { serve(ssl); }) {}

std::vector<std::string> ScriptedTlsServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptedTlsServer::serve(SSL *ssl) {
    std::string request;
    if (!readRequest(ssl, &request)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    // An empty reply writes nothing, and drain then keeps the connection open until the client
    // closes it or 20 seconds pass.
    const std::string reply = responder_(request);
    if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    TlsThreadServer::drain(ssl);
}

} // namespace testsupport

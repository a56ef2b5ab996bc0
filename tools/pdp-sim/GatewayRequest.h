// One request to the gateway side as read from its body, with the places of the
// values that must not reach the record.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ccc/ccc.h"
#include "pdp-sim/GatewayProtocol.h"

namespace sentrel::pdpsim {

struct GatewayProtocol::Request {
    explicit Request(const std::string &body);
    ~Request();
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // The value under path ("RequestData/username"), or empty.
    std::string value(const char *path) const;
    // The same, and its place in the body is left out of the record.
    std::string secret(const char *path);
    std::string redactedBody() const;

    const std::string &body;
    setlite_child *root = nullptr;
    std::string type, id, sessionId;
    std::string path, peer;
    X509 *peerCert = nullptr;
    bool known = false; // the session (or dialogue) was one of ours when the request came
    std::optional<std::string> user;

private:
    setlite_child *find(const char *path) const;
    std::vector<std::pair<size_t, size_t>> secrets_; // offset, length in body
};

// The fields the tunnel client scrambles: hexadecimal text to plain text and back.
std::string unscramble(const std::string &hex);
std::string scramble(const std::string &plain);

} // namespace sentrel::pdpsim

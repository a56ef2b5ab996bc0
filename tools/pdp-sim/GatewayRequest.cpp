/*
 * Parses a request body with setlite_read and answers slash-separated paths such as
 * "RequestHeader/type" by walking one colon-prefixed child per part. Values read through secret
 * have their offsets remembered, so redactedBody can replace them in a copy of the body while the
 * body itself stays as it was. scramble and unscramble wrap e and d for the fields the tunnel
 * client scrambles.
 */
#include "pdp-sim/GatewayRequest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace sentrel::pdpsim {

GatewayProtocol::Request::Request(const std::string &text) : body(text) {
    uint32_t position = 0;
    int32_t remaining = static_cast<int32_t>(body.size());
    // If setlite_read gives no root, every value is empty, so the type is empty and handle answers
    // 601.
    root = setlite_read(body.data(), &position, &remaining);
    type = value("RequestHeader/type");
    id = value("RequestHeader/id");
    sessionId = value("RequestHeader/session_id");
}

GatewayProtocol::Request::~Request() {
    if (root) setlite_free(root);
}

setlite_child *GatewayProtocol::Request::find(const char *path) const {
    setlite_child *node = root;
    const char *part = path;
    while (node && *part) {
        const char *slash = std::strchr(part, '/');
        const size_t length = slash ? static_cast<size_t>(slash - part) : std::strlen(part);
        std::string attr = ":" + std::string(part, length);
        // Only the first child of each name is followed; e.g. "RequestData/username" looks up
        // :RequestData, then :username under it.
        node = setlite_first(node, attr.c_str(), static_cast<uint32_t>(attr.size()));
        // An empty path, or a slash at the end, stops the walk at the node reached so far.
        part += length + (slash ? 1 : 0);
    }
    return node;
}

std::string GatewayProtocol::Request::value(const char *path) const {
    setlite_child *node = find(path);
    return node ? std::string(node->name, node->name_len) : std::string();
}

std::string GatewayProtocol::Request::secret(const char *path) {
    setlite_child *node = find(path);
    if (!node) return {};
    if (node->name_len > 0)
        secrets_.emplace_back(static_cast<size_t>(node->name - body.data()), node->name_len);
    return std::string(node->name, node->name_len);
}

std::string GatewayProtocol::Request::redactedBody() const {
    std::string out = body;
    auto places = secrets_;
    // From the back, so that earlier offsets stay where they were.
    std::sort(places.rbegin(), places.rend());
    for (const auto &[offset, length] : places)
        out.replace(offset, length, "<redacted>");
    return out;
}

std::string unscramble(const std::string &hex) {
    std::string buffer = hex;
    d(reinterpret_cast<unsigned char *>(buffer.data()), static_cast<int32_t>(buffer.size()));
    // The plain text stops at the first zero byte and is at most half the input length, e.g. a
    // 10-character input gives at most 5 characters.
    std::string plain(buffer.c_str(), std::min(std::strlen(buffer.c_str()), hex.size() / 2));
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return plain;
}

std::string scramble(const std::string &plain) {
    // The buffer is twice the plain length with the plain text at its front; e gets the buffer and
    // the plain length, and the whole buffer is returned.
    std::string buffer(plain.size() * 2, '\0');
    std::memcpy(buffer.data(), plain.data(), plain.size());
    e(reinterpret_cast<unsigned char *>(buffer.data()), static_cast<int32_t>(plain.size()));
    return buffer;
}

} // namespace sentrel::pdpsim

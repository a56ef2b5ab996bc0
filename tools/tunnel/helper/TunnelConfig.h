// The tunnel configuration text the wrapper writes to the helper: an 11-byte
// header with the text's length, then "name=value" lines. The reader checks the
// whole text before anything is taken from it, so a bad line never leaves half a
// configuration behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::tunnel {

constexpr size_t kHeaderLength = 11;       // "0x%08x\n"
constexpr size_t kMaxConfigLength = 65535; // the wrapper builds it in 64 KiB

// An IPv4 destination, host byte order.
struct Route {
    uint32_t address = 0;
    uint32_t mask = 0;
    bool operator==(const Route &) const = default;
    auto operator<=>(const Route &) const = default;
    int prefixLength() const;
    std::string text() const; // "10.1.0.0/16"
};

// The office-mode network: what the helper puts on the system.
struct NetworkConfig {
    uint32_t address = 0; // 0: none
    uint32_t mask = 0;
    std::vector<std::string> searchDomains;
    std::vector<uint32_t> dnsServers; // in order, unset ones left out
    std::vector<Route> routes;
    bool operator==(const NetworkConfig &) const = default;
};

// A key as the hex text it came in, wiped when it goes.
class KeyText {
public:
    KeyText() = default;
    explicit KeyText(std::string_view hex) : hex_(hex) {}
    KeyText(const KeyText &other) : hex_(other.hex_) {}
    KeyText &operator=(const KeyText &other);
    ~KeyText();
    const std::string &hex() const { return hex_; }
    size_t bytes() const { return hex_.size() / 2; }

private:
    std::string hex_;
};

struct TunnelConfig {
    uint32_t lifetime = 0; // seconds since 1970 when the keys expire
    uint32_t peer = 0;     // the gateway's address
    uint32_t localAddress = 0;
    uint16_t udpPort = 0; // 0: no UDP encapsulation
    std::string authAlg, cryptAlg;
    uint32_t encSpi = 0, decSpi = 0;
    KeyText encAuthKey, encEncKey, decAuthKey, decEncKey;
    // False in an update means the network part did not change: keep what is applied.
    bool netConf = false;
    NetworkConfig network;
};

// The text's length from a header; false with the reason in *error.
bool parseHeader(std::string_view header, size_t *length, std::string *error);
// A whole configuration text; false with the first fault (and its line) in *error.
bool parseConfig(std::string_view text, TunnelConfig *out, std::string *error);

std::string dotted(uint32_t address);

} // namespace sentrel::tunnel

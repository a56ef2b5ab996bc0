// The DNS servers and search domains of one link, handed to systemd-resolved
// over the system bus (org.freedesktop.resolve1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sentrel::tunnel {

class ResolvedLink {
public:
    explicit ResolvedLink(int ifindex) : ifindex_(ifindex) {}
    // Each returns whether resolved took it; *error says why not.
    bool set(const std::vector<uint32_t> &servers, const std::vector<std::string> &domains,
             std::string *error);
    bool revert(std::string *error);

private:
    int ifindex_;
};

} // namespace sentrel::tunnel

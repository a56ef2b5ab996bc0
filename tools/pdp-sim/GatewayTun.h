// The gateway's TUN device (--gw-tun NAME): inner packets from tunnel clients
// are written to it, and what the system routes into it (the office network
// goes there) is read back for the clients. Non-persistent: it goes with the
// process. Needs CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <string>

namespace sentrel::pdpsim {

class GatewayTun {
public:
    GatewayTun() = default;
    ~GatewayTun();
    GatewayTun(const GatewayTun &) = delete;
    GatewayTun &operator=(const GatewayTun &) = delete;

    // Creates the device, brings it up and routes network/mask (host byte
    // order) into it; false with the reason.
    bool open(const std::string &name, uint32_t network, uint32_t mask, std::string *error);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace sentrel::pdpsim

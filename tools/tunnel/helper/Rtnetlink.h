// Addresses, routes and link state of one interface through an rtnetlink socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {

class Rtnetlink {
public:
    Rtnetlink() = default;
    ~Rtnetlink();
    Rtnetlink(const Rtnetlink &) = delete;
    Rtnetlink &operator=(const Rtnetlink &) = delete;

    // 0, or the errno that stopped it; each call below returns the kernel's answer the same way.
    int open();
    int setUp(int ifindex);
    int address(bool add, int ifindex, const Route &addressAndMask);
    // A route in the main table through the interface, marked as added by a user.
    int route(bool add, int ifindex, const Route &destination);

    // What the kernel holds for the interface: its IPv4 addresses (with their
    // prefixes) and the destinations of the main table's routes through it.
    int addresses(int ifindex, std::vector<Route> *out);
    int routes(int ifindex, std::vector<Route> *out);

private:
    int request(void *message, uint32_t length);
    // Sends a dump request and hands each answer to take until the dump is done.
    template <typename Take> int dump(void *message, uint32_t length, Take take);
    int fd_ = -1;
    uint32_t seq_ = 0;
};

} // namespace sentrel::tunnel

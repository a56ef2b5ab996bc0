// The networks this machine reaches directly through its other interfaces, and
// the office-mode addresses that would collide with them: an address inside the
// desktop's LAN would take part of the LAN away from its own interface.
#pragma once

#include <string>
#include <vector>

#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {

struct LocalNetwork {
    std::string device;
    Route network; // an address of the device and its prefix
};

// Every IPv4 address of every interface but exceptDevice, with its prefix.
std::vector<LocalNetwork> localNetworks(const std::string &exceptDevice);

// Why the office-mode address cannot be taken ("" when it can): it is the
// gateway's own address, or it lies in a network another interface is on.
std::string officeAddressConflict(uint32_t address, uint32_t gateway,
                                  const std::vector<LocalNetwork> &networks);

} // namespace sentrel::tunnel

// The changes that take the system from the network part applied so far to the
// one wanted, as steps that can be printed (a dry run) or carried out.
#pragma once

#include <string>
#include <vector>

#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {

struct Step {
    enum class Kind { LinkUp, AddAddress, RemoveAddress, AddRoute, RemoveRoute, SetDns, RevertDns };
    Kind kind;
    Route target; // the address and mask, or the route
    std::vector<uint32_t> dnsServers;
    std::vector<std::string> searchDomains;

    std::string describe() const;
    // The step that undoes this one, for the kinds a failure rolls back.
    Step inverse() const;
};

// What goes on the system for a configuration: the office-mode address alone
// (a /32), and the policy's routes less the gateway's address, keepOut and the
// destinations no tunnel carries.
NetworkConfig deviceNetwork(const TunnelConfig &config, const std::vector<uint32_t> &keepOut);
// From nothing (applied is none: a new device) or from what is applied.
std::vector<Step> planChanges(const NetworkConfig *applied, const NetworkConfig &wanted);
// Everything that was added, removed in the reverse order.
std::vector<Step> planRemoval(const NetworkConfig &applied);

} // namespace sentrel::tunnel

// The destinations the helper routes through the tunnel: those the policy names,
// less every address that must never go through it. A route to the gateway (or
// the proxy that reaches it) through its own tunnel would cut the tunnel; a
// multicast, loopback, "this network" or limited-broadcast route is not
// something a tunnel can carry. Such an entry is split around what it must not
// cover, so a full-tunnel policy keeps the rest.
#pragma once

#include <cstdint>
#include <vector>

#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {

// The policy's destinations less keepOut (single addresses) and the blocks no
// tunnel carries, as the fewest blocks aligned on their own size, in address
// order. Overlapping or adjacent entries are merged first: the same addresses,
// fewer routes.
std::vector<Route> tunnelRoutes(const std::vector<Route> &policy, const std::vector<uint32_t> &keepOut);

// Whether any of routes covers address.
bool covers(const std::vector<Route> &routes, uint32_t address);

} // namespace sentrel::tunnel

/*
 * Plans and describes the steps that move the device's network from one NetworkConfig to another.
 * planChanges diffs the applied and wanted configs into an ordered list. planRemoval lists the
 * steps that take down an applied config, and Step::inverse gives the steps for a rollback. The
 * order of the steps keeps routes alive while the address changes.
 */
#include "tunnel/helper/NetworkPlan.h"

#include <algorithm>

#include "tunnel/helper/TunnelRoutes.h"

namespace sentrel::tunnel {
namespace {

bool contains(const std::vector<Route> &list, const Route &r) {
    return std::find(list.begin(), list.end(), r) != list.end();
}

bool hasDns(const NetworkConfig &n) {
    return !n.dnsServers.empty() || !n.searchDomains.empty();
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : " ") + item;
    // An empty list reads as "none" in a description.
    return out.empty() ? "none" : out;
}

// The office-mode address goes on the device alone: with the gateway's mask the
// kernel would add a route for the whole office network that the policy never
// named, one that may hold the gateway itself or the desktop's own LAN.
Route addressOf(const NetworkConfig &n) {
    return Route{n.address, 0xFFFFFFFFu};
}

} // namespace

std::string Step::describe() const {
    std::vector<std::string> servers;
    for (uint32_t a : dnsServers)
        servers.push_back(dotted(a));
    switch (kind) {
    case Kind::LinkUp:
        return "bring the device up";
    case Kind::AddAddress:
        return "add address " + target.text();
    case Kind::RemoveAddress:
        return "remove address " + target.text();
    case Kind::AddRoute:
        return "add route " + target.text();
    case Kind::RemoveRoute:
        return "remove route " + target.text();
    case Kind::SetDns:
        return "set DNS servers " + joined(servers) + ", search domains " + joined(searchDomains);
    case Kind::RevertDns:
        return "drop the device's DNS servers and search domains";
    }
    return {};
}

Step Step::inverse() const {
    // Only the add and remove kinds flip; LinkUp and the DNS steps come back unchanged.
    Step s = *this;
    switch (kind) {
    case Kind::AddAddress:
        s.kind = Kind::RemoveAddress;
        break;
    case Kind::RemoveAddress:
        s.kind = Kind::AddAddress;
        break;
    case Kind::AddRoute:
        s.kind = Kind::RemoveRoute;
        break;
    case Kind::RemoveRoute:
        s.kind = Kind::AddRoute;
        break;
    default:
        break;
    }
    return s;
}

NetworkConfig deviceNetwork(const TunnelConfig &config, const std::vector<uint32_t> &keepOut) {
    NetworkConfig n = config.network;
    // The mask is /32 whenever there is an address and 0 otherwise, matching addressOf.
    n.mask = n.address ? 0xFFFFFFFFu : 0;
    std::vector<uint32_t> outside = keepOut;
    // config.peer is added to the addresses that tunnelRoutes keeps out of the routes.
    outside.push_back(config.peer);
    n.routes = tunnelRoutes(config.network.routes, outside);
    return n;
}

std::vector<Step> planChanges(const NetworkConfig *applied, const NetworkConfig &wanted) {
    // A default config stands for a new device, so every wanted item is planned as an addition,
    // with LinkUp first.
    static const NetworkConfig nothing;
    const NetworkConfig &from = applied ? *applied : nothing;
    std::vector<Step> steps;
    if (!applied) steps.push_back({Step::Kind::LinkUp, {}, {}, {}});
    for (const Route &r : from.routes)
        if (!contains(wanted.routes, r)) steps.push_back({Step::Kind::RemoveRoute, r, {}, {}});
    // The new address goes on before the old one comes off: the kernel drops
    // every route through a device that loses its last IPv4 address.
    if (from.address != wanted.address) {
        if (wanted.address) steps.push_back({Step::Kind::AddAddress, addressOf(wanted), {}, {}});
        if (from.address) steps.push_back({Step::Kind::RemoveAddress, addressOf(from), {}, {}});
    }
    // New routes are added after the address change.
    for (const Route &r : wanted.routes)
        if (!contains(from.routes, r)) steps.push_back({Step::Kind::AddRoute, r, {}, {}});
    // DNS changes as a whole: any difference in servers or domains sets the full wanted lists, or
    // reverts when the wanted config has none.
    if (from.dnsServers != wanted.dnsServers || from.searchDomains != wanted.searchDomains) {
        if (hasDns(wanted))
            steps.push_back({Step::Kind::SetDns, {}, wanted.dnsServers, wanted.searchDomains});
        else
            steps.push_back({Step::Kind::RevertDns, {}, {}, {}});
    }
    return steps;
}

std::vector<Step> planRemoval(const NetworkConfig &applied) {
    std::vector<Step> steps;
    // DNS is reverted first and the address is removed last, after all routes, in reverse
    // insertion order.
    if (hasDns(applied)) steps.push_back({Step::Kind::RevertDns, {}, {}, {}});
    for (auto r = applied.routes.rbegin(); r != applied.routes.rend(); ++r)
        steps.push_back({Step::Kind::RemoveRoute, *r, {}, {}});
    if (applied.address) steps.push_back({Step::Kind::RemoveAddress, addressOf(applied), {}, {}});
    return steps;
}

} // namespace sentrel::tunnel

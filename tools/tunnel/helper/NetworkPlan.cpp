#include "tunnel/helper/NetworkPlan.h"

#include <algorithm>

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
    return out.empty() ? "none" : out;
}

Route addressOf(const NetworkConfig &n) {
    return Route{n.address, n.mask};
}

} // namespace

std::string Step::describe() const {
    std::vector<std::string> servers;
    for (uint32_t a : dnsServers)
        servers.push_back(dotted(a));
    const std::string withMask = dotted(target.address) + "/" + std::to_string(target.prefixLength());
    switch (kind) {
    case Kind::LinkUp:
        return "bring the device up";
    case Kind::AddAddress:
        return "add address " + withMask;
    case Kind::RemoveAddress:
        return "remove address " + withMask;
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

std::vector<Step> planChanges(const NetworkConfig *applied, const NetworkConfig &wanted) {
    static const NetworkConfig nothing;
    const NetworkConfig &from = applied ? *applied : nothing;
    std::vector<Step> steps;
    if (!applied) steps.push_back({Step::Kind::LinkUp, {}, {}, {}});
    for (const Route &r : from.routes)
        if (!contains(wanted.routes, r)) steps.push_back({Step::Kind::RemoveRoute, r, {}, {}});
    if (addressOf(from) != addressOf(wanted)) {
        if (from.address) steps.push_back({Step::Kind::RemoveAddress, addressOf(from), {}, {}});
        if (wanted.address) steps.push_back({Step::Kind::AddAddress, addressOf(wanted), {}, {}});
    }
    for (const Route &r : wanted.routes)
        if (!contains(from.routes, r)) steps.push_back({Step::Kind::AddRoute, r, {}, {}});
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
    if (hasDns(applied)) steps.push_back({Step::Kind::RevertDns, {}, {}, {}});
    for (auto r = applied.routes.rbegin(); r != applied.routes.rend(); ++r)
        steps.push_back({Step::Kind::RemoveRoute, *r, {}, {}});
    if (applied.address) steps.push_back({Step::Kind::RemoveAddress, addressOf(applied), {}, {}});
    return steps;
}

} // namespace sentrel::tunnel

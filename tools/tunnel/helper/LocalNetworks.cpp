/*
 * Lists the IPv4 addresses and masks of the machine's interfaces, and checks an office-mode
 * address against them and against the gateway.
 */
#include "tunnel/helper/LocalNetworks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace sentrel::tunnel {

std::vector<LocalNetwork> localNetworks(const std::string &exceptDevice) {
    std::vector<LocalNetwork> out;
    ifaddrs *list = nullptr;
    // If the interface list cannot be read, the result is empty and so no conflict is found.
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name || exceptDevice == i->ifa_name)
            continue;
        const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        // Addresses and masks are converted to host order. An address with no netmask counts as a
        // /32.
        const uint32_t mask =
            i->ifa_netmask ? ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr)
                           : 0xFFFFFFFFu;
        out.push_back({i->ifa_name, {address, mask}});
    }
    freeifaddrs(list);
    return out;
}

std::string officeAddressConflict(uint32_t address, uint32_t gateway,
                                  const std::vector<LocalNetwork> &networks) {
    // An address of 0 means none was given, so there is nothing to conflict.
    if (address == 0) return "";
    if (address == gateway)
        return "the office-mode address " + dotted(address) + " is the gateway's own address";
    for (const LocalNetwork &n : networks) {
        if ((address & n.network.mask) != (n.network.address & n.network.mask)) continue;
        const Route net{n.network.address & n.network.mask, n.network.mask};
        return "the office-mode address " + dotted(address) + " lies in " + net.text() + ", the network of " +
               n.device + " (" + dotted(n.network.address) + ")";
    }
    return "";
}

} // namespace sentrel::tunnel

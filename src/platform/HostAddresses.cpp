/*
 * Walks the interface list from getifaddrs, turns each IPv4 or IPv6 address into text with
 * inet_ntop, and frees the list once the walk is done.
 */
#include "platform/HostAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sentrel::platform {

QStringList hostAddresses() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    QStringList addresses;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry can have a null ifa_addr; reading its family would dereference null.
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = entry->ifa_addr->sa_family;
        const void *address = nullptr;
        if (family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr;
        // Other families leave address null and are skipped, as is any address inet_ntop cannot
        // format.
        if (address == nullptr || inet_ntop(family, address, text, sizeof text) == nullptr) continue;
        addresses.append(QString::fromLatin1(text));
    }
    freeifaddrs(list);
    return addresses;
}

} // namespace sentrel::platform

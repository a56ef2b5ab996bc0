/*
 * Creates a tun device without packet information, brings it up and routes the office network
 * through it, so that packets to office-mode addresses reach fd_. fd_ is non-blocking, is closed
 * by the destructor, and holds the device only once open has succeeded.
 */
#include "pdp-sim/GatewayTun.h"

#include <net/if.h> // before the kernel headers, which defer to it

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::pdpsim {
namespace {

// Packs a host-order IPv4 address into the generic sockaddr that the rtentry fields take.
sockaddr inet(uint32_t address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(address);
    sockaddr out{};
    memcpy(&out, &in, sizeof in);
    return out;
}

} // namespace

GatewayTun::~GatewayTun() {
    if (fd_ >= 0) close(fd_);
}

bool GatewayTun::open(const std::string &name, uint32_t network, uint32_t mask, std::string *error) {
    auto fail = [&](const std::string &what) {
        *error = "--gw-tun " + name + ": " + what + ": " + strerror(errno);
        return false;
    };
    // ifr_name holds IFNAMSIZ bytes including its terminating zero, so a name may have at most
    // IFNAMSIZ - 1 characters.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        errno = EINVAL;
        return fail("not a device name");
    }
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return fail("/dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &request) != 0) return fail("TUNSETIFF");
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return fail("socket");
    // The flags are read first and IFF_UP added, so the device's other flags are kept.
    bool ok = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    if (!ok) {
        close(control);
        return fail("bringing it up");
    }
    rtentry route{};
    route.rt_dst = inet(network & mask);
    route.rt_genmask = inet(mask);
    route.rt_flags = RTF_UP;
    char device[IFNAMSIZ] = {};
    strncpy(device, name.c_str(), IFNAMSIZ - 1);
    route.rt_dev = device;
    // An identical route that already exists counts as success, so opening the same device and
    // network again does not fail.
    ok = ioctl(control, SIOCADDRT, &route) == 0 || errno == EEXIST;
    close(control);
    return ok || fail("the route to the office network");
}

} // namespace sentrel::pdpsim

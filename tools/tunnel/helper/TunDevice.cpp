#include "tunnel/helper/TunDevice.h"

#include <net/if.h> // before the kernel headers, which defer to it

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::tunnel {

TunDevice::~TunDevice() {
    close();
}

int TunDevice::create(const std::string &nameTemplate) {
    if (nameTemplate.empty() || nameTemplate.size() >= IFNAMSIZ) return EINVAL;
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return errno;
    ifreq request{};
    // Never an existing device: a persistent one, attached to, would keep the
    // addresses and routes put on it after this helper ends however it ends.
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
    memcpy(request.ifr_name, nameTemplate.data(), nameTemplate.size());
    if (ioctl(fd_, TUNSETIFF, &request) != 0) {
        const int reason = errno;
        close();
        return reason;
    }
    name_.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    index_ = static_cast<int>(if_nametoindex(name_.c_str()));
    if (index_ == 0) {
        const int reason = errno;
        close();
        return reason;
    }
    return 0;
}

void TunDevice::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

} // namespace sentrel::tunnel

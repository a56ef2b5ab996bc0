// A TUN device that lives as long as this object holds it open: when the helper
// ends, however it ends, the kernel removes the device with its addresses and routes.
#pragma once

#include <string>

namespace sentrel::tunnel {

class TunDevice {
public:
    TunDevice() = default;
    ~TunDevice();
    TunDevice(const TunDevice &) = delete;
    TunDevice &operator=(const TunDevice &) = delete;

    // nameTemplate may hold "%d" for the kernel to number. 0 or an errno (EBUSY:
    // a device of that name exists).
    int create(const std::string &nameTemplate);
    void close();
    const std::string &name() const { return name_; }
    int index() const { return index_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string name_;
    int index_ = 0;
};

} // namespace sentrel::tunnel

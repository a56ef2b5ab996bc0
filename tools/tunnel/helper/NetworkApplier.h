// Carries out plan steps on a TUN device of its own: links, addresses and routes
// through rtnetlink, DNS through systemd-resolved. Keeps the record of what it
// actually put on the system, so that an update or the stop touches only that.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tunnel/helper/NetworkPlan.h"
#include "tunnel/helper/Rtnetlink.h"
#include "tunnel/helper/TunDevice.h"

namespace sentrel::tunnel {

class NetworkApplier {
public:
    // Notes on what could not be applied (a DNS service that is not there) or
    // had to be put back go to report, one line each.
    explicit NetworkApplier(std::ostream &report) : report_(report) {}

    bool createDevice(const std::string &nameTemplate, std::string *error);
    const std::string &deviceName() const { return device_.name(); }
    int deviceFd() const { return device_.fd(); }

    // All steps or none: a failing step undoes the ones before it, and false
    // comes back with the reason. Soft failures are reported and skipped.
    bool apply(const std::vector<Step> &steps, std::string *error);
    // Compares what the kernel holds on the device with what was applied, and
    // puts back an address or route the kernel dropped; false with the reason
    // when it cannot, so that the tunnel is never believed whole when it is not.
    bool checkKernel(std::string *error);
    // Takes everything down that was added, going on past failures, then
    // removes the device.
    void removeAll();
    const NetworkConfig &applied() const { return applied_; }

private:
    // 0 when done; an errno for a step that must undo the plan; -1 for a soft failure.
    int carryOut(const Step &step);
    void note(const std::string &line) { report_ << "sentrel-tunnel-helper: " << line << std::endl; }

    std::ostream &report_;
    TunDevice device_;
    Rtnetlink netlink_;
    NetworkConfig applied_;
};

} // namespace sentrel::tunnel

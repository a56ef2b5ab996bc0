#include "tunnel/helper/TunnelHelper.h"

#include <openssl/crypto.h>

#include "tunnel/helper/DesktopPolicyEnforcer.h"
#include "tunnel/helper/Datapath.h"
#include "tunnel/helper/NetworkApplier.h"
#include "tunnel/helper/NetworkPlan.h"
#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {
namespace {

const char kPrefix[] = "sentrel-tunnel-helper: ";

enum class Next {
    Config,
    Refused, // a whole text that does not pass; the stream goes on after it
    End,
    Broken, // the stream cannot be followed any more
};

// The next configuration, parsed; the text held keys and is wiped. Desktop
// policies that come before it go to the enforcer.
Next nextConfig(ConfigInput &input, TunnelConfig *config, std::string *error, DesktopPolicyEnforcer &policy) {
    std::string text;
    Next next = Next::Config;
    ConfigInput::Result result;
    while ((result = input.next(&text, error)) == ConfigInput::Result::Policy ||
           result == ConfigInput::Result::PolicyBroken) {
        if (result == ConfigInput::Result::Policy)
            policy.received(text);
        else
            policy.channelBroken(*error);
    }
    switch (result) {
    case ConfigInput::Result::Policy:
    case ConfigInput::Result::PolicyBroken:
    case ConfigInput::Result::End:
        return Next::End;
    case ConfigInput::Result::Broken:
        return Next::Broken;
    case ConfigInput::Result::Config:
        if (!parseConfig(text, config, error) || !checkDatapathKeys(*config, error)) {
            *error = "configuration refused: " + *error;
            next = Next::Refused;
        }
    }
    OPENSSL_cleanse(text.data(), text.size());
    return next;
}

void printPlan(std::ostream &out, const std::string &heading, const std::vector<Step> &steps) {
    out << heading << "\n";
    for (const Step &step : steps)
        out << "  " << step.describe() << "\n";
    if (steps.empty()) out << "  nothing\n";
    out.flush();
}

// --dry-run: every configuration's changes are printed, nothing is applied.
int dryRun(ConfigInput &input, const TunnelConfig &first, const HelperOptions &options, std::ostream &out,
           std::ostream &err, DesktopPolicyEnforcer &policy) {
    NetworkConfig planned = first.network;
    printPlan(out, "create TUN device " + options.deviceName + ", then:", planChanges(nullptr, planned));
    policy.tunnelUp(options.deviceName, first);
    for (;;) {
        TunnelConfig next;
        std::string error;
        switch (nextConfig(input, &next, &error, policy)) {
        case Next::End:
            printPlan(out, "at the end:", planRemoval(planned));
            out << "  remove TUN device\n";
            return kExitStopped;
        case Next::Refused:
        case Next::Broken:
            err << kPrefix << error << std::endl;
            return kExitRefused;
        case Next::Config:
            policy.tunnelUp(options.deviceName, next);
            if (!next.netConf) {
                printPlan(out, "update (new keys, network unchanged):", {});
                continue;
            }
            printPlan(out, "update:", planChanges(&planned, next.network));
            planned = next.network;
        }
    }
}

// Starts the datapath or hands it new keys.
bool carry(Datapath &datapath, const TunnelConfig &config, std::ostream &err) {
    std::string error;
    if (datapath.update(config, &error)) return true;
    err << kPrefix << error << std::endl;
    return false;
}

} // namespace

int runHelper(ConfigInput &input, const HelperOptions &options, std::ostream &out, std::ostream &err) {
    TunnelConfig config;
    std::string error;
    DesktopPolicyEnforcer policy(options, out, err);
    switch (nextConfig(input, &config, &error, policy)) {
    case Next::End:
        return kExitStopped;
    case Next::Refused:
    case Next::Broken:
        err << kPrefix << error << std::endl;
        return kExitRefused;
    case Next::Config:
        break;
    }
    if (options.dryRun) return dryRun(input, config, options, out, err, policy);
    if (!options.permitted) {
        err << kPrefix << "not permitted to configure the network (CAP_NET_ADMIN is needed); it would:\n";
        printPlan(
            err, "create TUN device " + options.deviceName + ", then:", planChanges(nullptr, config.network));
        return kExitNotPermitted;
    }

    NetworkApplier applier(err);
    if (!applier.createDevice(options.deviceName, &error) ||
        !applier.apply(planChanges(nullptr, config.network), &error)) {
        err << kPrefix << error << std::endl;
        applier.removeAll();
        return kExitFailed;
    }
    const std::string device = applier.deviceName();
    err << kPrefix << device << " is up" << std::endl;
    Datapath datapath(applier.deviceFd(), device, options.mtu);
    if (!carry(datapath, config, err)) {
        applier.removeAll();
        return kExitFailed;
    }
    policy.tunnelUp(device, config);
    for (;;) {
        TunnelConfig next;
        const Next result = nextConfig(input, &next, &error, policy);
        if (result == Next::Config) {
            policy.tunnelUp(device, next);
            if (!next.netConf) {
                err << kPrefix << device << " updated: new keys, network unchanged" << std::endl;
            } else if (applier.apply(planChanges(&applier.applied(), next.network), &error)) {
                err << kPrefix << device << " updated" << std::endl;
            } else {
                err << kPrefix << "update not applied, the previous network stays: " << error << std::endl;
            }
            carry(datapath, next, err);
            config = next;
            continue;
        }
        if (result == Next::Refused) {
            err << kPrefix << "update " << error << "; the previous network stays" << std::endl;
            continue;
        }
        const bool broken = result == Next::Broken;
        if (broken) err << kPrefix << error << std::endl;
        policy.stop();
        datapath.stop();
        applier.removeAll();
        err << kPrefix << device << " removed" << std::endl;
        return broken ? kExitRefused : kExitStopped;
    }
}

} // namespace sentrel::tunnel

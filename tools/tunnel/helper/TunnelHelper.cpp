/*
 * Runs the helper over a stream of configurations. nextConfig reads up to the next configuration
 * and hands any desktop policy texts that come before it to the enforcer. It then parses and
 * key-checks that configuration and wipes its text. runHelper turns the first configuration into a
 * refusal, a dry run, a printed plan when permission is missing, or a new TUN device whose network
 * is applied and kernel-checked and whose datapath is started. Later configurations are applied as
 * updates, and a refused or failed update leaves the previous state in place. The end of input, or
 * a broken stream, stops the policy, then the datapath, then removes everything the applier added.
 */
#include "tunnel/helper/TunnelHelper.h"

#include <openssl/crypto.h>

#include "tunnel/helper/Datapath.h"
#include "tunnel/helper/DesktopPolicyEnforcer.h"
#include "tunnel/helper/LocalNetworks.h"
#include "tunnel/helper/NetworkApplier.h"
#include "tunnel/helper/NetworkPlan.h"
#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {
namespace {

const char kPrefix[] = "sentrel-tunnel-helper: ";

// Refused and Broken differ in what follows: runHelper keeps reading after Refused but tears the
// tunnel down after Broken.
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
    // Policy texts ahead of a configuration are consumed here, so a caller only ever sees
    // configurations; a broken policy channel is reported to the enforcer and reading goes on.
    while ((result = input.next(&text, error)) == ConfigInput::Result::Policy ||
           result == ConfigInput::Result::PolicyBroken) {
        if (result == ConfigInput::Result::Policy)
            policy.received(text);
        else
            policy.channelBroken(*error);
    }
    switch (result) {
    // The loop exits only on a result other than the two policy ones, so these labels are never
    // taken here.
    case ConfigInput::Result::Policy:
    case ConfigInput::Result::PolicyBroken:
    case ConfigInput::Result::End:
        return Next::End;
    case ConfigInput::Result::Broken:
        return Next::Broken;
    case ConfigInput::Result::Config:
        // A text that fails parsing or the datapath's key check becomes Refused, with the reason
        // prefixed, so the caller can report it and carry on.
        if (!parseConfig(text, config, error) || !checkDatapathKeys(*config, error)) {
            *error = "configuration refused: " + *error;
            next = Next::Refused;
        }
    }
    // The text held key material, so it is wiped once parsed, both when the configuration is taken
    // and when it is refused.
    OPENSSL_cleanse(text.data(), text.size());
    return next;
}

// One line to whoever started the helper, said once for each configuration.
void status(std::ostream &out, const std::string &word, const std::string &reason = "") {
    // For example ("refused", "bad line") prints "status=refused bad line", and an empty reason
    // prints just "status=applied"; the flush lets the reader see each line at once.
    out << "status=" << word << (reason.empty() ? "" : " ") << reason << "\n";
    out.flush();
}

// A network that parses but must not be taken, checked against the machine
// before anything is applied; "" when it may.
std::string conflict(const TunnelConfig &config, const std::string &device) {
    // A configuration without a network part changes nothing on the machine, so there is nothing
    // to check.
    if (!config.netConf) return "";
    // A non-empty reason from officeAddressConflict, given the office address, the gateway and the
    // machine's networks, turns into a refusal.
    const std::string why = officeAddressConflict(config.network.address, config.peer, localNetworks(device));
    return why.empty() ? "" : "configuration refused: " + why;
}

// The network wanted, when a configuration carries one.
NetworkConfig wantedNetwork(const TunnelConfig &config, const NetworkConfig &current,
                            const HelperOptions &options) {
    // Without a network part, the current network is wanted as it is.
    return config.netConf ? deviceNetwork(config, options.keepOut) : current;
}

void printPlan(std::ostream &out, const std::string &heading, const std::vector<Step> &steps) {
    out << heading << "\n";
    for (const Step &step : steps)
        out << "  " << step.describe() << "\n";
    // An empty plan is still shown, as the single line "nothing".
    if (steps.empty()) out << "  nothing\n";
    out.flush();
}

// --dry-run: every configuration's changes are printed, nothing is applied.
int dryRun(ConfigInput &input, const TunnelConfig &first, const HelperOptions &options, std::ostream &out,
           std::ostream &err, DesktopPolicyEnforcer &policy) {
    // The first network is planned from nothing (a null current network), since the device is new.
    NetworkConfig planned = deviceNetwork(first, options.keepOut);
    printPlan(out, "create TUN device " + options.deviceName + ", then:", planChanges(nullptr, planned));
    policy.tunnelUp(options.deviceName, first);
    status(out, "planned");
    for (;;) {
        TunnelConfig next;
        std::string error;
        switch (nextConfig(input, &next, &error, policy)) {
        case Next::End:
            printPlan(out, "at the end:", planRemoval(planned));
            out << "  remove TUN device\n";
            return kExitStopped;
        // Unlike a real run, a refused or broken update ends the dry run with exit code 1.
        case Next::Refused:
        case Next::Broken:
            err << kPrefix << error << std::endl;
            status(out, "refused", error);
            return kExitRefused;
        case Next::Config:
            if (const std::string why = conflict(next, options.deviceName); !why.empty()) {
                err << kPrefix << why << std::endl;
                status(out, "refused", why);
                return kExitRefused;
            }
            policy.tunnelUp(options.deviceName, next);
            if (!next.netConf) {
                printPlan(out, "update (new keys, network unchanged):", {});
            } else {
                // planned becomes the new network, so the next update is diffed against it, as
                // applier.applied() is in a real run.
                const NetworkConfig wanted = wantedNetwork(next, planned, options);
                printPlan(out, "update:", planChanges(&planned, wanted));
                planned = wanted;
            }
            status(out, "planned");
        }
    }
}

// An update applied and checked against the kernel; false with the reason.
bool update(NetworkApplier &applier, const TunnelConfig &config, const HelperOptions &options,
            std::string *error) {
    if (const std::string why = conflict(config, applier.deviceName()); !why.empty()) {
        *error = why;
        return false;
    }
    // The plan is the difference from what the applier holds; the kernel is checked only when
    // applying succeeded.
    const NetworkConfig wanted = wantedNetwork(config, applier.applied(), options);
    return applier.apply(planChanges(&applier.applied(), wanted), error) && applier.checkKernel(error);
}

} // namespace

int runHelper(ConfigInput &input, const HelperOptions &options, std::ostream &out, std::ostream &err) {
    TunnelConfig config;
    std::string error;
    DesktopPolicyEnforcer policy(options, out, err);
    // An input that ends before any configuration exits 0 with nothing added.
    switch (nextConfig(input, &config, &error, policy)) {
    case Next::End:
        return kExitStopped;
    case Next::Refused:
    case Next::Broken:
        err << kPrefix << error << std::endl;
        status(out, "refused", error);
        return kExitRefused;
    case Next::Config:
        break;
    }
    if (const std::string why = conflict(config, options.deviceName); !why.empty()) {
        err << kPrefix << why << std::endl;
        status(out, "refused", why);
        return kExitRefused;
    }
    // A dry run starts only once the first configuration has passed both parsing and the conflict
    // check.
    if (options.dryRun) return dryRun(input, config, options, out, err, policy);
    // Without permission the whole plan goes to err and the run ends with exit code 2, with
    // nothing changed.
    if (!options.permitted) {
        err << kPrefix << "not permitted to configure the network (CAP_NET_ADMIN is needed); it would:\n";
        printPlan(err, "create TUN device " + options.deviceName + ", then:",
                  planChanges(nullptr, deviceNetwork(config, options.keepOut)));
        status(out, "failed", "not permitted to configure the network (CAP_NET_ADMIN is needed)");
        return kExitNotPermitted;
    }

    NetworkApplier applier(err);
    // If any of the three steps fails, removeAll undoes everything the applier added so far, and
    // the run exits 3.
    if (!applier.createDevice(options.deviceName, &error) ||
        !applier.apply(planChanges(nullptr, deviceNetwork(config, options.keepOut)), &error) ||
        !applier.checkKernel(&error)) {
        err << kPrefix << error << std::endl;
        status(out, "failed", error);
        applier.removeAll();
        return kExitFailed;
    }
    // The name comes from the applier, not the options, because the default "sentrel%d" is a
    // pattern that the kernel numbers.
    const std::string device = applier.deviceName();
    err << kPrefix << device << " is up" << std::endl;
    Datapath datapath(applier.deviceFd(), device, options.mtu);
    if (!datapath.update(config, &error)) {
        err << kPrefix << error << std::endl;
        status(out, "failed", error);
        applier.removeAll();
        return kExitFailed;
    }
    // The enforcer learns of the tunnel only after the network and the datapath are both up.
    policy.tunnelUp(device, config);
    status(out, "applied");
    for (;;) {
        TunnelConfig next;
        const Next result = nextConfig(input, &next, &error, policy);
        if (result == Next::Config) {
            // The datapath takes the new keys only after the network update succeeded; if either
            // fails, status=failed is reported and reading goes on.
            if (!update(applier, next, options, &error) || !datapath.update(next, &error)) {
                err << kPrefix << "update not applied: " << error << std::endl;
                status(out, "failed", error);
                continue;
            }
            policy.tunnelUp(device, next);
            err << kPrefix << device << (next.netConf ? " updated" : " updated: new keys, network unchanged")
                << std::endl;
            status(out, "applied");
            config = next;
            continue;
        }
        // A refused update changes nothing, and the loop reads on.
        if (result == Next::Refused) {
            err << kPrefix << "update " << error << "; the previous network stays" << std::endl;
            status(out, "refused", error);
            continue;
        }
        // End and Broken both tear down: policy first, then the datapath, then the network; Broken
        // exits 1 and End exits 0.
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

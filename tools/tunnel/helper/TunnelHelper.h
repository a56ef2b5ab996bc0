// The helper's run: the first configuration brings the tunnel's network up, each
// later one updates it, the end of the input takes it down again.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tunnel/helper/ConfigInput.h"

namespace sentrel::tunnel {

// Exit codes of sentrel-tunnel-helper.
enum ExitCode {
    kExitStopped = 0,      // stopped; everything it added is removed
    kExitRefused = 1,      // bad usage, or the input was malformed (nothing applied)
    kExitNotPermitted = 2, // no CAP_NET_ADMIN: it printed what it would apply
    kExitFailed = 3,       // the network could not be configured (nothing left applied)
    kExitNotAllowed = 4,   // capable through its file, run by someone outside the group
};

struct HelperOptions {
    bool dryRun = false;
    std::string deviceName = "sentrel%d";
    bool permitted = true; // whether it may configure the network
    int logGroup = -1;     // the desktop policy's log lines to this nflog group, not the kernel log
    int mtu = 0;           // the device's MTU; 0: what the algorithms leave of 1500 bytes
    // Addresses no route may cover besides the gateway's (the proxy's).
    std::vector<uint32_t> keepOut;
    // The HTTP proxies (address, TCP port) the tunnel's control connection
    // goes through: kept out of the routes, and never caught by the desktop
    // policy, which would otherwise cut key renewal.
    std::vector<std::pair<uint32_t, uint16_t>> proxies;
};

// Plans and one status line per configuration go to out, for whoever started
// the helper: "status=applied", "status=planned" (a dry run), "status=refused
// REASON" (the text was malformed or cannot be taken; nothing of it applied) or
// "status=failed REASON" (applying it failed; it was undone). Notes, refusals
// and failures also go to err.
int runHelper(ConfigInput &input, const HelperOptions &options, std::ostream &out, std::ostream &err);

} // namespace sentrel::tunnel

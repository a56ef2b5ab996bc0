// The nftables script that puts a desktop policy in force: a table of our own
// (inet, so that "Any" rules hold for IPv6 too) with an output chain for the
// outbound rules and an input chain for the inbound ones, in policy order. Pure
// text, so that the dry run prints exactly what a load would run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/policy/DesktopPolicy.h"

namespace sentrel::tunnel {

struct RulesetContext {
    std::string table = "sentrel"; // family inet
    std::string device;            // the tunnel's device, where Encrypt traffic must pass
    uint32_t gateway = 0;          // the tunnel's own traffic to and from here is never caught
    uint16_t udpPort = 0;          // 0: ESP without UDP encapsulation
    // HTTP proxies (address, port) the control connection to the gateway goes
    // through; caught by the policy no more than the gateway itself.
    std::vector<std::pair<uint32_t, uint16_t>> proxies;
    // The kernel log takes the lines of Log and Alert rules (Alert at a higher
    // level) unless an nflog group is given, for a logging daemon such as ulogd.
    int logGroup = -1;
};

// The table of a helper: "sentrel" for the default device name, else one per device.
std::string policyTableName(const std::string &deviceName, const std::string &defaultDeviceName);
// The log prefix of a rule: its name with everything but letters, digits and
// ". _ : -" replaced, so that a gateway cannot shape the log line or the script.
std::string policyLogPrefix(const PolicyRule &rule);
// False with the reason when the context cannot be written into a script.
bool buildRuleset(const DesktopPolicy &policy, const RulesetContext &context, std::string *script,
                  std::string *error);
// The script that takes the table away; put before a new table's script, both
// go in one transaction.
std::string removalScript(const std::string &table);

} // namespace sentrel::tunnel

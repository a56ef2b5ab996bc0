// What the helper does before it reads anything. It may be installed with
// CAP_NET_ADMIN as a file capability for one group, so whoever runs it may be
// any local user: it keeps that one capability and nothing else, lets in only
// root and members of the group, and takes nothing from its environment.
#pragma once

#include <string>

namespace sentrel::tunnel {

// The group whose members may run the helper when it holds the capability
// through its file; the package creates it.
constexpr char kHelperGroup[] = "sentrel-tunnel";

struct PrivilegeState {
    bool gained = false;   // the capability came from the file (a secure exec)
    bool netAdmin = false; // CAP_NET_ADMIN is in effect
};

// Standard descriptors opened on /dev/null where missing, the environment
// emptied (a caller that already held every privilege keeps its
// DBUS_SYSTEM_BUS_ADDRESS), working directory /, umask 022, no core dumps.
void scrubEnvironment();
// Whether the user who ran the helper may use what its file grants; "" or why not.
std::string checkCaller(const PrivilegeState &state);
// Every capability but CAP_NET_ADMIN gone from every set, for good.
PrivilegeState dropCapabilities();

} // namespace sentrel::tunnel

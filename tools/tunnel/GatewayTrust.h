// The check every command makes before it sends anything: the gateway's
// certificate against the approved one (from --fingerprint and --cn, or the
// known-gateways file), and on first contact the user's approval.
#pragma once

#include "TunnelHost.h"

namespace tunnelcli {

// An exit code: kExitOk when the gateway is approved, its fingerprint and
// common name then set on the wrapper so that every later connection of the
// command checks them again. report prints the result on standard output
// (the verify command).
int establishTrust(TunnelHost &host, bool report);

} // namespace tunnelcli

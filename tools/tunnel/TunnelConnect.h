// The connect command: approve the gateway, log in, hand the tunnel's
// configuration to the helper, renew the keys before they expire and stop the
// helper on Ctrl-C or SIGTERM.
#pragma once

#include "TunnelHost.h"

namespace tunnelcli {

int runConnect(TunnelHost &host);

// The helper sentrel-tunnel starts: --helper, else sentrel-tunnel-helper in the
// directory of this program.
std::string helperPath(const TunnelOptions &options);

// When to run the next key exchange for keys that expire at expiration (seconds
// since 1970), seen at now: early enough that the gateway does not yet ask for
// the user again (it does within 900 seconds of the expiry) where the lifetime
// allows, else half way to the expiry.
long long rekeyTime(long long now, long long expiration);

} // namespace tunnelcli

// The enroll and renew commands.
#pragma once

#include "TunnelHost.h"

namespace tunnelcli {

int runEnroll(TunnelHost &host);
int runRenew(TunnelHost &host);

} // namespace tunnelcli

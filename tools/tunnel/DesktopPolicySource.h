// The gateway's desktop policy as the library holds it for the logged-in user:
// the rules that apply to the user's groups ("All Users" included), walked with
// the library's iterators into the text the helper enforces.
#pragma once

#include <cstdint>

#include "ccc/ccc.h"
#include "tunnel/policy/DesktopPolicy.h"

namespace tunnelcli {

// The applying rules in policy order; *changed receives the session's
// policy_changed flag. controlPort is the gateway's TCP port, kept reachable.
sentrel::tunnel::DesktopPolicy desktopPolicyOf(ccc_session *s, uint16_t controlPort, bool *changed);

} // namespace tunnelcli

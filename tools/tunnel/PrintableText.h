// Text that came from the gateway (its certificate's name, challenges, error
// texts) shown on a terminal: control characters become '?', so a gateway
// cannot move the cursor, retitle the window or fake a prompt.
#pragma once

#include <string>

namespace tunnelcli {

std::string printable(const std::string &text);

} // namespace tunnelcli

// The machine's own network addresses, as the rule base matches them.
#pragma once

#include <QStringList>

namespace sentrel::platform {

// Every address of every interface in the order getifaddrs lists them, as text:
// IPv4 in dotted form, IPv6 in its usual form. Loopback addresses are included;
// link-layer entries carry no network address and are left out. Empty when the
// interfaces cannot be read.
QStringList hostAddresses();

} // namespace sentrel::platform

// Dotted IPv4 addresses and masks as the rule base compares them.
#pragma once

#include <QString>

#include <cstdint>

namespace sentrel {

// One value per dotted part, first part first. No range test is made: "300.1.1.1"
// keeps 300, and the comparison works on the full 32-bit values.
struct Ipv4Address {
    int32_t part[4] = {0, 0, 0, 0};
};

class NetworkUtil {
public:
    // convertString:ToIpv4Address: true when text has exactly four dot-separated
    // parts; each part is its leading decimal integer (white space and one sign
    // allowed before it, anything after it ignored, 0 when there is none). On
    // failure logs "invalid IPv4 format - %@" and leaves *address alone.
    static bool convertString(const QString &text, Ipv4Address *address);

    // compareIpv4Address:WithAddress:AndMask: true when (a XOR b) AND mask is 0 in
    // all four parts: mask 0.0.0.0 matches everything, 255.255.255.255 only equality.
    static bool compareIpv4Address(Ipv4Address a, Ipv4Address b, Ipv4Address mask);
};

} // namespace sentrel

// The gateway's stand-in for the hosts behind it when it routes into no TUN
// device: ICMP echo requests and UDP datagrams to an address of the range policy
// are answered (UDP on any port, with the same payload), so that a test can
// ping and exchange UDP through the tunnel without privileges on this side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sentrel::pdpsim {

// Inclusive address ranges, host byte order.
using AddressRanges = std::vector<std::pair<uint32_t, uint32_t>>;

// The range policy's addresses from its file ("FROM TO" lines).
AddressRanges rangesFromFile(const std::string &path);

// Turns the IPv4 packet at p (len bytes) into its answer in place; false when
// it gets none (not for an address of the ranges, not an echo request or UDP,
// a fragment, malformed).
bool answerInPlace(uint8_t *p, size_t len, const AddressRanges &ranges);

} // namespace sentrel::pdpsim

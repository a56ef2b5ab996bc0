// Split-tunnel subnets: an address range, less the gateway's own address (and
// the proxy's, through which the gateway is reached), as the fewest blocks
// aligned on their own size.
#include "internal.h"
#include "tunnel_internal.h"

namespace {

constexpr uint64_t kAddressSpace = 1ull << 32;

void store(ccc_subnet *out, size_t index, uint32_t address, int bits) {
    if (!out) return;
    out[index].address = address;
    out[index].mask = bits >= 32 ? 0u : 0xFFFFFFFFu << bits;
}

} // namespace

extern "C" {

// Covers first..last (first <= last) from the bottom up; each block starts on a
// multiple of its size and ends within the part.
size_t add_subnets(uint32_t first, uint32_t last, ccc_subnet *out, size_t at) {
    if (out) CCC_TRACE("range: %x-%x", first, last);
    size_t count = 0;
    uint64_t address = first;
    if (address == 0) {
        // Zero is divided by every power of two; it is taken as a host of its own.
        if (out) CCC_TRACE("host: %x", 0u);
        store(out, at + count++, 0, 0);
        ++address;
    }
    while (address <= last) {
        int bits = __builtin_ctzll(address);
        while (address + (1ull << bits) - 1 > last)
            --bits;
        const uint32_t block = static_cast<uint32_t>(address);
        if (out && bits == 0) CCC_TRACE("host: %x", block);
        if (out && bits > 0) CCC_TRACE("net: %x %x", block, 0xFFFFFFFFu << bits);
        store(out, at + count++, block, bits);
        address += 1ull << bits;
        if (address >= kAddressSpace) break;
    }
    return count;
}

size_t add_subnets_exclude(uint32_t from, uint32_t to, uint32_t gateway, ccc_subnet *out) {
    if (from == gateway) {
        if (from < 0xFFFFFFFFu) ++from;
    } else if (to == gateway) {
        if (to > 0) --to;
    } else if (from < gateway && gateway < to) {
        const size_t below = add_subnets(from, gateway - 1, out, 0);
        return below + add_subnets(gateway + 1, to, out, below);
    }
    if (from > to) return 0;
    return add_subnets(from, to, out, 0);
}

// A route covering the proxy would send the connection to the gateway into the
// tunnel it carries: the next rekey could not reach the gateway any more.
size_t add_subnets_keep_out(uint32_t from, uint32_t to, uint32_t gateway, uint32_t proxy, ccc_subnet *out) {
    if (proxy == 0 || proxy == gateway || proxy < from || proxy > to)
        return add_subnets_exclude(from, to, gateway, out);
    size_t count = 0;
    if (proxy > from) count += add_subnets_exclude(from, proxy - 1, gateway, out);
    if (proxy < to) count += add_subnets_exclude(proxy + 1, to, gateway, out ? out + count : NULL);
    return count;
}

} // extern "C"

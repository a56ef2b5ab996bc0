/*
 * Turns a policy's route list into the routes the helper installs. The policy's blocks become
 * address spans that are merged. The fixed never-routed blocks and the single keep-out addresses
 * become merged holes, and the holes are cut out. What remains is covered by size-aligned blocks
 * in address order.
 */
#include "tunnel/helper/TunnelRoutes.h"

#include <algorithm>

namespace sentrel::tunnel {
namespace {

// first..last, both included; 64 bits so that last + 1 never wraps.
struct Span {
    uint64_t first;
    uint64_t last;
};

constexpr Route kNeverRouted[] = {
    {0x00000000u, 0xFF000000u}, // "this network"
    {0x7F000000u, 0xFF000000u}, // loopback
    {0xE0000000u, 0xF0000000u}, // multicast
    {0xFFFFFFFFu, 0xFFFFFFFFu}, // the limited broadcast
};

Span spanOf(const Route &r) {
    return {r.address & r.mask, (r.address & r.mask) | ~r.mask};
}

// Sorted, and overlapping or touching spans joined.
std::vector<Span> merged(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.first < b.first; });
    std::vector<Span> out;
    for (const Span &s : spans) {
        // Touching spans join too: 0-9 and 10-20 become 0-20.
        if (!out.empty() && s.first <= out.back().last + 1)
            out.back().last = std::max(out.back().last, s.last);
        else
            out.push_back(s);
    }
    return out;
}

// Both sorted and disjoint.
std::vector<Span> without(const std::vector<Span> &spans, const std::vector<Span> &holes) {
    std::vector<Span> out;
    for (Span s : spans) {
        for (const Span &h : holes) {
            if (h.last < s.first || h.first > s.last) continue;
            // Holes are sorted, so the piece before each hole is emitted in order and s shrinks to
            // what lies after that hole.
            if (h.first > s.first) out.push_back({s.first, h.first - 1});
            s.first = h.last + 1;
            if (s.first > s.last) break;
        }
        if (s.first <= s.last) out.push_back(s);
    }
    return out;
}

// From the bottom up, each block on a multiple of its own size and within the span.
void cover(const Span &s, std::vector<Route> *out) {
    for (uint64_t at = s.first; at <= s.last;) {
        int bits = at == 0 ? 32 : __builtin_ctzll(at);
        while (at + (1ull << bits) - 1 > s.last)
            --bits;
        // A 32-bit block gets mask 0 directly, because shifting a 32-bit value by 32 is undefined.
        out->push_back({static_cast<uint32_t>(at), bits == 32 ? 0u : 0xFFFFFFFFu << bits});
        at += 1ull << bits;
    }
}

} // namespace

std::vector<Route> tunnelRoutes(const std::vector<Route> &policy, const std::vector<uint32_t> &keepOut) {
    std::vector<Span> wanted;
    for (const Route &r : policy)
        wanted.push_back(spanOf(r));
    std::vector<Span> holes;
    for (const Route &r : kNeverRouted)
        holes.push_back(spanOf(r));
    for (uint32_t a : keepOut)
        holes.push_back({a, a});
    std::vector<Route> out;
    for (const Span &s : without(merged(wanted), merged(holes)))
        cover(s, &out);
    return out;
}

bool covers(const std::vector<Route> &routes, uint32_t address) {
    return std::any_of(routes.begin(), routes.end(),
                       [address](const Route &r) { return (address & r.mask) == (r.address & r.mask); });
}

} // namespace sentrel::tunnel

// The receiver's anti-replay window of an inbound association (RFC 4303 3.4.3,
// 32-bit sequence numbers): a packet is checked before its ICV, and marked as
// seen only after the ICV has proved it genuine.
#pragma once

#include <cstdint>

namespace sentrel::esp {

class ReplayWindow {
public:
    static constexpr uint32_t kSize = 2048; // packets, a multiple of 64

    // Whether a packet with this number may be new: right of the window, or in it
    // and not yet seen. Sequence number 0 is never sent.
    bool fresh(uint32_t seq) const;
    // Marks a verified packet as seen and slides the window when it is the newest.
    void accept(uint32_t seq);
    uint32_t highest() const { return top_; }

private:
    bool bit(uint32_t seq) const { return bits_[(seq / 64) % kWords] >> (seq % 64) & 1; }

    static constexpr uint32_t kWords = kSize / 64;
    uint64_t bits_[kWords] = {};
    uint32_t top_ = 0; // highest verified sequence number, 0 before the first
};

} // namespace sentrel::esp

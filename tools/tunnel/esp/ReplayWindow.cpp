#include "tunnel/esp/ReplayWindow.h"

namespace sentrel::esp {

bool ReplayWindow::fresh(uint32_t seq) const {
    if (seq == 0) return false;
    if (seq > top_) return true;
    // The window covers top_ - kSize + 1 .. top_; the ring holds whole words, so
    // bits older than that are never looked at.
    if (top_ - seq >= kSize - 64) return false;
    return !bit(seq);
}

void ReplayWindow::accept(uint32_t seq) {
    if (seq > top_) {
        // Clear the words that the window slides over, at most the whole ring.
        const uint32_t oldWord = top_ / 64, newWord = seq / 64;
        if (newWord - oldWord >= kWords) {
            for (uint64_t &w : bits_)
                w = 0;
        } else {
            for (uint32_t w = oldWord + 1; w <= newWord; ++w)
                bits_[w % kWords] = 0;
        }
        top_ = seq;
    }
    bits_[(seq / 64) % kWords] |= uint64_t{1} << (seq % 64);
}

} // namespace sentrel::esp

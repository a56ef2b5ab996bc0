// A key decoded from the hex text of a configuration, in a fixed buffer that is
// wiped when the key goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sentrel::esp {

class KeyBytes {
public:
    static constexpr size_t kMax = 512;
    KeyBytes() = default;
    ~KeyBytes();
    KeyBytes(const KeyBytes &) = delete;
    KeyBytes &operator=(const KeyBytes &) = delete;

    // Hex digits in pairs, first byte first; false (and empty) otherwise.
    bool setHex(std::string_view hex);
    const uint8_t *data() const { return bytes_; }
    size_t size() const { return size_; }

private:
    uint8_t bytes_[kMax] = {};
    size_t size_ = 0;
};

} // namespace sentrel::esp

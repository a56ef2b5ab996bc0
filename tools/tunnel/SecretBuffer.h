// A secret (password, registration key, challenge answer) in a fixed buffer
// that never reallocates, so no stray copy is left behind, and that is wiped
// when it is cleared or dies.
#pragma once

#include <cstddef>
#include <string>

namespace tunnelcli {

class SecretBuffer {
public:
    static constexpr size_t kCapacity = 1024;

    SecretBuffer() = default;
    ~SecretBuffer() { wipe(); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;

    // False when the text does not fit (nothing is kept then).
    bool append(char c);
    void dropLast();
    void wipe();

    const char *c_str() const { return text_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool equals(const SecretBuffer &other) const;

private:
    char text_[kCapacity + 1] = {};
    size_t size_ = 0;
};

// Reads the first line of a file (without its line end) into *secret. False
// with *error when the file cannot be read, its first line is empty or too
// long, or (strict) other users can read it, or a stop was requested while it
// waited (a FIFO with no writer yet). A file that others can read is otherwise
// used with a warning on standard error, as ssh does for keys.
bool readSecretFile(const std::string &path, SecretBuffer *secret, std::string *error, bool strict = false);

} // namespace tunnelcli

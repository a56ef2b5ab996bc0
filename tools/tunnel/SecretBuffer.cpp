#include "SecretBuffer.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tunnelcli {

bool SecretBuffer::append(char c) {
    if (size_ >= kCapacity) {
        wipe();
        return false;
    }
    text_[size_++] = c;
    text_[size_] = '\0';
    return true;
}

void SecretBuffer::dropLast() {
    if (size_ > 0) text_[--size_] = '\0';
}

void SecretBuffer::wipe() {
    OPENSSL_cleanse(text_, sizeof text_);
    size_ = 0;
}

bool SecretBuffer::equals(const SecretBuffer &other) const {
    return size_ == other.size_ && CRYPTO_memcmp(text_, other.text_, size_) == 0;
}

bool readSecretFile(const std::string &path, SecretBuffer *secret, std::string *error) {
    secret->wipe();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    bool ended = false;
    bool fits = true;
    while (!ended && fits) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            secret->wipe();
            return false;
        }
        if (got == 0 || c == '\n') {
            ended = true;
        } else {
            fits = secret->append(c);
        }
        OPENSSL_cleanse(&c, 1);
    }
    close(fd);
    if (!fits) {
        *error = "the first line of " + path + " is too long for a secret";
        return false;
    }
    // A file written on another system may end its line with CR LF.
    if (secret->size() > 0 && secret->c_str()[secret->size() - 1] == '\r') secret->dropLast();
    if (secret->empty()) {
        *error = "the first line of " + path + " is empty";
        return false;
    }
    return true;
}

} // namespace tunnelcli

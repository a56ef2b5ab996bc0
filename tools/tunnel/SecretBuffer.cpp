/*
 * Holds secrets in a fixed array that is cleansed with OPENSSL_cleanse. readSecretFile reads the
 * first line of a file one byte at a time straight into it, so no other buffer holds more than one
 * character. That character is cleansed after each read. Stop requests seen through StopSignals
 * end waits in open and read.
 */
#include "SecretBuffer.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "StopSignals.h"

namespace tunnelcli {

bool SecretBuffer::append(char c) {
    // size_ never exceeds kCapacity and text_ has one extra byte for the terminator; overflowing
    // wipes everything, so a too-long secret is never kept cut short.
    if (size_ >= kCapacity) {
        wipe();
        return false;
    }
    text_[size_++] = c;
    text_[size_] = '\0';
    return true;
}

void SecretBuffer::dropLast() {
    // Does nothing on an empty buffer.
    if (size_ > 0) text_[--size_] = '\0';
}

void SecretBuffer::wipe() {
    // The whole array is cleansed, not only the first size_ bytes.
    OPENSSL_cleanse(text_, sizeof text_);
    size_ = 0;
}

bool SecretBuffer::equals(const SecretBuffer &other) const {
    // CRYPTO_memcmp takes the same time wherever the bytes differ; unequal sizes are rejected
    // first.
    return size_ == other.size_ && CRYPTO_memcmp(text_, other.text_, size_) == 0;
}

namespace {

// Whether a file that holds a secret lets others read it; the warning or the
// refusal says so. A FIFO others can open could hand them the secret first.
bool privateEnough(int fd, const std::string &path, bool strict, std::string *error) {
    struct stat st {};
    // Anything other than a regular file or a FIFO, or a descriptor fstat fails on, is not
    // checked.
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) return true;
    // Only the group and other read bits count; write bits alone pass.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return true;
    char mode[8];
    // Example: mode 0644 is shown as "0644".
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    const std::string what = path + " holds a secret and other users can read it (mode " + mode +
                             "); make it private with: chmod 600 " + path;
    if (strict) {
        *error = what;
        return false;
    }
    fprintf(stderr, "sentrel-tunnel: warning: %s\n", what.c_str());
    return true;
}

} // namespace

bool readSecretFile(const std::string &path, SecretBuffer *secret, std::string *error, bool strict) {
    secret->wipe();
    // Opening a FIFO waits for its writer: a stop request ends the wait.
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR && !StopSignals::requested());
    if (fd < 0) {
        *error = StopSignals::requested() ? std::string("interrupted")
                                          : "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    if (!privateEnough(fd, path, strict, error)) {
        close(fd);
        return false;
    }
    bool ended = false;
    bool fits = true;
    while (!ended && fits) {
        char c;
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR && !StopSignals::requested()) continue;
        if (got < 0) {
            *error = StopSignals::requested() ? std::string("interrupted")
                                              : "cannot read " + path + ": " + strerror(errno);
            close(fd);
            secret->wipe();
            return false;
        }
        // Reading stops at the first newline or end of file, so later lines are never read.
        if (got == 0 || c == '\n') {
            ended = true;
        } else {
            // When append fails it has already wiped the buffer.
            fits = secret->append(c);
        }
        OPENSSL_cleanse(&c, 1);
    }
    close(fd);
    // No wipe is needed here: the failed append cleared the secret.
    if (!fits) {
        *error = "the first line of " + path + " is too long for a secret";
        return false;
    }
    // A file written on another system may end its line with CR LF.
    if (secret->size() > 0 && secret->c_str()[secret->size() - 1] == '\r') secret->dropLast();
    // A file that is empty or starts with a newline ends here.
    if (secret->empty()) {
        *error = "the first line of " + path + " is empty";
        return false;
    }
    return true;
}

} // namespace tunnelcli

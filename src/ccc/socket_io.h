// Waiting on a connection's socket: the time limit of a whole exchange, and the
// BIO through which the TLS library reads and writes the socket. Internal to the
// protocol library.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

namespace ccc_io {

// How many receive time-outs a whole exchange may take: one for the connection,
// four for a header line the server leaves unanswered (the first read and its
// three retries), and one to spare for the handshake and the body.
constexpr int kExchangeTimeouts = 6;

int64_t monotonic_ms();

// The time limit of the calls made on this thread while the scope lives. Scopes
// nest: an inner one never outlasts the outer one. The socket BIO and the waits of
// the TCP connection end once the limit has passed, as if the socket had timed out,
// and the scope reports that it expired. Without a scope only the socket's own
// time-outs apply.
class DeadlineScope {
public:
    // `io_timeout_ms` is the socket's time-out for a single read or write; the
    // scope ends `limit_ms` from now.
    DeadlineScope(int io_timeout_ms, int64_t limit_ms);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope &) = delete;
    DeadlineScope &operator=(const DeadlineScope &) = delete;

    bool expired() const { return expired_; }

private:
    friend bool wait_ready(int fd, short events);
    friend bool deadline_expired();

    int64_t at_ms_;
    int io_timeout_ms_;
    bool expired_ = false;
    DeadlineScope *outer_;
};

// Waits, within the current deadline, until `fd` is ready for `events` (POLLIN or
// POLLOUT). Returns false once the deadline has passed. When the time left is at
// least a socket time-out it returns at once: the blocking call that follows ends
// in time by itself, and the common case costs no system call.
bool wait_ready(int fd, short events);

// Whether the innermost running deadline has passed.
bool deadline_expired();

// A socket BIO for `fd` (left open when the BIO is freed) whose reads and writes
// restart after a signal, never raise SIGPIPE, and end at the current deadline.
BIO *socket_bio_new(int fd);

} // namespace ccc_io

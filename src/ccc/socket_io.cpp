// The exchange's time limit and the socket BIO of every TLS connection.
//
// The socket's receive and send time-outs bound each single read or write, but a
// server that trickles one byte per time-out would hold a connection for ever,
// and with it the engine's operation queue. A deadline scope bounds the whole.
//
// With SO_RCVTIMEO set, Linux never restarts a read interrupted by a signal, not
// even under SA_RESTART; the stock socket BIO reports that EINTR as "retry", which
// the TLS library turns into SSL_ERROR_WANT_READ, indistinguishable from a real
// time-out. This BIO restarts interrupted calls itself, so only a real time-out,
// error or the deadline ends them. Writes go out with send(MSG_NOSIGNAL): a peer
// that hung up gives EPIPE instead of killing the host process.
#include "socket_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace ccc_io {

namespace {

thread_local DeadlineScope *t_current = nullptr;

int bio_read(BIO *bio, char *out, int length) {
    BIO_clear_retry_flags(bio);
    if (!out || length <= 0) return 0;
    const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
    for (;;) {
        if (!wait_ready(fd, POLLIN)) {
            BIO_set_retry_read(bio);
            return -1;
        }
        const ssize_t got = recv(fd, out, static_cast<size_t>(length), 0);
        if (got > 0) return static_cast<int>(got);
        if (got == 0) {
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

int bio_write(BIO *bio, const char *in, int length) {
    BIO_clear_retry_flags(bio);
    if (!in || length <= 0) return 0;
    const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
    for (;;) {
        if (!wait_ready(fd, POLLOUT)) {
            BIO_set_retry_write(bio);
            return -1;
        }
        const ssize_t sent = send(fd, in, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_puts(BIO *bio, const char *text) {
    return bio_write(bio, text, static_cast<int>(strlen(text)));
}

// Reads and writes are ours; descriptor handling (set and get the fd, flush, end
// of file) is the stock socket BIO's.
BIO_METHOD *socket_method() {
    static BIO_METHOD *const method = [] {
        const int type = BIO_get_new_index();
        if (type < 0) return static_cast<BIO_METHOD *>(nullptr);
        BIO_METHOD *made = BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "ccc socket");
        if (!made) return made;
        const BIO_METHOD *stock = BIO_s_socket();
        BIO_meth_set_read(made, bio_read);
        BIO_meth_set_write(made, bio_write);
        BIO_meth_set_puts(made, bio_puts);
        BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(stock));
        BIO_meth_set_create(made, BIO_meth_get_create(stock));
        BIO_meth_set_destroy(made, BIO_meth_get_destroy(stock));
        return made;
    }();
    return method;
}

} // namespace

int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

DeadlineScope::DeadlineScope(int io_timeout_ms, int64_t limit_ms)
    : at_ms_(monotonic_ms() + limit_ms), io_timeout_ms_(io_timeout_ms), outer_(t_current) {
    if (outer_) at_ms_ = std::min(at_ms_, outer_->at_ms_);
    t_current = this;
}

DeadlineScope::~DeadlineScope() {
    // An inner scope that ran into the outer one's limit ran out for both.
    if (expired_ && outer_ && at_ms_ >= outer_->at_ms_) outer_->expired_ = true;
    t_current = outer_;
}

bool wait_ready(int fd, short events) {
    DeadlineScope *scope = t_current;
    if (!scope) return true;
    for (;;) {
        const int64_t left = scope->at_ms_ - monotonic_ms();
        if (left <= 0) {
            scope->expired_ = true;
            return false;
        }
        if (left >= scope->io_timeout_ms_) return true;
        pollfd waiting{fd, events, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        // An error other than a signal is left to the read or write to report.
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

bool deadline_expired() {
    DeadlineScope *scope = t_current;
    if (!scope) return false;
    if (!scope->expired_ && monotonic_ms() >= scope->at_ms_) scope->expired_ = true;
    return scope->expired_;
}

BIO *socket_bio_new(int fd) {
    BIO_METHOD *method = socket_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

} // namespace ccc_io

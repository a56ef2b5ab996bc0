/*
 * Listens on a loopback port the kernel chooses and runs an accept thread that records each
 * connection in connections_, held if holding_ is on and passing otherwise, and starts a thread
 * for it. That thread waits on changed_ until the connection's fate is no longer Held or the relay
 * stops, then either connects to the target port and copies bytes both ways or just closes the
 * client. release() and drop() turn every held fate into Pass or Drop. mutex_ guards holding_,
 * stopping_, accepted_ and the list, and the eventfd wakeFd_ ends every poll at shutdown.
 */
#include "HoldingRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

namespace {

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies what is readable on from to to; false at the end of either side.
bool pass(int from, int to) {
    char buffer[16384];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    // A read of 0 is the peer's end and a negative one an error; either ends the relay of this
    // connection.
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buffer + done, size_t(n - done));
        // A write interrupted by a signal is retried.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

} // namespace

HoldingRelay::HoldingRelay(int targetPort) : targetPort_(targetPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // sin_port stays 0, so bind picks a free port, which getsockname reads back for port_.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("HoldingRelay: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HoldingRelay::~HoldingRelay() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    // The acceptor is joined first, so no connection is added to the list while it is walked.
    acceptor_.join();
    for (Connection &connection : connections_)
        connection.thread.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void HoldingRelay::hold(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
}

int HoldingRelay::held() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Connection &connection : connections_)
        n += connection.fate == Fate::Held ? 1 : 0;
    return n;
}

int HoldingRelay::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void HoldingRelay::release() {
    decide(Fate::Pass);
}

void HoldingRelay::drop() {
    decide(Fate::Drop);
}

void HoldingRelay::decide(Fate fate) {
    {
        std::lock_guard lock(mutex_);
        for (Connection &connection : connections_)
            if (connection.fate == Fate::Held) connection.fate = fate;
    }
    changed_.notify_all();
}

void HoldingRelay::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Any event on the eventfd means shutdown.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        ++accepted_;
        // std::list keeps each element's address when others are added, so the reference the
        // thread captures stays valid.
        Connection &connection = connections_.emplace_back();
        connection.fd = fd;
        connection.fate = holding_ ? Fate::Held : Fate::Pass;
        connection.thread = std::thread([this, &connection] { serve(connection); });
    }
}

void HoldingRelay::serve(Connection &connection) {
    Fate fate;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || connection.fate != Fate::Held; });
        // At shutdown a connection is dropped whatever its fate.
        fate = stopping_ ? Fate::Drop : connection.fate;
    }
    const int client = connection.fd;
    // When the target refuses, server is -1, nothing is relayed and the client is closed.
    const int server = fate == Fate::Pass ? connectTo(targetPort_) : -1;
    while (server >= 0) {
        pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
        if (fds[2].revents != 0) break;
        // The end or failure of either side closes both.
        if (fds[0].revents != 0 && !pass(client, server)) break;
        if (fds[1].revents != 0 && !pass(server, client)) break;
    }
    if (server >= 0) ::close(server);
    ::close(client);
}

} // namespace testsupport

/*
 * Implements a one-connection-at-a-time HTTP proxy on loopback. A background thread accepts
 * clients, reads each request head byte by byte and stores it under the mutex. It then sends the
 * fixed reply and, if a relay port is set, forwards raw bytes between the client and that port
 * until either side closes or stays silent. The destructor stops the thread before closing the
 * listening socket it polls.
 */
#include "ScriptedProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

int connectLoopback(int port) {
    // Returns -1 when the connect fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes or goes quiet for 20 seconds.
void relay(int a, int b) {
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // A timeout (0) or a poll error ends the relay.
        if (poll(fds, 2, 20000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error events are handled too, so the following recv returns 0 or -1 and
            // ends the loop instead of spinning.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = recv(fds[i].fd, buffer, sizeof buffer, 0);
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process. A short
            // send also ends the relay.
            if (got <= 0 || send(fds[1 - i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                return;
        }
    }
}

} // namespace

ScriptedProxy::ScriptedProxy(std::string reply, int relayPort, int listenPort)
    : reply_(std::move(reply)), relayPort_(relayPort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // SO_REUSEADDR lets a fixed listenPort be bound again right after an earlier test used it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listenPort));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        // On failure listenFd_ stays -1 and no thread starts, so listening() reports false.
        return;
    }
    socklen_t length = sizeof addr;
    // With listenPort 0 the kernel picked the port, and getsockname reads it back.
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    thread_ = std::thread([this] { run(); });
}

ScriptedProxy::~ScriptedProxy() {
    stop_ = true;
    // run checks stop_ every 50 ms between connections. A connection already being served holds
    // the join until its 20-second receive limit or relay ends.
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
}

std::string ScriptedProxy::request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

void ScriptedProxy::run() {
    while (!stop_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int client = accept(listenFd_, nullptr, nullptr);
        if (client < 0) continue;
        // Connections are served serially, so a second client waits in the backlog until the first
        // is done.
        serve(client);
        close(client);
    }
}

void ScriptedProxy::serve(int client) {
    const timeval limit{20, 0};
    // Without this limit, a client that never finishes its head would keep recv blocked
    // indefinitely.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char c;
    // The head ends at an empty line, whether lines end in LF or CR LF.
    while (recv(client, &c, 1, 0) == 1) {
        head.push_back(c);
        if (head.ends_with("\n\n") || head.ends_with("\r\n\r\n")) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = head;
    }
    // The reply goes out even when the client closed before the head was complete. Returning below
    // lets run close the client, which is the hang-up.
    send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (relayPort_ == 0) return;
    const int server = connectLoopback(relayPort_);
    if (server < 0) return;
    relay(client, server);
    close(server);
}

} // namespace testsupport

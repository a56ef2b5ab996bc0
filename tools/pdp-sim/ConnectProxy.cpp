/*
 * Runs an HTTP CONNECT relay. start() binds the listening socket and spawns run(), which accepts
 * clients and gives each one its own thread running serve(). serve() reads the request header and
 * records it for requests(), then checks the target with allowed(). It either answers 403, or
 * connects upstream, answers 200 and relays bytes both ways until one side closes. Finished
 * connections are reaped on the next accept; stop() writes to the wake pipe so run() leaves its
 * loop, then shuts down and joins every remaining connection; mutex_ guards the connection list
 * and requestsMutex_ the recorded headers.
 */
#include "pdp-sim/ConnectProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {
namespace {

// Upper bound on the header in bytes; readHeader gives up once this many have arrived without the
// blank line.
constexpr size_t kMaxHeader = 8192;

// Loops over partial sends until all size bytes are out; false on an error or a zero-byte send.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool sendAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A dotted address whose parts may carry leading zeros ("127.000.000.001"), as
// the library writes it.
bool parseAddress(const std::string &text, unsigned long *out) {
    unsigned long address = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        size_t digits = 0;
        unsigned long value = 0;
        // At most three digits per part, so "1234.0.0.1" stops after "123" and then fails on the
        // missing dot; values up to 999 can be read and are rejected just below.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        address = address << 8 | value;
        if (part < 3 && (at >= text.size() || text[at++] != '.')) return false;
    }
    *out = address;
    return at == text.size();
}

// Reads the request header up to its empty line; false when it is too long or
// the client goes away first.
bool readHeader(int fd, std::string *header) {
    // afterLineFeed remembers whether the last character other than CR was LF, so both "\n\n" and
    // "\r\n\r\n" end the header.
    bool afterLineFeed = false;
    char ch = 0;
    // One byte per recv, so nothing past the blank line is consumed; bytes the client sends after
    // the header stay in the socket for relay().
    while (header->size() < kMaxHeader && ::recv(fd, &ch, 1, 0) == 1) {
        *header += ch;
        if (ch == '\r') continue; // carriage returns do not separate the two line feeds
        if (ch == '\n' && afterLineFeed) return true;
        afterLineFeed = ch == '\n';
    }
    return false;
}

// Copies between the two sockets in both directions, with no poll timeout, until either side
// closes, fails, or a send fails.
void relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also go to recv, whose zero or negative result ends the relay.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
        }
    }
}

} // namespace

ConnectProxy::ConnectProxy(std::string listenAddress, int port, int targetPort)
    : listenAddress_(std::move(listenAddress)), port_(port), targetPort_(targetPort) {}

// stop() comes first so run() joins the connection threads; the descriptors are closed only after
// the thread that polls them has been joined.
ConnectProxy::~ConnectProxy() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

bool ConnectProxy::start(std::string *error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET, listenAddress_.c_str(), &addr.sin_addr) != 1)
        return *error = "not an IPv4 address: " + listenAddress_, false;
    // The wake pipe is nonblocking so that the write in stop() cannot block.
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return *error = "pipe failed", false;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a new proxy bind the port while sockets of an earlier one linger.
    if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0)
        return *error = "proxy cannot listen on port " + std::to_string(port_) + ": " + std::strerror(errno),
               false;
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    // With port 0 the kernel chooses a free port; reading it back makes port() report the real
    // one.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ConnectProxy::stop() {
    // exchange makes only the first call write; when start() never created the pipe there is
    // nothing to wake.
    if (stopping_.exchange(true) || wakePipe_[1] < 0) return;
    char byte = 1;
    ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
    (void)ignored;
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(requestsMutex_);
    return requests_;
}

void ConnectProxy::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // The one-second timeout rechecks stopping_ even without a wake byte; a wake byte alone
        // leaves fds[0] without POLLIN, so the loop goes round and sees stopping_.
        if (::poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Finished connections are reaped only here, when a new one arrives; their threads have
        // set done at their very end, so the join is short.
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            ::close(it->fd);
            it = connections_.erase(it);
        }
        // std::list keeps c at a stable address while other elements are added and erased, which
        // the thread's reference relies on.
        Connection &c = connections_.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c] { serve(c); });
    }
    // Joined without the lock: a connection may still be about to record its request.
    std::list<Connection> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.splice(remaining.begin(), connections_);
    }
    // Shutting every socket down first ends reads blocked in readHeader or relay, so the joins
    // below return.
    for (auto &c : remaining)
        ::shutdown(c.fd, SHUT_RDWR);
    for (auto &c : remaining) {
        c.thread.join();
        ::close(c.fd);
    }
}

bool ConnectProxy::allowed(const std::string &requestLine, unsigned long *address, int *port) const {
    // "CONNECT a.b.c.d:port HTTP/1.x"
    if (requestLine.rfind("CONNECT ", 0) != 0) return false;
    // The target runs from after "CONNECT " to the next space, or to the end of the line when
    // there is none.
    const size_t end = requestLine.find(' ', 8);
    const std::string target = requestLine.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    const size_t colon = target.rfind(':');
    if (colon == std::string::npos || !parseAddress(target.substr(0, colon), address)) return false;
    *port = std::atoi(target.c_str() + colon + 1);
    in_addr own{};
    inet_pton(AF_INET, listenAddress_.c_str(), &own);
    const bool loopback = (*address >> 24) == 127;
    return *port == targetPort_ && (loopback || *address == ntohl(own.s_addr));
}

void ConnectProxy::serve(Connection &c) {
    std::string header;
    if (readHeader(c.fd, &header)) {
        {
            std::lock_guard lock(requestsMutex_);
            // Every complete header is recorded, refused ones included.
            requests_.push_back(header);
        }
        const std::string line = header.substr(0, header.find_first_of("\r\n"));
        unsigned long address = 0;
        int port = 0;
        int upstream = -1;
        if (allowed(line, &address, &port)) {
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(static_cast<uint16_t>(port));
            target.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
            upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (upstream >= 0 &&
                ::connect(upstream, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
                ::close(upstream);
                upstream = -1;
            }
        }
        // A refused target and a failed upstream connect both get the same 403.
        if (upstream < 0) {
            simLog("proxy: refused '%.200s'", line.c_str());
            const char refusal[] = "HTTP/1.0 403 Forbidden\r\n\r\n";
            sendAll(c.fd, refusal, sizeof refusal - 1);
        } else {
            const char established[] = "HTTP/1.0 200 Connection established\r\n\r\n";
            if (sendAll(c.fd, established, sizeof established - 1)) relay(c.fd, upstream);
            ::close(upstream);
        }
    }
    ::shutdown(c.fd, SHUT_RDWR);
    // done is set last, after shutdown, so run() may join this thread and close c.fd.
    c.done = true;
}

} // namespace sentrel::pdpsim

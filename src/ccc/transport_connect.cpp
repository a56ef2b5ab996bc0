// The TCP connection of a session: to the server directly or through an HTTP
// proxy's CONNECT tunnel, within the session's time-out.
#include "socket_io.h"
#include "transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ccc_transport;

namespace {

// The connection steps split out of tcp_connect still report under its name.
constexpr const char *kTcpConnect = "tcp_connect";
constexpr int kProxyRequestSize = 123;

int resolve_ipv4(const char *host, uint32_t *address, int *resolver_error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    *resolver_error = getaddrinfo(host, nullptr, &hints, &result);
    if (*resolver_error != 0 || !result) return -1;
    *address = ntohl(reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(result);
    return 0;
}

// The status code of a proxy's status line ("HTTP/1.1 407 ..."); 0 when the line
// is no HTTP status line.
int32_t proxy_status_code(const char *line) {
    int major = 0, minor = 0, status = 0, used = 0;
    if (sscanf(line, "HTTP/%1d.%1d %3d%n", &major, &minor, &status, &used) != 3 || used != 12 || status < 100)
        return 0;
    return status;
}

// Asks the proxy for a tunnel to the server's address and skips its answer up to
// the empty line. The answer's status does not stop the connection: the TLS
// handshake that follows is what tells whether the tunnel stands. The status is
// kept (and a refusal logged) so that a failed handshake can be explained by it.
int proxy_tunnel(ccc_session *s) {
    char request[kProxyRequestSize];
    const uint32_t a = s->peer_addr;
    const int b[4] = {static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xff),
                      static_cast<int>((a >> 8) & 0xff), static_cast<int>(a & 0xff)};
    // Plain dotted decimal: proxies read an address byte with a leading zero as
    // octal (010 is 8), so a zero-padded 10.1.2.3 would tunnel to 8.1.2.3.
    const int length =
        snprintf(request, sizeof request, "CONNECT %d.%d.%d.%d:%d HTTP/1.0\nHost: %d.%d.%d.%d:%d\n\n", b[0],
                 b[1], b[2], b[3], s->port, b[0], b[1], b[2], b[3], s->port);
    const ssize_t sent = send(s->sock, request, length, MSG_NOSIGNAL);
    if (sent != length) {
        CCC_TRACE("%s: send (proxy) %s (%d)", kTcpConnect, strerror(errno), errno);
        return socket_error_exit(s, CCC_E_PROXY_SEND);
    }
    char previous = '\0';
    char status_line[64] = {0};
    size_t status_length = 0;
    bool in_status_line = true;
    for (;;) {
        char c;
        ssize_t got = -1;
        if (ccc_io::wait_ready(s->sock, POLLIN)) {
            got = recv(s->sock, &c, 1, 0);
            if (got < 0 && errno == EINTR) continue;
        }
        if (got != 1) {
            CCC_TRACE("%s: read (proxy) %d %s (%d)", kTcpConnect, static_cast<int>(got), strerror(errno),
                      errno);
            return socket_error_exit(s, CCC_E_PROXY_READ);
        }
        if (c == '\r') continue;
        if (c == '\n' && in_status_line) {
            in_status_line = false;
            s->proxy_status = proxy_status_code(status_line);
            if (status_length > 0 && (s->proxy_status < 200 || s->proxy_status > 299))
                CCC_LOG("%s: the proxy did not open the tunnel: %s", kTcpConnect, status_line);
        } else if (in_status_line && status_length + 1 < sizeof status_line) {
            // Only printable text goes to the log.
            status_line[status_length++] = c >= 0x20 && c < 0x7f ? c : '?';
        }
        if (c == '\n' && previous == '\n') return 0;
        previous = c;
    }
}

// Waits, until `until_ms`, for a connect that a signal interrupted and that goes on
// in the background, then takes its outcome.
int finish_connect(ccc_session *s, int64_t until_ms) {
    for (;;) {
        const int64_t left = until_ms - ccc_io::monotonic_ms();
        pollfd waiting{s->sock, POLLOUT, 0};
        const int ready = left > 0 ? poll(&waiting, 1, static_cast<int>(left)) : 0;
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return socket_error_exit(s, CCC_E_NETWORK_TIMEOUT);
    }
    int reason = 0;
    socklen_t length = sizeof reason;
    if (getsockopt(s->sock, SOL_SOCKET, SO_ERROR, &reason, &length) != 0) reason = errno;
    if (reason == 0) return 0;
    CCC_TRACE("%s: connect() %s (%d)", kTcpConnect, strerror(reason), reason);
    if (reason == ECONNREFUSED) s->state = CCC_NAC_START;
    return socket_error_exit(s, CCC_E_NETWORK_CONNECT);
}

} // namespace

namespace ccc_transport {

int tcp_connect(ccc_session *s) {
    s->proxy_status = 0;
    // Ports are 16 bits on the wire: a larger number would silently reach another port.
    const int32_t ports[] = {s->port, s->proxy_port};
    for (const int32_t port : ports) {
        if (port < 0 || port > CCC_MAX_PORT) {
            CCC_LOG("%s: port %d is out of range (1 to %d)", kTcpConnect, port, CCC_MAX_PORT);
            return socket_error_exit(s, CCC_E_NETWORK_CONNECT);
        }
    }
    if (s->sock >= 0) {
        close(s->sock);
        s->sock = -1;
    }
    s->sock = socket(AF_INET, SOCK_STREAM, 0);
    if (s->sock < 0) {
        CCC_TRACE("%s: socket() %s (%d)", __func__, strerror(errno), errno);
        return socket_error_exit(s, CCC_E_NETWORK_SOCKET);
    }
    const int timeout = effective_timeout(s);
    const timeval limit{timeout, 0};
    setsockopt(s->sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s->sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Every message of the exchange is complete when it is written and the next
    // step waits for the peer's answer: Nagle's algorithm would hold a small
    // write back until the peer's delayed acknowledgement, 40 ms each time.
    const int one = 1;
    setsockopt(s->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (s->peer_addr == 0) {
        CCC_TRACE("calling gethostbyname(\"%s\")", s->host);
        int resolver_error = 0;
        if (resolve_ipv4(s->host, &s->peer_addr, &resolver_error) != 0) {
            CCC_LOG("failed to resolve '%s' %s (%d) %s (%d)", s->host, gai_strerror(resolver_error),
                    resolver_error, strerror(errno), errno);
            return socket_error_exit(s, CCC_E_NETWORK_RESOLVE);
        }
        CCC_TRACE("peer %08x", s->peer_addr);
    }

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(s->peer_addr);
    target.sin_port = htons(static_cast<uint16_t>(s->port));
    s->proxy_addr = 0;
    if (s->proxy_host[0] != '\0') {
        CCC_TRACE("calling proxy gethostbyname(\"%s\")", s->proxy_host);
        uint32_t proxy = 0;
        int resolver_error = 0;
        if (resolve_ipv4(s->proxy_host, &proxy, &resolver_error) != 0) {
            CCC_LOG("failed to resolve proxy '%s' %s (%d) %s (%d)", s->proxy_host,
                    gai_strerror(resolver_error), resolver_error, strerror(errno), errno);
            return socket_error_exit(s, CCC_E_PROXY_RESOLVE);
        }
        s->proxy_addr = proxy;
        target.sin_addr.s_addr = htonl(proxy);
        target.sin_port =
            htons(static_cast<uint16_t>(s->proxy_port == 0 ? CCC_DEFAULT_PROXY_PORT : s->proxy_port));
    }

    // The socket stays blocking: its send time-out bounds connect() too (which then
    // fails with EINPROGRESS), and a refusal comes back from connect() itself. That
    // spares the switches to non-blocking mode and back and the probe after a wait.
    const int64_t until_ms = ccc_io::monotonic_ms() + int64_t{timeout} * 1000;
    const ssize_t rc = connect(s->sock, reinterpret_cast<sockaddr *>(&target), sizeof target);
    if (rc < 0 && errno == EINTR) {
        if (finish_connect(s, until_ms) != 0) return -1;
    } else if (rc < 0 && (errno == EINPROGRESS || errno == EAGAIN)) {
        return socket_error_exit(s, CCC_E_NETWORK_TIMEOUT);
    } else if (rc < 0) {
        CCC_TRACE("%s: connect() %zd %s (%d)", __func__, rc, strerror(errno), errno);
        // A refused server may have restarted: the agent begins again with a hello.
        s->state = CCC_NAC_START;
        return socket_error_exit(s, CCC_E_NETWORK_CONNECT);
    }

    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (getsockname(s->sock, reinterpret_cast<sockaddr *>(&local), &local_length) != 0) {
        CCC_TRACE("%s: getsockname %s (%d)", __func__, strerror(errno), errno);
        return socket_error_exit(s, CCC_E_NETWORK_GETNAME);
    }
    s->local_addr = ntohl(local.sin_addr.s_addr);
    CCC_TRACE("local %08x", s->local_addr);

    if (s->proxy_host[0] != '\0') return proxy_tunnel(s);
    return 0;
}

} // namespace ccc_transport

extern "C" {

int set_blocking(ccc_session *s, int32_t blocking) {
    const int flags = fcntl(s->sock, F_GETFL, 0);
    if (flags < 0) {
        CCC_TRACE("%s: fcntl() %s (%d)", __func__, strerror(errno), errno);
        return -1;
    }
    const int rc = fcntl(s->sock, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    if (rc < 0) {
        CCC_TRACE("%s: fcntl()-2 %s (%d)", __func__, strerror(errno), errno);
        return rc;
    }
    return rc;
}

} // extern "C"

#include "pdp-sim/PdpSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "pdp-sim/SimLog.h"

namespace sentrel::pdpsim {
namespace {

constexpr const char *kPath = "/_SentrelAgent/ccc";
constexpr const char *kGatewayPath = "/clients/";
constexpr size_t kMaxHeaderLine = 4096;
constexpr long kMaxBody = 1 << 20;

bool writeAll(SSL *ssl, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string text) {
    for (auto &ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Every client may present a certificate; the gateway judges it when a
// certificate login asks for it, so the handshake itself accepts any.
int acceptAnyClientCert(int, X509_STORE_CTX *) {
    return 1;
}

} // namespace

PdpSimulator::PdpSimulator(SimOptions options) : options_(std::move(options)) {}

PdpSimulator::~PdpSimulator() {
    stop();
    if (background_.joinable()) background_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx_);
}

bool PdpSimulator::start(std::string *error) {
    // A client that hangs up early must not kill the process (or the test that
    // runs the simulator in-process) through SIGPIPE on the next TLS write.
    ::signal(SIGPIPE, SIG_IGN);
    bool ok = options_.certFile.empty() ? identity_.loadOrCreate(options_.stateDir, options_.cn, error)
                                        : identity_.load(options_.certFile, options_.keyFile, error);
    if (!ok) return false;
    std::string keyPath;
    if (!options_.stateDir.empty()) keyPath = options_.stateDir + "/auth.key";
    if (!authKey_.loadOrCreate(keyPath, options_.authKeyBits, error)) return false;
    ctx_ = identity_.newContext(error);
    if (!ctx_) return false;
    if (options_.tlsMax != 0)
        SSL_CTX_set_max_proto_version(ctx_, options_.tlsMax == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, acceptAnyClientCert);
    // Resumed sessions are refused without a context once client certificates
    // are asked for; the agent resumes on every request.
    static const unsigned char kSessionContext[] = "sentrel-pdp-sim";
    SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof kSessionContext - 1);
    // A client makes one connection at a time and resumes with one ticket; the
    // second TLS 1.3 sends by default costs both sides work for nothing.
    SSL_CTX_set_num_tickets(ctx_, 1);
    // Without read-ahead every record costs two reads, its header and its body.
    SSL_CTX_set_read_ahead(ctx_, 1);
    faults_ = std::make_unique<FaultSource>(options_.faults, options_.faultFile);
    records_ = std::make_unique<RecordSink>(options_.recordFile, options_.keepRecords);
    if (!records_->open(error)) return false;
    protocol_ = std::make_unique<PdpProtocol>(options_, authKey_, *faults_, *records_);
    gateway_ = std::make_unique<GatewayProtocol>(options_, *faults_, *records_);
    if (!gateway_->open(error)) return false;
    esp_ = std::make_unique<EspGateway>(options_);
    if (!esp_->start(error)) return false;
    gateway_->onKeysIssued([this](const std::string &id, const IssuedKeys &keys) { esp_->install(id, keys); });
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return *error = "pipe failed", false;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (inet_pton(AF_INET, options_.listenAddress.c_str(), &addr.sin_addr) != 1)
        return *error = "not an IPv4 address: " + options_.listenAddress, false;
    // Not blocking: a worker woken for a connection that another one took first
    // must go back to waiting rather than block in accept.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A crowd of agents connecting at once must not find the queue full: a dropped
    // connection attempt costs its client a second before it tries again.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, SOMAXCONN) != 0) {
        *error = "cannot listen on " + options_.listenAddress + ":" + std::to_string(options_.port) + ": " +
                 std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (options_.gateway.proxyPort >= 0) {
        proxy_ = std::make_unique<ConnectProxy>(options_.listenAddress, options_.gateway.proxyPort, port_);
        if (!proxy_->start(error)) return false;
    }
    return true;
}

bool PdpSimulator::startInBackground(std::string *error) {
    if (!start(error)) return false;
    background_ = std::thread([this] { run(); });
    return true;
}

void PdpSimulator::stop() {
    if (stopping_.exchange(true)) return;
    if (proxy_) proxy_->stop();
    if (esp_) esp_->stop();
    if (wakePipe_[1] >= 0) {
        char byte = 1;
        ssize_t ignored = ::write(wakePipe_[1], &byte, 1);
        (void)ignored;
    }
    // Under the lock, so that run() cannot miss it between its check and its wait.
    std::lock_guard lock(workersMutex_);
    workersChanged_.notify_all();
}

// Waits until fd has something to read or the server stops; false on stop.
bool PdpSimulator::waitOrStop(int fd, int milliseconds) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int nfds = fd >= 0 ? 2 : 1;
    pollfd *first = fd >= 0 ? fds : fds + 1;
    ::poll(first, static_cast<nfds_t>(nfds), milliseconds);
    return !stopping_;
}

bool PdpSimulator::readRequest(SSL *ssl, const std::string &peer, std::string *path, std::string *body) {
    // Read in chunks: what follows the header's empty line is the start of the body.
    std::string pending;
    size_t at = 0;
    std::string requestLine;
    long length = -1;
    for (;;) {
        const size_t feed = pending.find('\n', at);
        if (feed == std::string::npos) {
            if (pending.size() - at > kMaxHeaderLine) return false;
            char chunk[4096];
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) return false;
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string line = pending.substr(at, feed - at);
        at = feed + 1;
        if (line.size() > kMaxHeaderLine) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (requestLine.empty()) {
            requestLine = line;
        } else if (lower(line).rfind("content-length:", 0) == 0) {
            length = std::strtol(line.c_str() + 15, nullptr, 10);
        }
    }
    const bool post = requestLine.rfind("POST ", 0) == 0 && requestLine.size() > 14 &&
                      requestLine.compare(requestLine.size() - 9, 9, " HTTP/1.0") == 0;
    if (post) *path = requestLine.substr(5, requestLine.size() - 14);
    const bool known = *path == kPath || *path == kGatewayPath || *path == options_.gateway.certPath;
    if (!post || !known || length < 0 || length > kMaxBody) {
        simLog("%s: refused request '%.200s' (content length %ld)", peer.c_str(), requestLine.c_str(),
               length);
        writeAll(ssl, "HTTP/1.0 400 Bad Request\r\nContent-length: 0\r\n\r\n");
        return false;
    }
    body->assign(static_cast<size_t>(length), '\0');
    size_t done = std::min(pending.size() - at, body->size());
    pending.copy(body->data(), done, at);
    OPENSSL_cleanse(pending.data(), pending.size());
    while (done < body->size()) {
        int n = SSL_read(ssl, body->data() + done, static_cast<int>(body->size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Holds the connection without a word until the client gives up; what it still
// sends (its close alert) is read and dropped.
void PdpSimulator::holdSilently(int fd) {
    while (waitOrStop(fd, 1000)) {
        char drop[512];
        ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
}

void PdpSimulator::serve(int fd, const std::string &peer) {
    timeval tv{options_.idleTimeout, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The reply and the close_notify after it are written as soon as they are
    // ready; Nagle's algorithm would hold the second back for the client's ack.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = SSL_new(ctx_);
    std::string path;
    std::string body;
    bool orderly = false;
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1 && readRequest(ssl, peer, &path, &body)) {
        X509 *peerCert = SSL_get0_peer_certificate(ssl);
        Reply reply =
            path == kPath ? protocol_->handle(body, peer) : gateway_->handle(path, body, peer, peerCert);
        OPENSSL_cleanse(body.data(), body.size());
        if (reply.delayMs > 0) waitOrStop(-1, reply.delayMs);
        switch (reply.wire) {
        case WireFault::Close:
            break;
        case WireFault::StallHeader:
            writeAll(ssl, "HTTP/1.0 200 OK\r\nContent-Ty");
            holdSilently(fd);
            break;
        case WireFault::Silence:
            holdSilently(fd);
            break;
        case WireFault::ResetBody: {
            writeAll(ssl, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-length: " +
                              std::to_string(reply.body.size()) + "\r\n\r\n" +
                              reply.body.substr(0, reply.body.size() / 2));
            // A zero linger time turns the close into a reset.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            break;
        }
        case WireFault::HugeLength:
            orderly = writeAll(
                ssl, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-length: 2147483648\r\n\r\n" +
                         reply.body);
            break;
        case WireFault::NoLength:
            orderly = writeAll(ssl, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + reply.body);
            break;
        default:
            orderly = writeAll(ssl, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-length: " +
                                        std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
        }
    } else {
        ERR_clear_error();
    }
    if (ssl) {
        if (orderly) {
            SSL_shutdown(ssl);
            // Let the client read everything before the socket goes away: closing
            // with its close_notify unread could reset the connection under it.
            ::shutdown(fd, SHUT_WR);
            waitOrStop(fd, 2000);
        }
        SSL_free(ssl);
    }
    ERR_clear_error();
}

} // namespace sentrel::pdpsim

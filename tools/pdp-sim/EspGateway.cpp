/*
 * Runs the gateway's ESP datapath on one thread. start() binds the UDP encapsulation socket, opens
 * the TUN device if one is named and launches run(). run() polls socket, wake pipe and device and,
 * under mutex_, hands datagrams to fromNetwork and device packets to fromDevice. On idle seconds
 * it expires associations. install() builds a session's two associations and files them under the
 * client's office-mode address and inbound SPI; fromNetwork finds the client by SPI and either
 * writes the inner packet to the device or has the echo responder answer it, and sendToClient
 * seals outgoing packets for the client whose address is their destination.
 */
#include "pdp-sim/EspGateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pdp-sim/SimLog.h"
#include "tunnel/esp/Inbound.h"
#include "tunnel/esp/KeyBytes.h"

namespace sentrel::pdpsim {
namespace {

// The ESP key from the text the gateway sent: its bytes in reverse order, as the
// client's library stores them and hands them to its helper.
bool reversedKey(const std::string &hex, esp::KeyBytes *out) {
    // The const_cast writes through data() to reverse the stored bytes in place: hex "0102" ends
    // up as bytes 02 01.
    if (!out->setHex(hex)) return false;
    uint8_t *bytes = const_cast<uint8_t *>(out->data());
    std::reverse(bytes, bytes + out->size());
    return true;
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

uint32_t addressOf(const std::string &text) {
    in_addr a{};
    // On text that does not parse the address stays zero.
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

} // namespace

EspGateway::EspGateway(const SimOptions &options) : options_(options), batch_(new esp::UdpBatch()) {}

EspGateway::~EspGateway() {
    stop();
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

bool EspGateway::start(std::string *error) {
    const GatewayOptions &gw = options_.gateway;
    // A port of zero or less turns ESP off: start succeeds, fd_ stays -1 and install() then does
    // nothing.
    if (gw.nattPort <= 0) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(gw.nattPort));
    inet_pton(AF_INET, options_.listenAddress.c_str(), &addr.sin_addr);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const std::string why = "UDP encapsulation port " + options_.listenAddress + ":" +
                                std::to_string(gw.nattPort) + ": " + strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        // Another simulator on this machine has the default port: the TLS side still serves.
        if (!gw.nattPortGiven) {
            simLog("%s; ESP is not answered", why.c_str());
            return true;
        }
        *error = why;
        return false;
    }
    port_ = gw.nattPort;
    // 4 MiB buffers; when the FORCE option is refused, the plain option is tried with the same
    // size.
    const int size = 4 << 20;
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
        if (setsockopt(fd_, SOL_SOCKET, opt, &size, sizeof size) != 0)
            setsockopt(fd_, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size);
    if (!gw.tunDevice.empty()) {
        const std::string &net = gw.officeNetwork;
        const int bits = std::atoi(net.c_str() + net.find('/') + 1);
        const uint32_t mask = 0xFFFFFFFFu << (32 - bits);
        if (!tun_.open(gw.tunDevice, addressOf(net.substr(0, net.find('/'))), mask, error)) return false;
        useTun_ = true;
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return *error = "pipe failed", false;
    simLog("ESP in UDP on %s:%d, inner packets %s", options_.listenAddress.c_str(), port_,
           useTun_ ? ("into " + gw.tunDevice).c_str() : "answered by the echo responder");
    thread_ = std::thread([this] { run(); });
    return true;
}

void EspGateway::stop() {
    // Only a running thread is stopped, and only once; counters are logged after the join, so they
    // are final.
    if (!thread_.joinable() || stopping_.exchange(true)) return;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    simLog("ESP counters: %s", report().c_str());
}

void EspGateway::install(const std::string &sessionId, const IssuedKeys &keys) {
    if (fd_ < 0) return;
    const GatewayOptions &gw = options_.gateway;
    esp::EspSuite suite;
    std::string why;
    esp::KeyBytes inEnc, inAuth, outEnc, outAuth;
    // why stays empty when only a key's hex fails, which the log line below uses to tell the two
    // failures apart.
    if (!esp::suiteFromNames(gw.encalg, gw.authalg, &suite, &why) || !reversedKey(keys.encsaEncKey, &inEnc) ||
        !reversedKey(keys.encsaAuthKey, &inAuth) || !reversedKey(keys.decsaEncKey, &outEnc) ||
        !reversedKey(keys.decsaAuthKey, &outAuth)) {
        simLog("no ESP for this session: %s", why.empty() ? "a key is not hexadecimal" : why.c_str());
        return;
    }
    // The client's outbound association is this end's inbound one, and the other way round.
    auto inbound = esp::Association::create(esp::Direction::Inbound, suite, keys.encsaSpi, inEnc.data(),
                                            inEnc.size(), inAuth.data(), inAuth.size(), &why);
    auto outbound = esp::Association::create(esp::Direction::Outbound, suite, keys.decsaSpi, outEnc.data(),
                                             outEnc.size(), outAuth.data(), outAuth.size(), &why);
    if (!inbound || !outbound) {
        simLog("no ESP for this session: %s", why.c_str());
        return;
    }
    // A client is its office-mode address: a rekey (which comes with a new
    // login, so a new session) for the same address moves that client's
    // associations without a gap.
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates the entry for a new address; an existing Client keeps its peer and
    // receives the new pair through set.install.
    std::unique_ptr<Client> &client = clients_[keys.omAddr];
    if (!client) client = std::make_unique<Client>();
    Client *c = client.get();
    c->address = keys.omAddr;
    const Clock::time_point now = Clock::now();
    c->set.install(std::move(outbound), std::move(inbound), now);
    // The new inbound SPI leads to this client; older SPIs remain until the sweep below finds
    // their association gone.
    bySpi_[keys.encsaSpi] = c;
    // SPIs of associations that are gone lead nowhere any more.
    for (auto it = bySpi_.begin(); it != bySpi_.end();)
        it = !it->second->set.inbound(it->first, now) ? bySpi_.erase(it) : std::next(it);
    simLog("ESP keys for %s (session %.8s...): in 0x%08x, out 0x%08x", dotted(keys.omAddr).c_str(),
           sessionId.c_str(), keys.encsaSpi, keys.decsaSpi);
}

esp::DatapathCounters EspGateway::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

std::string EspGateway::report() const {
    return counters().describe();
}

void EspGateway::run() {
    for (;;) {
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {tun_.fd(), POLLIN, 0}};
        // The device is polled only when one is open; the timeout of a second drives expiry.
        const int n = poll(fds, useTun_ ? 3 : 2, 1000);
        // Checked right after poll, so the wake byte from stop() ends the loop before any work is
        // done.
        if (stopping_) return;
        if (n < 0 && errno != EINTR) {
            simLog("ESP stopped: poll: %s", strerror(errno));
            return;
        }
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (n > 0 && (fds[0].revents & POLLIN)) fromNetwork(now);
        if (n > 0 && useTun_ && (fds[2].revents & POLLIN)) fromDevice();
        // Expiry runs only when poll timed out, after a second with no events.
        if (n == 0) {
            for (auto &[address, client] : clients_)
                client->set.expire(now);
        }
    }
}

void EspGateway::refreshRanges(Clock::time_point now) {
    // The range policy's file may change while the simulator runs; read again now and then.
    if (now - rangesRead_ < std::chrono::seconds(2) && rangesRead_ != Clock::time_point{}) return;
    ranges_ = rangesFromFile(options_.gateway.rangesFile);
    rangesRead_ = now;
}

void EspGateway::fromNetwork(Clock::time_point now) {
    esp::UdpBatch &b = *batch_;
    const int n = b.receive(fd_);
    // Only the echo responder uses the ranges, so they are refreshed without a device and only
    // when datagrams arrived.
    if (!useTun_ && n > 0) refreshRanges(now);
    for (int i = 0; i < n; ++i) {
        uint8_t *payload = b.received(i);
        const size_t len = b.receivedLength(i);
        if (b.truncated(i)) {
            counters_.drop(esp::Drop::Oversize);
            continue;
        }
        Client *client = nullptr;
        if (len >= 8) {
            // Datagrams shorter than eight bytes are not looked up by SPI and go to the empty set.
            auto found = bySpi_.find(esp::spiOf(payload));
            if (found != bySpi_.end()) client = found->second;
        }
        // Keepalives, markers and runts are counted by the inbound path with an empty set.
        esp::Delivery d;
        if (!esp::receiveDatagram(client ? client->set : noKeys_, payload, len, now,
                                  {0, client ? client->address : 0}, counters_, &d))
            continue;
        // Only a datagram the inbound path accepted moves the address replies go to.
        client->peer = b.sender(i);
        if (useTun_) {
            if (write(tun_.fd(), d.inner, d.length) != ssize_t(d.length))
                counters_.drop(esp::Drop::WriteFailed);
            continue;
        }
        // Flushed first, so sendBuffer has a free slot.
        if (b.full()) b.flush(fd_, counters_);
        uint8_t *reply = b.sendBuffer();
        // The inner packet goes kHeadroom bytes into the send buffer, leaving space in front for
        // seal.
        memmove(reply + esp::kHeadroom, d.inner, d.length);
        if (answerInPlace(reply + esp::kHeadroom, d.length, ranges_)) sendToClient(reply, d.length);
    }
    b.flush(fd_, counters_);
}

void EspGateway::fromDevice() {
    esp::UdpBatch &b = *batch_;
    // Bounded to one batch's worth of reads per wakeup, so the device alone cannot hold the
    // thread.
    for (int reads = 0; reads < esp::UdpBatch::kBatch; ++reads) {
        if (b.full()) b.flush(fd_, counters_);
        uint8_t *buf = b.sendBuffer();
        // Asking for one byte more than kMaxInner lets an oversize packet show as too long and be
        // dropped instead of passed on cut short.
        const ssize_t got = read(tun_.fd(), buf + esp::kHeadroom, esp::UdpBatch::kMaxInner + 1);
        if (got <= 0) break;
        if (size_t(got) > esp::UdpBatch::kMaxInner) {
            counters_.drop(esp::Drop::Oversize);
            continue;
        }
        sendToClient(buf, size_t(got));
    }
    b.flush(fd_, counters_);
}

void EspGateway::sendToClient(uint8_t *buf, size_t len) {
    // The client is chosen by the inner packet's destination, its office-mode address.
    auto found = clients_.find(esp::destinationOf(buf + esp::kHeadroom));
    Client *client = found == clients_.end() ? nullptr : found->second.get();
    // A port of 0 means no accepted datagram has come from this client yet, so there is no address
    // to send to.
    if (!client || client->peer.sin_port == 0) {
        counters_.drop(esp::Drop::Unroutable);
        return;
    }
    esp::Association *out = client->set.outbound();
    uint8_t *packet = nullptr;
    size_t packetLen = 0;
    if (!out || out->seal(buf, len, &packet, &packetLen) != esp::SealResult::Ok) {
        counters_.drop(esp::Drop::NoKeys);
        return;
    }
    // Only queued here; the datagram leaves at the next flush.
    batch_->queue(packet, packetLen, client->peer, len);
}

} // namespace sentrel::pdpsim

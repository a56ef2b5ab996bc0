/*
 * Runs the datapath on one thread with one poll() over the UDP socket, the TUN device, a wake
 * eventfd and a SIGUSR1 signalfd, with a one-second tick. Other threads reach it only through
 * handOver() and requestStop(), which set state under handOverMutex_ and write to the eventfd.
 * takeHandOver() installs that state on the loop's thread. fromNetwork() opens the gateway's
 * datagrams and writes them to the device. fromDevice() seals device packets into the batch and
 * sends them in one flush. tick() expires associations, sends the NAT keepalive and watches for
 * the gateway's silence. open() must come before handOver(), since the wake descriptor is made
 * there.
 */
#include "tunnel/helper/DatapathLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/esp/Inbound.h"
#include "tunnel/helper/Datapath.h"

namespace sentrel::tunnel {
namespace {

// 4 MiB for each socket buffer.
constexpr int kSocketBuffer = 4 << 20;

// Tries the option that ignores the system's limit first, and falls back to the plain option,
// which the kernel may cap.
void setBuffer(int fd, int force, int plain) {
    const int size = kSocketBuffer;
    // Forcing past the system's limit needs CAP_NET_ADMIN, which the helper has.
    if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
}

} // namespace

DatapathLoop::DatapathLoop(int tunFd, std::string device)
    : tunFd_(tunFd), device_(std::move(device)), batch_(new esp::UdpBatch()) {}

DatapathLoop::~DatapathLoop() {
    for (int fd : {udpFd_, wakeFd_, signalFd_})
        if (fd >= 0) close(fd);
    set_.clear();
}

bool DatapathLoop::open(std::string *error) {
    udpFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The process blocks SIGUSR1 from its start (main), so it waits here.
    signalFd_ = signalfd(-1, &usr1, SFD_CLOEXEC | SFD_NONBLOCK);
    // Any address and port 0, so the kernel picks the local port.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // A signalfd that could not be made is left at -1 and run() then polls three descriptors.
    if (udpFd_ < 0 || wakeFd_ < 0 || bind(udpFd_, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        *error = std::string("the tunnel's UDP socket could not be opened: ") + strerror(errno);
        return false;
    }
    setBuffer(udpFd_, SO_RCVBUFFORCE, SO_RCVBUF);
    setBuffer(udpFd_, SO_SNDBUFFORCE, SO_SNDBUF);
    // A path narrower than 1500 bytes fragments the outer packet instead of losing it.
    const int pmtu = IP_PMTUDISC_DONT;
    setsockopt(udpFd_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
    // fromDevice() reads until the device has nothing more, which needs non-blocking reads.
    const int flags = fcntl(tunFd_, F_GETFL);
    if (flags < 0 || fcntl(tunFd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = std::string("the TUN device cannot be read without blocking: ") + strerror(errno);
        return false;
    }
    // The keepalive's idle time counts from the open.
    started_ = lastSent_ = Clock::now();
    return true;
}

void DatapathLoop::handOver(DatapathKeys keys, const DatapathPeer &peer) {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    // A hand-over not yet taken is replaced by this one; only the latest keys and peer are
    // installed.
    pending_ = std::move(keys);
    pendingPeer_ = peer;
    handOverPending_ = true;
    // Any non-zero write wakes the loop's poll().
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void DatapathLoop::requestStop() {
    std::lock_guard<std::mutex> lock(handOverMutex_);
    stop_ = true;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

void DatapathLoop::takeHandOver() {
    uint64_t value = 0;
    (void)!read(wakeFd_, &value, sizeof value);
    std::lock_guard<std::mutex> lock(handOverMutex_);
    if (!handOverPending_) return;
    handOverPending_ = false;
    set_.install(std::move(pending_.outbound), std::move(pending_.inbound), Clock::now());
    peerInfo_ = pendingPeer_;
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(peerInfo_.address);
    peer_.sin_port = htons(peerInfo_.port);
    // New keys come with a new outbound association, so sending may resume after sequence numbers
    // ran out.
    exhausted_ = false;
}

void DatapathLoop::run() {
    Clock::time_point nextTick = Clock::now() + std::chrono::seconds(1);
    for (;;) {
        pollfd fds[4] = {
            {udpFd_, POLLIN, 0}, {tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        // The wait runs to the next tick; a tick already due gives 0, and poll() returns at once.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
        const int n = poll(fds, signalFd_ >= 0 ? 4 : 3, int(std::max<long long>(0, wait.count())));
        // EINTR goes on to the tick check; any other poll error ends the loop.
        if (n < 0 && errno != EINTR) {
            Datapath::note("the datapath stopped: poll: " + std::string(strerror(errno)));
            return;
        }
        const Clock::time_point now = Clock::now();
        // The hand-over is taken before the packets of the same round, so they already use the new
        // keys; the stop is only seen here.
        if (n > 0 && (fds[2].revents & POLLIN)) {
            takeHandOver();
            std::lock_guard<std::mutex> lock(handOverMutex_);
            if (stop_) return;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) fromNetwork(now);
        if (n > 0 && (fds[1].revents & POLLIN)) fromDevice(now);
        if (n > 0 && signalFd_ >= 0 && (fds[3].revents & POLLIN)) {
            signalfd_siginfo info;
            // Drains every queued SIGUSR1, so several signals give one report.
            while (read(signalFd_, &info, sizeof info) == sizeof info) {
            }
            Datapath::note(device_ + ": " + report());
        }
        // Ticks run at most once a second, however busy the descriptors are.
        if (now >= nextTick) {
            tick(now);
            nextTick = now + std::chrono::seconds(1);
        }
    }
}

void DatapathLoop::fromNetwork(Clock::time_point now) {
    esp::UdpBatch &b = *batch_;
    const int n = b.receive(udpFd_);
    for (int i = 0; i < n; ++i) {
        const sockaddr_in &from = b.sender(i);
        // The batch marks a datagram cut short by its buffer, which is dropped rather than opened.
        if (b.truncated(i)) {
            counters_.drop(esp::Drop::Oversize);
            continue;
        }
        // Only datagrams from the configured gateway's address and port are opened.
        if (from.sin_addr.s_addr != peer_.sin_addr.s_addr || from.sin_port != peer_.sin_port) {
            counters_.drop(esp::Drop::Stranger);
            continue;
        }
        esp::Delivery d;
        if (!esp::receiveDatagram(set_, b.received(i), b.receivedLength(i), now, {peerInfo_.ownAddress, 0},
                                  counters_, &d))
            continue;
        // The delivery was already counted in, so a short or failed write takes the packet and its
        // bytes back out and counts a drop.
        if (write(tunFd_, d.inner, d.length) != ssize_t(d.length)) {
            --counters_.packetsIn;
            counters_.bytesIn -= d.length;
            counters_.drop(esp::Drop::WriteFailed);
            continue;
        }
        lastReceived_ = now;
        // Any packet from the gateway ends the silence watch that flush() starts.
        sentSinceReceived_ = 0;
        if (!everReceived_)
            tell("Traffic flows through the tunnel.");
        else if (silent_)
            tell("The gateway answers again.");
        everReceived_ = true;
        silent_ = false;
    }
}

void DatapathLoop::fromDevice(Clock::time_point now) {
    esp::UdpBatch &b = *batch_;
    // Several reads per wake-up, as many as one sendmmsg takes.
    for (int reads = 0; reads < esp::UdpBatch::kBatch && !b.full(); ++reads) {
        uint8_t *buf = b.sendBuffer();
        // The packet goes after the headroom so it can be sealed in place; asking for one byte
        // more than kMaxInner shows a packet that is too big.
        const ssize_t got = read(tunFd_, buf + esp::kHeadroom, esp::UdpBatch::kMaxInner + 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (size_t(got) > esp::UdpBatch::kMaxInner) {
            counters_.drop(esp::Drop::Oversize);
            continue;
        }
        // The device also gets the system's IPv6 (router solicitations and the
        // like); the tunnel carries IPv4 only.
        if ((buf[esp::kHeadroom] >> 4) != 4) {
            counters_.drop(esp::Drop::NotIpv4);
            continue;
        }
        esp::Association *out = set_.outbound();
        // Once the sequence numbers ran out, packets are dropped here without calling seal() until
        // takeHandOver() clears exhausted_, so the warning is given once per set of keys.
        if (!out || exhausted_) {
            counters_.drop(esp::Drop::NoKeys);
            continue;
        }
        uint8_t *packet = nullptr;
        size_t len = 0;
        const esp::SealResult sealed = out->seal(buf, size_t(got), &packet, &len);
        if (sealed == esp::SealResult::Exhausted) {
            exhausted_ = true;
            Datapath::note(device_ +
                           ": the outbound sequence numbers are used up; nothing is sent until new keys come "
                           "(a rekey is needed)");
            tell("Warning: the tunnel's sequence numbers are used up; it sends nothing until new keys come.");
        }
        if (sealed != esp::SealResult::Ok) {
            counters_.drop(esp::Drop::NoKeys);
            continue;
        }
        b.queue(packet, len, peer_, size_t(got));
    }
    // A single flush sends everything queued in this wake-up.
    flush(now);
}

void DatapathLoop::flush(Clock::time_point now) {
    const int sent = batch_->flush(udpFd_, counters_);
    if (sent == 0) return;
    // The silence timer starts at the first packet sent after the last one received; for example,
    // packets at 0 s and 30 s with no answer give the warning at the tick at or after 60 s.
    if (sentSinceReceived_ == 0) firstUnanswered_ = now;
    sentSinceReceived_ += uint64_t(sent);
    lastSent_ = now;
}

void DatapathLoop::sendKeepalive(Clock::time_point now) {
    const uint8_t keepalive = esp::kKeepalive;
    if (sendto(udpFd_, &keepalive, 1, 0, reinterpret_cast<const sockaddr *>(&peer_), sizeof peer_) == 1)
        ++counters_.keepalivesOut;
    lastSent_ = now;
}

void DatapathLoop::tick(Clock::time_point now) {
    set_.expire(now);
    // Port 0 means no peer has been installed yet, so there is no one to keep alive; e.g. with the
    // last send at 0 s, the keepalive goes at the first tick at or after 20 s.
    if (peer_.sin_port != 0 && now - lastSent_ >= kKeepaliveIdle) sendKeepalive(now);
    // silent_ stops the warning from repeating until fromNetwork() sees an answer.
    if (!silent_ && sentSinceReceived_ > 0 && now - firstUnanswered_ >= kSilence) {
        silent_ = true;
        tell("Warning: nothing has come back from the gateway for 60 s while packets were sent.");
    }
}

void DatapathLoop::tell(const char *text) {
    const std::string line = std::string(text) + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

std::string DatapathLoop::report() {
    std::string text = counters_.describe() + "; last packet from the gateway ";
    // lastReceived_ is only set once a packet has come in, so it is not used before that.
    if (!everReceived_) return text + "none yet";
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - lastReceived_).count();
    return text + std::to_string(ago) + " s ago";
}

} // namespace sentrel::tunnel

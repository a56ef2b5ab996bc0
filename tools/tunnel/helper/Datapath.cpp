/*
 * Datapath owns one DatapathLoop and the thread that runs it, and sets the TUN device's MTU.
 * start() builds the keys, sets the MTU, opens the loop, hands it the first keys and starts the
 * thread. update() hands later keys over the same way, or calls start() while no loop exists.
 * stop() asks the loop to end, joins the thread and only then reads its counters. appliedMtu_ and
 * ownAddress_ carry over between configurations: the first skips a repeated ioctl, and the second
 * keeps the address when a configuration has no network part.
 */
#include "tunnel/helper/Datapath.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/helper/DatapathLoop.h"

namespace sentrel::tunnel {
namespace {

DatapathPeer peerOf(const TunnelConfig &config, uint32_t ownAddress) {
    return DatapathPeer{config.peer, config.udpPort, ownAddress};
}

} // namespace

Datapath::Datapath(int tunFd, std::string device, int mtu)
    : tunFd_(tunFd), device_(std::move(device)), mtu_(mtu) {}

Datapath::~Datapath() {
    stop();
}

void Datapath::note(const std::string &line) {
    const std::string text = "sentrel-tunnel-helper: " + line + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

bool Datapath::setMtu(const esp::EspSuite &suite, std::string *error) {
    // With mtu_ 0 the suite decides, so a rekey to another algorithm can change the MTU.
    const int mtu = mtu_ > 0 ? mtu_ : int(suite.innerMtu());
    if (mtu == appliedMtu_) return true;
    // The socket only serves as a handle for the interface ioctl.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The request is zero-initialised, so copying at most IFNAMSIZ-1 bytes always leaves the name
    // terminated.
    strncpy(request.ifr_name, device_.c_str(), IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    const bool done = fd >= 0 && ioctl(fd, SIOCSIFMTU, &request) == 0;
    // Taken before close(), which could overwrite errno.
    const int reason = errno;
    if (fd >= 0) close(fd);
    if (!done) {
        *error =
            "the MTU of " + device_ + " could not be set to " + std::to_string(mtu) + ": " + strerror(reason);
        return false;
    }
    appliedMtu_ = mtu;
    return true;
}

bool Datapath::start(const TunnelConfig &config, std::string *error) {
    // Without a network part the address of an earlier configuration stays.
    if (config.netConf) ownAddress_ = config.network.address;
    DatapathKeys keys;
    if (!makeDatapathKeys(config, &keys, error) || !setMtu(keys.suite, error)) return false;
    // On a failed open the loop is dropped, so a later update() calls start() again.
    loop_ = std::make_unique<DatapathLoop>(tunFd_, device_);
    if (!loop_->open(error)) {
        loop_.reset();
        return false;
    }
    // Read before the keys are moved into the loop.
    const std::string suite = keys.suite.name();
    loop_->handOver(std::move(keys), peerOf(config, ownAddress_));
    // The thread uses loop_; stop() joins it before loop_ is reset.
    thread_ = std::thread([this] { loop_->run(); });
    note(device_ + " carries ESP in UDP to " + dotted(config.peer) + ":" + std::to_string(config.udpPort) +
         " with " + suite + ", MTU " + std::to_string(appliedMtu_));
    return true;
}

bool Datapath::update(const TunnelConfig &config, std::string *error) {
    // Port 0 is accepted, so the configuration as a whole is not refused, but the loop is neither
    // started nor given keys.
    if (config.udpPort == 0) {
        if (!saidNoUdp_)
            note("the gateway offers no UDP encapsulation (udpport=0): this tunnel carries no traffic (ESP "
                 "without UDP is not supported)");
        saidNoUdp_ = true;
        return true;
    }
    if (!loop_) return start(config, error);
    if (config.netConf) ownAddress_ = config.network.address;
    DatapathKeys keys;
    if (!makeDatapathKeys(config, &keys, error)) return false;
    // Another algorithm on a rekey may leave room for more or less.
    std::string mtuError;
    // On a rekey a failed MTU change is only noted; the new keys are still handed over.
    if (!setMtu(keys.suite, &mtuError)) note(mtuError);
    loop_->handOver(std::move(keys), peerOf(config, ownAddress_));
    return true;
}

void Datapath::stop() {
    if (!loop_) return;
    loop_->requestStop();
    if (thread_.joinable()) thread_.join();
    // Read after the join, so the counters are no longer being changed.
    note(device_ + ": " + loop_->report());
    loop_.reset();
}

} // namespace sentrel::tunnel

// The tunnel's packets: IPv4 from the TUN device sealed as ESP in UDP (RFC 4303,
// RFC 3948) to the gateway from one socket of its own, and the gateway's ESP
// opened, checked and written to the device. Runs on a thread of its own beside
// the configuration reader; new keys reach it through update(). Counters go to
// standard error on SIGUSR1 and at the stop; what the user wants to know
// (traffic flows, the gateway has been silent for a minute while packets were
// sent, the sequence numbers ran out) to standard output, which sentrel-tunnel
// shows.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tunnel/helper/DatapathKeys.h"
#include "tunnel/helper/TunnelConfig.h"

namespace sentrel::tunnel {

class DatapathLoop;

class Datapath {
public:
    // mtu: the device's MTU, 0 for what the algorithms leave of a 1500-byte path.
    Datapath(int tunFd, std::string device, int mtu);
    ~Datapath();
    Datapath(const Datapath &) = delete;
    Datapath &operator=(const Datapath &) = delete;

    // The first configuration (already checked): opens the socket, sets the MTU
    // and starts the thread. False with the reason when it could not.
    bool start(const TunnelConfig &config, std::string *error);
    // New keys (a rekey), or a new gateway address; the network part is not
    // looked at. Starts the datapath when it is not running yet. Without UDP
    // encapsulation there is nothing to carry: that is said once.
    bool update(const TunnelConfig &config, std::string *error);
    // Ends the thread and reports the counters. Safe to call twice.
    void stop();
    bool running() const { return thread_.joinable(); }

    // The datapath's notes to standard error, one line per write.
    static void note(const std::string &line);

private:
    bool setMtu(const esp::EspSuite &suite, std::string *error);

    int tunFd_;
    std::string device_;
    int mtu_;
    int appliedMtu_ = 0;
    bool saidNoUdp_ = false;
    uint32_t ownAddress_ = 0;
    std::unique_ptr<DatapathLoop> loop_;
    std::thread thread_;
};

} // namespace sentrel::tunnel

// The datapath's event loop: one UDP socket and the TUN device, read in
// batches (recvmmsg, several TUN reads per wake-up) into buffers allocated once,
// sealed and opened in place, sent with sendmmsg. Also keeps the NAT keepalive,
// the watch on the gateway's silence and the counters.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tunnel/esp/AssociationSet.h"
#include "tunnel/esp/DatapathCounters.h"
#include "tunnel/esp/UdpBatch.h"
#include "tunnel/helper/DatapathKeys.h"

namespace sentrel::tunnel {

struct DatapathPeer {
    uint32_t address = 0; // the gateway, host byte order
    uint16_t port = 0;
    uint32_t ownAddress = 0; // the office-mode address: never an inner source
};

class DatapathLoop {
public:
    static constexpr std::chrono::seconds kKeepaliveIdle{20};
    static constexpr std::chrono::seconds kSilence{60};

    DatapathLoop(int tunFd, std::string device);
    ~DatapathLoop();
    DatapathLoop(const DatapathLoop &) = delete;
    DatapathLoop &operator=(const DatapathLoop &) = delete;

    bool open(std::string *error);
    // From another thread: new associations (the old ones are wiped by the loop).
    void handOver(DatapathKeys keys, const DatapathPeer &peer);
    void requestStop();
    // Until requestStop(); the final counters are reported by the caller.
    void run();
    std::string report();

private:
    using Clock = std::chrono::steady_clock;

    void takeHandOver();
    void fromNetwork(Clock::time_point now);
    void fromDevice(Clock::time_point now);
    void flush(Clock::time_point now);
    void tick(Clock::time_point now);
    void sendKeepalive(Clock::time_point now);
    // A line for the user on standard output, which sentrel-tunnel shows.
    void tell(const char *text);

    int tunFd_;
    std::string device_;
    int udpFd_ = -1;
    int wakeFd_ = -1;
    int signalFd_ = -1;
    std::unique_ptr<esp::UdpBatch> batch_;
    sockaddr_in peer_{};
    DatapathPeer peerInfo_;
    esp::AssociationSet set_;
    esp::DatapathCounters counters_;

    std::mutex handOverMutex_;
    bool handOverPending_ = false;
    DatapathKeys pending_;
    DatapathPeer pendingPeer_;
    bool stop_ = false;

    Clock::time_point lastSent_{};
    Clock::time_point lastReceived_{};
    Clock::time_point started_{};
    Clock::time_point firstUnanswered_{}; // the first packet sent since the last one came back
    uint64_t sentSinceReceived_ = 0;
    bool everReceived_ = false;
    bool silent_ = false;
    bool exhausted_ = false;
};

} // namespace sentrel::tunnel

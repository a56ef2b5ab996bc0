// The gateway's end of the tunnels: ESP in UDP (RFC 4303, RFC 3948) on the
// UDP encapsulation port, with the security associations that key management
// handed out (the client's outbound one is this end's inbound one). Inner
// packets go into the --gw-tun device, or without one to the echo responder;
// what comes back is sealed for the client whose office-mode address it is
// for. The same codec and the same checks as the client's side; each session's
// rekey is followed without a gap.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "pdp-sim/EchoResponder.h"
#include "pdp-sim/GatewayProtocol.h"
#include "pdp-sim/GatewayTun.h"
#include "pdp-sim/SimOptions.h"
#include "tunnel/esp/AssociationSet.h"
#include "tunnel/esp/DatapathCounters.h"
#include "tunnel/esp/UdpBatch.h"

namespace sentrel::pdpsim {

class EspGateway {
public:
    explicit EspGateway(const SimOptions &options);
    ~EspGateway();
    EspGateway(const EspGateway &) = delete;
    EspGateway &operator=(const EspGateway &) = delete;

    // Binds the port and opens the TUN device, then serves on a thread of its
    // own. False with the reason; a default port that is taken is only noted.
    bool start(std::string *error);
    void stop();
    int port() const { return port_; }

    // Key management gave a session these associations (keys as the gateway sent them).
    void install(const std::string &sessionId, const IssuedKeys &keys);

    esp::DatapathCounters counters() const;
    std::string report() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        esp::AssociationSet set{esp::AssociationSet::OutboundSwitch::OnPeerUse};
        uint32_t address = 0; // office mode
        sockaddr_in peer{};   // where its last genuine packet came from
    };

    void run();
    void fromNetwork(Clock::time_point now);
    void fromDevice();
    // Seals the inner packet at buf + kHeadroom for whichever client owns its destination.
    void sendToClient(uint8_t *buf, size_t len);
    void refreshRanges(Clock::time_point now);

    const SimOptions &options_;
    int fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    GatewayTun tun_;
    bool useTun_ = false;
    std::unique_ptr<esp::UdpBatch> batch_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;                                      // everything below
    std::unordered_map<uint32_t, std::unique_ptr<Client>> clients_; // by office-mode address
    std::unordered_map<uint32_t, Client *> bySpi_;                  // inbound SPIs
    esp::DatapathCounters counters_;
    esp::AssociationSet noKeys_;
    AddressRanges ranges_;
    Clock::time_point rangesRead_{};
};

} // namespace sentrel::pdpsim

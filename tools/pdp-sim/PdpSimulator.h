// A local policy server and gateway: listens with TLS, serves each connection on
// its own thread (one POST per connection) and answers through PdpProtocol
// (/_SentrelAgent/ccc) or GatewayProtocol (/clients/ and the path of certificate
// logins). Usable in-process by tests and by the sentrel-pdp-sim program.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdp-sim/AuthKey.h"
#include "pdp-sim/ConnectProxy.h"
#include "pdp-sim/FaultSource.h"
#include "pdp-sim/GatewayProtocol.h"
#include "pdp-sim/PdpProtocol.h"
#include "pdp-sim/RecordSink.h"
#include "pdp-sim/ServerIdentity.h"
#include "pdp-sim/SimOptions.h"

namespace sentrel::pdpsim {

class PdpSimulator {
public:
    explicit PdpSimulator(SimOptions options);
    ~PdpSimulator();
    PdpSimulator(const PdpSimulator &) = delete;
    PdpSimulator &operator=(const PdpSimulator &) = delete;

    // Loads or creates the certificates and keys and starts listening.
    bool start(std::string *error);
    // Serves connections until stop(); returns after every connection ended.
    void run();
    // start() and run() on a thread of its own; the destructor stops it.
    bool startInBackground(std::string *error);
    // Ends run(): no new connections, open ones are cut. Safe from any thread.
    void stop();

    int port() const { return port_; }
    const std::string &fingerprint() const { return identity_.fingerprint(); }
    const std::string &cn() const { return identity_.cn(); }
    const SimOptions &options() const { return options_; }
    PdpProtocol &protocol() { return *protocol_; }
    GatewayProtocol &gateway() { return *gateway_; }
    // The CONNECT proxy front (--proxy-port), or none.
    ConnectProxy *proxy() { return proxy_.get(); }
    std::vector<RequestRecord> records() const { return records_->records(); }

private:
    struct Connection {
        int fd = -1;
        std::string peer;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void serve(Connection &connection);
    void holdSilently(Connection &connection);
    bool readRequest(SSL *ssl, Connection &connection, std::string *path, std::string *body);
    bool waitOrStop(int fd, int milliseconds);
    void reapFinished(bool all);

    SimOptions options_;
    ServerIdentity identity_;
    AuthKey authKey_;
    std::unique_ptr<FaultSource> faults_;
    std::unique_ptr<RecordSink> records_;
    std::unique_ptr<PdpProtocol> protocol_;
    std::unique_ptr<GatewayProtocol> gateway_;
    std::unique_ptr<ConnectProxy> proxy_;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::mutex connectionsMutex_;
    std::list<Connection> connections_;
    std::thread background_;
};

} // namespace sentrel::pdpsim

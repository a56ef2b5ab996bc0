// A local policy server and gateway: listens with TLS, serves each connection
// (one POST per connection) on one of a set of reusable worker threads and answers
// through PdpProtocol
// (/_SentrelAgent/ccc) or GatewayProtocol (/clients/ and the path of certificate
// logins). Usable in-process by tests and by the sentrel-pdp-sim program.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdp-sim/AuthKey.h"
#include "pdp-sim/ConnectProxy.h"
#include "pdp-sim/EspGateway.h"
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
    // The tunnels' ESP end (none before start()).
    EspGateway *esp() { return esp_.get(); }
    // The CONNECT proxy front (--proxy-port), or none.
    ConnectProxy *proxy() { return proxy_.get(); }
    std::vector<RequestRecord> records() const { return records_->records(); }
    // Worker threads alive now, serving a connection or waiting for one.
    size_t workerThreads() const;

private:
    // A thread that takes connections from the listening socket itself and serves
    // them one after the other.
    struct Worker {
        std::thread thread;
        int fd = -1; // the connection being served; -1 while waiting
        bool finished = false;
    };

    void work(Worker &self);
    void startWorker();
    bool take(Worker &self, int fd);
    void release(Worker &self);
    bool retire(Worker &self, bool always);
    void joinFinished(std::unique_lock<std::mutex> &lock);
    void serve(int fd, const std::string &peer);
    void holdSilently(int fd);
    bool readRequest(SSL *ssl, const std::string &peer, std::string *path, std::string *body);
    bool waitOrStop(int fd, int milliseconds);

    SimOptions options_;
    ServerIdentity identity_;
    AuthKey authKey_;
    std::unique_ptr<FaultSource> faults_;
    std::unique_ptr<RecordSink> records_;
    std::unique_ptr<PdpProtocol> protocol_;
    std::unique_ptr<GatewayProtocol> gateway_;
    std::unique_ptr<ConnectProxy> proxy_;
    std::unique_ptr<EspGateway> esp_;
    SSL_CTX *ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    mutable std::mutex workersMutex_; // workers_, waiting_, each Worker
    std::condition_variable workersChanged_;
    std::list<Worker> workers_;
    size_t waiting_ = 0; // workers waiting for a connection, or about to
    std::thread background_;
};

} // namespace sentrel::pdpsim

// An HTTP CONNECT proxy in front of the simulator, so that tests can run the
// library's proxy path against a real relay. It relays only to the simulator's
// own port on a loopback address (or the simulator's listen address): it is not
// an open proxy.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sentrel::pdpsim {

class ConnectProxy {
public:
    ConnectProxy(std::string listenAddress, int port, int targetPort);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;

    // Listens and serves on a thread of its own until stop() or destruction.
    bool start(std::string *error);
    void stop();

    int port() const { return port_; }
    // The request headers received, each as sent (line ends included).
    std::vector<std::string> requests() const;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void run();
    void serve(Connection &c);
    bool allowed(const std::string &requestLine, unsigned long *address, int *port) const;

    const std::string listenAddress_;
    int port_;
    const int targetPort_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_; // connections_
    std::list<Connection> connections_;
    mutable std::mutex requestsMutex_;
    std::vector<std::string> requests_;
};

} // namespace sentrel::pdpsim

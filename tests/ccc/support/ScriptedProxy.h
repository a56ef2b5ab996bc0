// A stand-in HTTP proxy on loopback: records the request head of each connection,
// answers with a fixed reply, then relays to a loopback port or hangs up.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class ScriptedProxy {
public:
    // relayPort 0: hang up after the reply. listenPort 0: a free port.
    ScriptedProxy(std::string reply, int relayPort, int listenPort = 0);
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy &) = delete;
    ScriptedProxy &operator=(const ScriptedProxy &) = delete;

    bool listening() const { return listenFd_ >= 0; }
    int port() const { return port_; }
    // The request head of the last connection, up to and including its empty line.
    std::string request() const;

private:
    void run();
    void serve(int client);

    std::string reply_;
    int relayPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

} // namespace testsupport

// tinyproxy on a loopback port, in the foreground, with its configuration in a
// temporary directory. It tunnels CONNECT requests to one allowed port only and,
// when given a user, demands that user's basic authentication first (a request
// without it is answered 407 Proxy Authentication Required).
#pragma once

#include "TestSupport.h"

#include <memory>
#include <string>

namespace testsupport {

class Tinyproxy {
public:
    struct Options {
        int port = 0;                     // 0: a free port
        std::string listen = "127.0.0.1"; // a loopback address
        std::string authUser;
        std::string authPassword;
    };

    Tinyproxy(const std::string &dir, int allowedConnectPort)
        : Tinyproxy(dir, allowedConnectPort, Options{}) {}
    Tinyproxy(const std::string &dir, int allowedConnectPort, const Options &options);

    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string output() const { return process_->output(); }
    // How many CONNECT requests it has received.
    int connectRequests() const;

private:
    int port_;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace testsupport

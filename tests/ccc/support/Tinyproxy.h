// tinyproxy on a free loopback port, in the foreground, with its configuration in
// a temporary directory. It tunnels CONNECT requests to one allowed port only.
#pragma once

#include "TestSupport.h"

#include <memory>
#include <string>

namespace testsupport {

class Tinyproxy {
public:
    Tinyproxy(const std::string &dir, int allowedConnectPort);

    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string output() const { return process_->output(); }

private:
    int port_;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace testsupport

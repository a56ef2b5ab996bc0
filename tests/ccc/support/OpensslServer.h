// `openssl s_server` on a free loopback port, presenting a test certificate.
#pragma once

#include "TestPki.h"
#include "TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class OpensslServer {
public:
    // Serves `cert` with its chain; `extraArgs` go to s_server as they stand
    // (for example {"-tls1_2"}). Blocks until the port accepts connections.
    // `address` is the loopback address it listens on.
    OpensslServer(const IssuedCert &cert, const std::string &logFile,
                  const std::vector<std::string> &extraArgs = {}, const std::string &address = "127.0.0.1");

    int port() const { return port_; }
    bool ready() const { return ready_; }
    std::string output() const { return process_->output(); }

private:
    int port_;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace testsupport

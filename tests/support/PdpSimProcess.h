// The policy-server simulator (sentrel-pdp-sim) as a real peer for tests: started
// on a free loopback port with its own state directory, stopped when the object
// dies, with its JSON-lines record of the requests it received.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class PdpSimProcess {
public:
    // stateDir holds the simulator's CA and server certificate (created on first
    // use, reused after); extraArgs go on its command line as they are. port 0
    // picks a free port.
    PdpSimProcess(const std::string &stateDir, const std::vector<std::string> &extraArgs, int port = 0);
    ~PdpSimProcess();
    PdpSimProcess(const PdpSimProcess &) = delete;
    PdpSimProcess &operator=(const PdpSimProcess &) = delete;

    // Whether it started and printed its listening line; otherwise error() says why.
    bool started() const { return started_; }
    const std::string &error() const { return error_; }

    int port() const { return port_; }
    const std::string &fingerprint() const { return fingerprint_; }
    const std::string &cn() const { return cn_; }
    const std::string &recordFile() const { return recordFile_; }
    std::string output() const;

    // One line of the record per request, in arrival order.
    std::vector<std::string> recordLines() const;
    // The :type of every recorded request, in arrival order.
    std::vector<std::string> requestTypes() const;
    // Waits until the record holds at least count requests of the given type.
    bool waitForRequests(const std::string &type, size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

    void stop();

    static std::string executable();

private:
    std::unique_ptr<TempDir> scratch_;
    std::unique_ptr<ChildProcess> process_;
    std::string outputFile_;
    std::string recordFile_;
    std::string fingerprint_;
    std::string cn_;
    std::string error_;
    int port_ = 0;
    bool started_ = false;
};

// The value of a string, number or boolean field of one JSON-lines record
// ("" when absent); enough for the flat fields the simulator writes.
std::string recordField(const std::string &line, const std::string &name);

// How many times type occurs in types.
size_t countOf(const std::vector<std::string> &types, const std::string &type);

} // namespace testsupport

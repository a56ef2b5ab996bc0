// Runs the policy-server simulator in-process for the library's session tests,
// with one set of certificates and keys per test process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ccc/ccc.h"
#include "pdp-sim/PdpSimulator.h"

namespace simtest {

// Options pointing at this process's shared state directory (created on first use).
sentrel::pdpsim::SimOptions baseOptions();

// A simulator running on a thread of its own; stopped when destroyed.
class RunningSim {
public:
    explicit RunningSim(sentrel::pdpsim::SimOptions options = baseOptions());
    sentrel::pdpsim::PdpSimulator &operator*() { return *sim_; }
    sentrel::pdpsim::PdpSimulator *operator->() { return sim_.get(); }
    std::vector<sentrel::pdpsim::RequestRecord> records() { return sim_->protocol().records(); }
    // Replaces the faults switched on at run time; each text one rule.
    void setFaults(const std::vector<std::string> &rules);

private:
    std::unique_ptr<sentrel::pdpsim::PdpSimulator> sim_;
};

// A library session (agent mode) that trusts the simulator; destroyed with the object.
class Client {
public:
    explicit Client(RunningSim &sim, int timeout = 5);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ccc_session *operator->() { return s_; }
    ccc_session *get() { return s_; }

    // ccc_nac_iter until it asks for authentication (hello and methods).
    bool toAuth();
    // The user name, a NUL, the password and a NUL, as the engine hands them over.
    int authenticate(const std::string &user, const std::string &password);
    // Hello, methods, authentication and session configuration.
    bool establish(const std::string &user, const std::string &password);

private:
    ccc_session *s_ = nullptr;
};

// Library log lines captured while the object lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &text) const;
};

} // namespace simtest

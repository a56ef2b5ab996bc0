// The policy-server simulator as a child process for benchmarks: started on a free
// loopback port with a state directory of its own, so that its CPU time can be
// read apart from the client's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class BenchSim {
public:
    // `program` is the sentrel-pdp-sim executable; `args` go after the state
    // directory and port options. Throws std::runtime_error when it does not start.
    BenchSim(const std::string &program, const std::string &stateDir, const std::vector<std::string> &args);
    ~BenchSim();
    BenchSim(const BenchSim &) = delete;
    BenchSim &operator=(const BenchSim &) = delete;

    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string &fingerprint() const { return fingerprint_; }
    const std::string &cn() const { return cn_; }
    std::string caFile() const { return stateDir_ + "/ca.crt"; }

    // User and system CPU seconds the simulator has used so far.
    double cpuSeconds() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string stateDir_;
    std::string fingerprint_;
    std::string cn_;
};

// CPU seconds of a process (user and system), from /proc/PID/stat; -1 when gone.
double processCpuSeconds(pid_t pid);
// CPU seconds of the calling thread.
double threadCpuSeconds();
double monotonicSeconds();

// The directory the benchmark programs were built in (for sibling executables).
std::string buildDir();

} // namespace bench

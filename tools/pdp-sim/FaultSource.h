// The fault rules in force for the whole simulator: those of the command line,
// those of the fault file (read again whenever it changes) and those a test sets
// at run time, with the count of requests of each type that they select by.
// Safe to use from many connection threads.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pdp-sim/FaultPlan.h"

namespace sentrel::pdpsim {

class FaultSource {
public:
    FaultSource(std::vector<FaultRule> fixed, std::string faultFile);

    // Counts one more request of `type` and returns the faults for it.
    FaultActions next(const std::string &type);
    // Replaces the rules set at run time.
    void setRuntimeFaults(std::vector<FaultRule> rules);

private:
    void reloadFaultFile();
    void rebuildPlan();

    std::mutex mutex_;
    const std::vector<FaultRule> fixed_;
    const std::string faultFile_;
    std::vector<FaultRule> fileRules_;
    std::vector<FaultRule> runtimeRules_;
    FaultPlan plan_;
    std::map<std::string, long> occurrences_;
    timespec faultFileTime_{};
    off_t faultFileSize_ = -1;
};

} // namespace sentrel::pdpsim

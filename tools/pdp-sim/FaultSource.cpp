/*
 * Keeps the fault plan in force, built from fixed rules, then fault-file rules, then runtime
 * rules. Because match lets later rules win, runtime rules override file rules, which override
 * fixed ones. The mutex guards the counters, the file state and the plan.
 */
#include "pdp-sim/FaultSource.h"

#include <sys/stat.h>

#include "pdp-sim/SimLog.h"
#include "pdp-sim/SimOptions.h"

namespace sentrel::pdpsim {

FaultSource::FaultSource(std::vector<FaultRule> fixed, std::string faultFile)
    : fixed_(std::move(fixed)), faultFile_(std::move(faultFile)) {
    // Only the fixed rules are in the plan at first. The fault file is read on the first call to
    // next().
    rebuildPlan();
}

FaultActions FaultSource::next(const std::string &type) {
    std::lock_guard lock(mutex_);
    reloadFaultFile();
    // The pre-increment makes the first request of each type occurrence 1, as FaultRule::first
    // expects.
    return plan_.match(type, ++occurrences_[type]);
}

void FaultSource::setRuntimeFaults(std::vector<FaultRule> rules) {
    std::lock_guard lock(mutex_);
    runtimeRules_ = std::move(rules);
    rebuildPlan();
}

void FaultSource::rebuildPlan() {
    std::vector<FaultRule> all = fixed_;
    all.insert(all.end(), fileRules_.begin(), fileRules_.end());
    all.insert(all.end(), runtimeRules_.begin(), runtimeRules_.end());
    plan_.replace(std::move(all));
}

// The fault file is looked at on every request, so a test (or a person) can
// switch faults while sessions run; a file with a bad rule keeps the old rules.
void FaultSource::reloadFaultFile() {
    if (faultFile_.empty()) return;
    struct stat st {};
    if (::stat(faultFile_.c_str(), &st) != 0) {
        // A size of -1 means "no file loaded". The plan is rebuilt only the first time the file
        // goes missing, not on every request.
        if (faultFileSize_ != -1) {
            fileRules_.clear();
            faultFileSize_ = -1;
            rebuildPlan();
        }
        return;
    }
    // A change is detected only by size and modification time. A rewrite that keeps both is not
    // noticed.
    if (st.st_size == faultFileSize_ && st.st_mtim.tv_sec == faultFileTime_.tv_sec &&
        st.st_mtim.tv_nsec == faultFileTime_.tv_nsec)
        return;
    // The stamp is recorded before parsing, so a file that fails to parse is not re-read until it
    // changes again.
    faultFileSize_ = st.st_size;
    faultFileTime_ = st.st_mtim;
    std::vector<FaultRule> rules;
    std::string error;
    if (!SimOptions::readFaultFile(faultFile_, &rules, &error)) {
        simLog("fault file not used: %s", error.c_str());
        return;
    }
    fileRules_ = std::move(rules);
    rebuildPlan();
    simLog("fault file %s: %zu rule(s)", faultFile_.c_str(), fileRules_.size());
}

} // namespace sentrel::pdpsim

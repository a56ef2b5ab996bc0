// The server side of the agent protocol: reads one request body, keeps the
// sessions it handed out, builds the reply, applies the fault rules and records
// what it received. Safe to call from many connection threads at once.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pdp-sim/AuthKey.h"
#include "pdp-sim/FaultPlan.h"
#include "pdp-sim/ReplyTree.h"
#include "pdp-sim/RequestRecord.h"
#include "pdp-sim/SimOptions.h"

namespace sentrel::pdpsim {

struct Reply {
    WireFault wire = WireFault::None;
    int delayMs = 0;
    std::string body; // the set text; empty for Silence and Close
};

class PdpProtocol {
public:
    PdpProtocol(const SimOptions &options, const AuthKey &authKey);
    ~PdpProtocol();
    PdpProtocol(const PdpProtocol &) = delete;
    PdpProtocol &operator=(const PdpProtocol &) = delete;

    // Opens the record file (appending) when one is configured.
    bool open(std::string *error);

    Reply handle(const std::string &body, const std::string &peer);

    std::vector<RequestRecord> records() const;
    size_t sessionCount() const;
    // Fault rules in force besides those of the command line (replaces the
    // previous set); the same as writing them to the fault file.
    void setRuntimeFaults(std::vector<FaultRule> rules);

private:
    struct Session {
        std::string loginToken; // issued by the last methods query, used up by one attempt
        bool authenticated = false;
        std::string user;
    };
    struct Request;

    void reloadFaultFile();
    void rebuildPlan();
    void answerHello(Request &rq, ReplyTree &reply);
    void answerMethods(Request &rq, ReplyTree &reply);
    void answerAuth(Request &rq, ReplyTree &reply);
    void answerSessionConfig(Request &rq, ReplyTree &reply);
    void answerKeepAlive(Request &rq, ReplyTree &reply);
    void answerLogout(Request &rq, ReplyTree &reply);
    void applyFaults(const FaultActions &faults, ReplyTree &reply) const;
    void finish(Request &rq, const ReplyTree &reply, RequestRecord &record);
    std::string newHexId(size_t length) const;

    const SimOptions &options_;
    const AuthKey &authKey_;
    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, long> occurrences_;
    std::vector<FaultRule> fileRules_;
    std::vector<FaultRule> runtimeRules_;
    FaultPlan plan_;
    timespec faultFileTime_{};
    off_t faultFileSize_ = -1;
    std::vector<RequestRecord> records_;
    FILE *recordFile_ = nullptr;
};

} // namespace sentrel::pdpsim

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
#include "pdp-sim/FaultSource.h"
#include "pdp-sim/RecordSink.h"
#include "pdp-sim/ReplyTree.h"
#include "pdp-sim/RequestRecord.h"
#include "pdp-sim/SimOptions.h"
#include "pdp-sim/SimReply.h"

namespace sentrel::pdpsim {

class PdpProtocol {
public:
    PdpProtocol(const SimOptions &options, const AuthKey &authKey, FaultSource &faults, RecordSink &records);
    PdpProtocol(const PdpProtocol &) = delete;
    PdpProtocol &operator=(const PdpProtocol &) = delete;

    Reply handle(const std::string &body, const std::string &peer);

    std::vector<RequestRecord> records() const { return records_.records(); }
    size_t sessionCount() const;
    // Fault rules in force besides those of the command line (replaces the
    // previous set) for both sides of the simulator; the same as writing them to
    // the fault file.
    void setRuntimeFaults(std::vector<FaultRule> rules) { faults_.setRuntimeFaults(std::move(rules)); }

private:
    struct Session {
        std::string loginToken; // issued by the last methods query, used up by one attempt
        bool authenticated = false;
        std::string user;
    };
    struct Request;

    void answerHello(Request &rq, ReplyTree &reply);
    void answerMethods(Request &rq, ReplyTree &reply);
    void answerAuth(Request &rq, ReplyTree &reply);
    void answerSessionConfig(Request &rq, ReplyTree &reply);
    void answerKeepAlive(Request &rq, ReplyTree &reply);
    void answerLogout(Request &rq, ReplyTree &reply);
    void applyFaults(const FaultActions &faults, ReplyTree &reply) const;
    void finish(Request &rq, const ReplyTree &reply, RequestRecord &record);

    const SimOptions &options_;
    const AuthKey &authKey_;
    FaultSource &faults_;
    RecordSink &records_;
    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
};

} // namespace sentrel::pdpsim

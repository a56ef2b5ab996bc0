#include "trust/TrustVerdict.h"

namespace sentrel::trust {

Verdict verdict(const Identity &presented, const Approvals &approvals, Identity *replaced) {
    if (approvals.refused && *approvals.refused == presented) return Verdict::Rejected;
    const std::string &nameFingerprint = approvals.presentedCnFingerprint;
    if (!nameFingerprint.empty() && approvals.hostCn == presented.cn &&
        nameFingerprint == presented.fingerprint)
        return Verdict::Approved;

    Identity previous;
    if (!nameFingerprint.empty() && nameFingerprint != presented.fingerprint) {
        previous = {nameFingerprint, presented.cn};
    } else if (approvals.hostCn && *approvals.hostCn != presented.cn &&
               (!approvals.hostCnFingerprint.empty() || !nameFingerprint.empty())) {
        // The host was approved under another name: the presented certificate
        // takes its place there, even when its own name is known with this
        // very fingerprint from another host.
        previous = {approvals.hostCnFingerprint, *approvals.hostCn};
    } else {
        return Verdict::New;
    }
    if (replaced != nullptr) *replaced = previous;
    return Verdict::Changed;
}

const char *verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::New:
        return "new";
    case Verdict::Approved:
        return "approved";
    case Verdict::Changed:
        return "changed";
    case Verdict::Rejected:
        return "rejected";
    }
    return "unknown";
}

} // namespace sentrel::trust

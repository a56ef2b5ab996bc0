// The trust decision on a server's certificate, made the same way by the
// agent's engine and by the tunnel command line: trust on first use, with the
// approvals the user gave before (and the certificates the user refused).
//
// A certificate is known by its common name and its fingerprint. Approvals are
// kept per host (the name approved for it) and per name (the fingerprint
// approved for it). A name already approved with another fingerprint is a
// changed certificate whatever host presents it: otherwise a server reached
// under a new host name (a forged DNS answer is enough) could take over the
// trust placed in that name by a plain first-contact question.
#pragma once

#include <optional>
#include <string>

namespace sentrel::trust {

enum class Verdict {
    New,      // nothing on file contradicts it: ask the user as on first contact
    Approved, // exactly what the user approved for this host: go on
    Changed,  // it would replace an approved certificate: warn before asking
    Rejected, // the certificate the user refused for this host: do not ask again
};

// A certificate as presented, approved or refused.
struct Identity {
    std::string fingerprint;
    std::string cn;

    bool operator==(const Identity &) const = default;
};

// What is on file for the server at hand. An empty fingerprint counts as none.
struct Approvals {
    // The name approved for this host, when the host was ever approved, and
    // the fingerprint on file for that name.
    std::optional<std::string> hostCn;
    std::string hostCnFingerprint;
    // The fingerprint approved for the presented name, at whatever host.
    std::string presentedCnFingerprint;
    // A certificate the user refused at this host.
    std::optional<Identity> refused;
};

// The verdict on presented. For Changed, *replaced (when given) receives the
// approved certificate that an approval would replace: the presented name's
// own when that name is known with another fingerprint, else the one approved
// for the host under another name.
Verdict verdict(const Identity &presented, const Approvals &approvals, Identity *replaced = nullptr);

// "new", "approved", "changed", "rejected": for log lines.
const char *verdictName(Verdict verdict);

} // namespace sentrel::trust

/*
 * Decides whether the command may talk to the gateway. The approved identity comes from the
 * --fingerprint and --cn options or from the known-gateways file. TunnelHost::verify supplies the
 * presented certificate, and sentrel::trust::verdict compares the two. A changed certificate is
 * refused with a warning. A new or rejected one is put to the user on the terminal, and a yes is
 * stored in the file. Only after approval are the presented fingerprint and common name set on the
 * host.
 */
#include "GatewayTrust.h"

#include <cstdio>

#include "KnownGateways.h"
#include "TerminalPrompt.h"
#include "TunnelExitCodes.h"
#include "trust/PrintableText.h"

namespace tunnelcli {

using sentrel::trust::printable;

namespace {

// Both fields come from the gateway's certificate, so both pass through printable before reaching
// the terminal.
void showIdentity(FILE *to, const char *indent, const GatewayIdentity &identity) {
    fprintf(to, "%sCommon name: %s\n%sFingerprint: %s\n", indent, printable(identity.cn).c_str(), indent,
            printable(identity.fingerprint).c_str());
}

// source says where the replaced approval comes from: the --fingerprint and
// --cn options, or the known-gateways file (naming the gateway it was approved
// for when that is another one).
int refuseChanged(const TunnelHost &host, const GatewayIdentity &approved, const GatewayIdentity &presented,
                  const std::string &source) {
    // The common name comes from the gateway and is made printable; source is built by
    // establishTrust, and any gateway key in it was made printable there.
    fprintf(stderr,
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
            "@    WARNING: THE GATEWAY'S CERTIFICATE HAS CHANGED!       @\n"
            "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
            "The gateway %s presents a certificate that would replace the approved\n"
            "certificate of %s (%s). Someone may be intercepting the connection, or the\n"
            "certificate was replaced. Nothing was sent to it.\n"
            "Approved:\n",
            host.gatewayName().c_str(), printable(approved.cn).c_str(), source.c_str());
    showIdentity(stderr, "  ", approved);
    fprintf(stderr, "Presented now:\n");
    showIdentity(stderr, "  ", presented);
    fprintf(stderr, "If the change is expected, compare the new fingerprint with the one your\n"
                    "administrator gives you, then remove the approved line from the known-gateways\n"
                    "file (or give the new --fingerprint and --cn) and approve it again.\n");
    // kExitChanged makes the command stop here, before anything is sent to the gateway.
    return kExitChanged;
}

// First contact: the user compares the words and decides.
int askApproval(const TunnelHost &host, KnownGateways &known, const std::string &key,
                const GatewayIdentity &presented) {
    fprintf(stderr, "First contact with the gateway %s. Its certificate:\n", host.gatewayName().c_str());
    showIdentity(stderr, "  ", presented);
    fprintf(stderr, "Compare the fingerprint words with the ones your administrator gave you.\n");
    bool yes = false;
    // Besides Given and Interrupted, any answer, such as having no terminal to ask on, ends in
    // kExitNotApproved with TerminalPrompt's reason.
    const TerminalPrompt::Answer answer = TerminalPrompt::askYesNo("Trust this gateway? (yes/no): ", &yes);
    if (answer == TerminalPrompt::Answer::Interrupted) return kExitInterrupted;
    if (answer != TerminalPrompt::Answer::Given) {
        fprintf(
            stderr,
            "sentrel-tunnel: cannot ask whether to trust the gateway (%s). Run 'sentrel-tunnel verify' on a\n"
            "terminal, or give the approved identity with --fingerprint and --cn. Nothing was sent.\n",
            TerminalPrompt::reason(answer));
        return kExitNotApproved;
    }
    if (!yes) {
        fprintf(stderr, "The gateway was not approved; nothing was sent to it.\n");
        return kExitNotApproved;
    }
    std::string error;
    // store replaces any earlier line for the same HOST:PORT key; if the write fails the command
    // stops with kExitKnownGateways even though the user said yes.
    if (!known.store(key, presented, &error)) {
        fprintf(stderr, "sentrel-tunnel: the approval could not be kept: %s\n", error.c_str());
        return kExitKnownGateways;
    }
    fprintf(stderr, "Approved; kept in %s\n", known.path().c_str());
    return kExitOk;
}

} // namespace

int establishTrust(TunnelHost &host, bool report) {
    const TunnelOptions &options = host.options();
    KnownGateways known(options.knownGatewaysFile.empty() ? KnownGateways::defaultPath()
                                                          : options.knownGatewaysFile);
    // Only the host is lowered, so "Gateway" and port 443 give the key "gateway:443".
    const std::string key = KnownGateways::keyOf(options.host, options.port);
    std::optional<GatewayIdentity> approved;
    std::string source;
    // A given fingerprint takes the place of the file: the file is then neither loaded nor
    // searched by name below.
    if (!options.fingerprint.empty()) {
        approved = GatewayIdentity{options.fingerprint, options.cn};
        source = "given with --fingerprint and --cn";
    } else {
        std::string error;
        // A missing file loads as empty, so only a file that exists but cannot be read stops the
        // command.
        if (!known.load(&error)) {
            fprintf(stderr, "sentrel-tunnel: %s\n", error.c_str());
            return kExitKnownGateways;
        }
        approved = known.find(key);
        source = "kept in " + known.path();
    }

    // verify runs only after the approved identity is settled; a gateway that cannot be reached
    // ends with kExitFailed.
    const TunnelHost::Presented presented = host.verify();
    if (!presented.reached) {
        fprintf(stderr, "sentrel-tunnel: cannot check the gateway %s: %s\n", host.gatewayName().c_str(),
                host.failure().c_str());
        return kExitFailed;
    }
    const GatewayIdentity now{presented.fingerprint, presented.cn};
    sentrel::trust::Approvals approvals;
    // Where the fingerprint on file for the presented name was approved, when
    // that is another gateway.
    std::string nameSource;
    // hostCn and hostCnFingerprint hold what was approved for this HOST:PORT;
    // presentedCnFingerprint is filled from it only when the presented name equals the approved
    // name.
    if (approved) {
        approvals.hostCn = approved->cn;
        approvals.hostCnFingerprint = approved->fingerprint;
        if (approved->cn == now.cn) approvals.presentedCnFingerprint = approved->fingerprint;
    }
    // When nothing is known for the presented name and the file is in use, a line approved for
    // another gateway under the same common name gives verdict the fingerprint on file for that
    // name.
    if (approvals.presentedCnFingerprint.empty() && options.fingerprint.empty()) {
        if (auto other = known.findByCn(now.cn)) {
            approvals.presentedCnFingerprint = other->second.fingerprint;
            nameSource = "approved for the gateway " + printable(other->first) + ", kept in " + known.path();
        }
    }
    GatewayIdentity replaced;
    // replaced receives the approved identity the presented one would replace, shown in the
    // warning.
    switch (sentrel::trust::verdict(now, approvals, &replaced)) {
    case sentrel::trust::Verdict::Approved:
        break;
    case sentrel::trust::Verdict::Changed:
        return refuseChanged(host, replaced, now,
                             replaced.cn == now.cn && !nameSource.empty() ? nameSource : source);
    case sentrel::trust::Verdict::New:
    case sentrel::trust::Verdict::Rejected: {
        const int rc = askApproval(host, known, key, now);
        if (rc != kExitOk) return rc;
        // After a fresh approval the identity sits in the file, so clearing approved makes the
        // report say "kept in" the file rather than naming the earlier source.
        approved.reset();
        break;
    }
    }
    // Reached only after Approved or a fresh approval; every refusing branch has returned already.
    host.set("fingerprint", now.fingerprint.c_str());
    host.set("cn", now.cn.c_str());
    if (report) {
        printf("Gateway: %s\n", host.gatewayName().c_str());
        showIdentity(stdout, "", now);
        // The temporary string lives until the end of the full expression, so its c_str stays
        // valid during printf.
        printf("Approved (%s)\n", approved ? source.c_str() : ("kept in " + known.path()).c_str());
        fflush(stdout);
    }
    return kExitOk;
}

} // namespace tunnelcli

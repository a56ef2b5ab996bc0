/*
 * Takes policy texts from sentrel-tunnel, holds the latest one until the tunnel is up, and runs
 * the work on each as a job. The jobs run on the DesktopPolicyLoader's thread, which is created
 * with the first job, or inline on a dry run. Each job gets a copy of the context taken when it
 * was submitted, so a later tunnelUp() does not change a queued job. apply() parses, builds and
 * loads a policy, and inForce_ changes only when all three succeed. say() is used from both
 * threads, so it writes under streams_.
 */
#include "tunnel/helper/DesktopPolicyEnforcer.h"

namespace sentrel::tunnel {
namespace {

const char kPrefix[] = "sentrel-tunnel-helper: ";

// At most 64 characters of the id, with spaces and non-printable bytes shown as '_'.
std::string shownId(const DesktopPolicy &policy) {
    std::string out;
    for (char c : policy.id.substr(0, 64))
        out += (c > 0x20 && c < 0x7f) ? c : '_';
    return "desktop policy " + out;
}

} // namespace

DesktopPolicyEnforcer::DesktopPolicyEnforcer(const HelperOptions &options, std::ostream &out,
                                             std::ostream &err)
    : dryRun_(options.dryRun), out_(out), err_(err) {
    context_.table = policyTableName(options.deviceName, HelperOptions().deviceName);
    context_.logGroup = options.logGroup;
    context_.proxies = options.proxies;
}

DesktopPolicyEnforcer::~DesktopPolicyEnforcer() {
    stop();
}

void DesktopPolicyEnforcer::say(const std::string &line, bool alsoOut) {
    std::lock_guard<std::mutex> lock(streams_);
    err_ << kPrefix << line << std::endl;
    if (alsoOut) out_ << kPrefix << line << std::endl;
}

void DesktopPolicyEnforcer::received(const std::string &text) {
    policySeen_ = true;
    if (!tunnelUp_) {
        // Before the tunnel is up only the latest text is kept; an earlier one waiting is
        // replaced.
        waiting_ = text;
        return;
    }
    submit([this, text, context = context_] { apply(&text, context); });
}

void DesktopPolicyEnforcer::tunnelUp(const std::string &device, const TunnelConfig &config) {
    // Worked out before the context is overwritten below.
    const bool changed = !tunnelUp_ || device != context_.device || config.peer != context_.gateway ||
                         config.udpPort != context_.udpPort;
    tunnelUp_ = true;
    context_.device = device;
    context_.gateway = config.peer;
    context_.udpPort = config.udpPort;
    // received() now sees tunnelUp_ set and submits, so the held text does not go back into
    // waiting_.
    if (waiting_) {
        received(*waiting_);
        waiting_.reset();
    } else if (changed && policySeen_) {
        // The policy in force (if any) for the new device or gateway.
        submit([this, context = context_] { apply(nullptr, context); });
    }
}

void DesktopPolicyEnforcer::submit(std::function<void()> job) {
    // A dry run has no loader: the job runs at once on the calling thread.
    if (dryRun_) return job();
    // The loader, its thread and its netlink context only come with the first job.
    if (!loader_) loader_ = std::make_unique<DesktopPolicyLoader>(context_.table);
    loader_->submit(std::move(job));
}

// A new policy's text, or (none) the one in force for a changed tunnel.
void DesktopPolicyEnforcer::apply(const std::string *text, const RulesetContext &context) {
    // Worked out first, since every refusal below ends with it.
    const std::string stays =
        inForce_ ? shownId(*inForce_) + " stays in force" : std::string("no desktop policy is in force");
    DesktopPolicy policy;
    std::string error;
    if (text && !parsePolicy(*text, &policy, &error)) {
        say("desktop policy update refused: " + error + "; " + stays, true);
        return;
    }
    // A changed tunnel with nothing in force has nothing to rebuild.
    if (!text && !inForce_) return;
    if (!text) policy = *inForce_;
    const std::string name = shownId(policy) + " (" + std::to_string(policy.rules.size()) + " rules)";
    std::string script;
    if (!buildRuleset(policy, context, &script, &error)) {
        say(name + " refused: " + error + "; " + stays, true);
        return;
    }
    // On a dry run loader_ is never created, so this branch must come before the load.
    if (dryRun_) {
        std::lock_guard<std::mutex> lock(streams_);
        out_ << "nftables ruleset for " << name << ":\n" << script;
        out_.flush();
    } else if (!loader_->load(script, &error)) {
        say(name + " refused by nftables: " + error + "; " + stays, true);
        return;
    } else {
        say(name + " in force in table inet " + context.table, false);
    }
    // Reached only after a successful build and load, or a dry-run print, so every refusal leaves
    // the previous policy in force.
    inForce_ = std::move(policy);
}

void DesktopPolicyEnforcer::channelBroken(const std::string &why) {
    // An empty reason is a clean end and is not reported.
    if (why.empty()) return;
    say("desktop policy channel closed: " + why + "; the policy in force stays", true);
}

void DesktopPolicyEnforcer::stop() {
    // Without a loader no table was ever made.
    if (!loader_) return;
    std::string error;
    if (loader_->stop(&error))
        say("table inet " + context_.table + " removed", false);
    else
        say("table inet " + context_.table + " could not be removed: " + error, false);
    loader_.reset();
}

} // namespace sentrel::tunnel

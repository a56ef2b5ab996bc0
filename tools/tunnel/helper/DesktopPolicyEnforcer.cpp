#include "tunnel/helper/DesktopPolicyEnforcer.h"

namespace sentrel::tunnel {
namespace {

const char kPrefix[] = "sentrel-tunnel-helper: ";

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
    DesktopPolicy policy;
    std::string error;
    if (!parsePolicy(text, &policy, &error)) {
        say("desktop policy update refused: " + error + "; " +
                (policy_ ? shownId(*policy_) + " stays in force" : "no desktop policy is in force"),
            true);
        return;
    }
    policy_ = std::move(policy);
    enforce();
}

void DesktopPolicyEnforcer::tunnelUp(const std::string &device, const TunnelConfig &config) {
    const bool changed = !tunnelUp_ || device != context_.device || config.peer != context_.gateway ||
                         config.udpPort != context_.udpPort;
    tunnelUp_ = true;
    context_.device = device;
    context_.gateway = config.peer;
    context_.udpPort = config.udpPort;
    if (changed) enforce();
}

void DesktopPolicyEnforcer::enforce() {
    if (!policy_ || !tunnelUp_) return;
    std::string script, error;
    const std::string name = shownId(*policy_);
    if (!buildRuleset(*policy_, context_, &script, &error)) {
        say(name + " refused: " + error + "; the table stays as it was", true);
        return;
    }
    const std::string description = name + " (" + std::to_string(policy_->rules.size()) + " rules)";
    if (dryRun_) {
        std::lock_guard<std::mutex> lock(streams_);
        out_ << "nftables ruleset for " << description << ":\n" << script;
        out_.flush();
        return;
    }
    if (!loader_)
        loader_ = std::make_unique<DesktopPolicyLoader>(
            context_.table,
            [this](const std::string &d, bool ok, const std::string &e) { loaded(d, ok, e); });
    loader_->load(std::move(script), description);
}

void DesktopPolicyEnforcer::loaded(const std::string &description, bool ok, const std::string &error) {
    if (ok) {
        say(description + " in force in table inet " + context_.table, false);
        return;
    }
    say(description + " refused by nftables: " + error + "; the table stays as it was", true);
}

void DesktopPolicyEnforcer::channelBroken(const std::string &why) {
    if (why.empty()) return;
    say("desktop policy channel closed: " + why + "; the policy in force stays", true);
}

void DesktopPolicyEnforcer::stop() {
    if (!loader_) return;
    std::string error;
    if (loader_->stop(&error))
        say("table inet " + context_.table + " removed", false);
    else
        say("table inet " + context_.table + " could not be removed: " + error, false);
    loader_.reset();
}

} // namespace sentrel::tunnel

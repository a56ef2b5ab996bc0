// The helper's side of the desktop policy: policies from sentrel-tunnel are
// checked whole, turned into the table's script once the tunnel's device is up,
// and loaded (or, on a dry run, printed). A policy that cannot be checked,
// built or loaded is refused whole and the one in force stays.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "tunnel/helper/DesktopPolicyLoader.h"
#include "tunnel/helper/DesktopPolicyRuleset.h"
#include "tunnel/helper/TunnelConfig.h"
#include "tunnel/helper/TunnelHelper.h"
#include "tunnel/policy/DesktopPolicy.h"

namespace sentrel::tunnel {

class DesktopPolicyEnforcer {
public:
    // Refusals go to both streams: err is the terminal's, out reaches
    // sentrel-tunnel's output. dryRun prints each script to out instead.
    DesktopPolicyEnforcer(const HelperOptions &options, std::ostream &out, std::ostream &err);
    ~DesktopPolicyEnforcer();

    // A policy text as it came from sentrel-tunnel.
    void received(const std::string &text);
    // The tunnel's device and configuration as they stand now.
    void tunnelUp(const std::string &device, const TunnelConfig &config);
    // The table goes; waits for a load under way.
    void stop();
    // The policy channel could not be followed any more ("" when it ended
    // cleanly after a whole policy).
    void channelBroken(const std::string &why);

private:
    // Runs on the loader's thread (or here on a dry run), one after the other.
    void apply(const std::string *text, const RulesetContext &context);
    void submit(std::function<void()> job);
    void say(const std::string &line, bool alsoOut);

    const bool dryRun_;
    std::ostream &out_;
    std::ostream &err_;
    std::mutex streams_;
    RulesetContext context_;
    bool tunnelUp_ = false;
    bool policySeen_ = false;              // without one, there is nothing to enforce and no table
    std::optional<std::string> waiting_;   // a policy that came before the tunnel was up
    std::optional<DesktopPolicy> inForce_; // only apply() touches it
    std::unique_ptr<DesktopPolicyLoader> loader_;
};

} // namespace sentrel::tunnel

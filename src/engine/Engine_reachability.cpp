// Watching the PDP host's reachability: set up by initialize at start, and the
// callback that disconnects or reconnects when the route to the PDP changes.
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "platform/Reachability.h"

namespace sentrel {

namespace {

bool reachableWithoutConnection(uint32_t flags) {
    const uint32_t relevant =
        flags & (platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired);
    return relevant == platform::kReachabilityFlagsReachable;
}

} // namespace

bool Engine::setUpReachability(const QString &host) {
    reachability_.reset();
    std::unique_ptr<platform::Reachability> target = platform::Reachability::create(host);
    if (!target) {
        SENTREL_LOG("Failed in initilizing reachability");
        return true;
    }
    target->setCallback([this](uint32_t flags) { reachabilityChanged(flags); });
    const uint32_t flags = target->flags();
    const bool resolved = target->isResolved();
    reachability_ = std::move(target);
    reachabilityAssumed_ = !resolved;
    if (!resolved) {
        // The name resolves in the background; until then the connection
        // attempt (which resolves on the queue) is the better judge.
        SENTREL_LOG("Reachability of %s is known once its name resolves; going on meanwhile",
                    qUtf8Printable(host));
        return true;
    }
    SENTREL_LOG("Reachability call back was called flags %s",
                qUtf8Printable(platform::reachabilityFlagsText(flags)));
    if (!reachableWithoutConnection(flags)) {
        SENTREL_LOG("Server isn't reachable we should disconnect");
        stopUnreachable();
        return false;
    }
    return true;
}

void Engine::followReachability(const QString &host) {
    if (!watchReachability_ || (reachability_ && reachability_->host() == host)) return;
    reachability_.reset();
    if (host.isEmpty()) return;
    std::unique_ptr<platform::Reachability> target = platform::Reachability::create(host);
    if (!target) {
        SENTREL_LOG("Failed in initilizing reachability");
        return;
    }
    SENTREL_LOG("Watching the reachability of %s, the server in force", qUtf8Printable(host));
    target->setCallback([this](uint32_t flags) { reachabilityChanged(flags); });
    // The state now is only the baseline: the attempt under way is the judge
    // of it, and a connect on the first report would race that attempt.
    target->flags();
    reachabilityAssumed_ = true;
    reachability_ = std::move(target);
}

void Engine::reachabilityChanged(uint32_t flags) {
    SENTREL_LOG("Reachability call back was called flags %s",
                qUtf8Printable(platform::reachabilityFlagsText(flags)));
    const bool assumed = reachabilityAssumed_;
    reachabilityAssumed_ = false;
    if (reachableWithoutConnection(flags)) {
        SENTREL_LOG("Server is reachable");
        // The engine has been connecting since the start; a second connect
        // would only race the first.
        if (assumed) return;
        const uint64_t mark = currentMark();
        if (stoppedSince(mark)) {
            SENTREL_LOG("Stopped; no connection is wanted");
            return;
        }
        if (blockedByTrustQuestion("the reconnection")) return;
        initialize(false);
        queueFlow(
            "connect", [this] { connect(); }, mark);
        queueFlow(
            "send_keepalive", [this] { send_keepalive(); }, mark);
        return;
    }
    SENTREL_LOG("Server is no longer reachable we should disconnect");
    stopUnreachable();
}

// The reason goes out after the disconnect's report, as for every failed
// attempt. The wish to be connected stays, so that the route's return
// reconnects; after the user's stop there is nothing to end.
void Engine::stopUnreachable() {
    uint64_t mark = currentMark();
    if (!endAttempt(mark)) {
        SENTREL_LOG("Stopped; nothing to disconnect");
        return;
    }
    noteFailure(ConnectionFailure::Kind::Unreachable, 0, QString());
    enqueue(
        "report the unreachable server", [this] { postFailure(); }, mark, QueueCall::Plain);
}

} // namespace sentrel

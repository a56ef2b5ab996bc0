// Why an attempt failed: noted where the protocol library reports the error,
// handed to the front end once the attempt has ended and the next one is
// planned, so that it can tell the user the reason and not only the state.
#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "engine/QVEngineDelegate.h"
#include "log/DebuggingMessages.h"

namespace sentrel {

void Engine::noteFailure(ConnectionFailure::Kind kind, int32_t code, const QString &message,
                         int proxyStatus) {
    ConnectionFailure failure;
    failure.kind = kind;
    failure.host = host();
    failure.port = port();
    failure.code = code;
    failure.message = message;
    failure.proxyStatus = proxyStatus;
    noteFailure(failure);
}

void Engine::noteFailure(const ConnectionFailure &failure) {
    // Through a proxy, the network errors are the proxy's: the user must learn
    // which one to look at.
    ConnectionFailure noted = failure;
    noted.proxy = proxy();
    noted.proxyPort = noted.proxy.isEmpty() ? 0 : (proxyPort() == 0 ? CCC_DEFAULT_PROXY_PORT : proxyPort());
    std::lock_guard lock(failureMutex_);
    failure_ = noted;
}

void Engine::postFailure() {
    std::optional<ConnectionFailure> failure;
    {
        std::lock_guard lock(failureMutex_);
        failure.swap(failure_);
    }
    if (!failure) return;
    // Posted after the request for the reconnect timer, so the timer (if any)
    // exists when this runs.
    postToMain([this, failure = *failure]() mutable {
        if (failure.kind != ConnectionFailure::Kind::ConnectionLost)
            failure.nextAttemptSeconds = secondsUntilReconnect();
        emit failureReported(failure);
        if (delegate_ != nullptr) delegate_->connectionFailed(failure);
    });
}

} // namespace sentrel

// Engine session flows: stepping the session through hello and authentication,
// choosing credentials, keep-alive, re-authentication and logout.
#include <chrono>
#include <cstring>

#include "ccc/ccc.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "platform/OperationQueue.h"

namespace sentrel {

namespace {

// The credentials block of the authentication step: the user name cut to 253
// bytes, a NUL, then as much of the password as fits before the final byte,
// which stays 0.
constexpr size_t kCredentialsBufferSize = 256;
constexpr size_t kMaxUsernameBytes = 253;

size_t sessionIdLength(ccc_session *s) {
    size_t length = 0;
    if (s != nullptr) ccc_get_session_id(s, nullptr, &length);
    return length;
}

} // namespace

bool Engine::connect() {
    SENTREL_LOG("Called");
    SENTREL_LOG("Deschedule reconnectTimer");
    cancelTimer(reconnectTimer_);
    // Reconnects, reachability and timers all come through here: none of them
    // may talk to a server whose certificate question is still open. The
    // answer starts the connection (or the disconnection) itself.
    if (blockedByTrustQuestion("connect")) {
        SENTREL_LOG("finished (%d)", 0);
        return false;
    }
    // A server whose certificate the user rejected is never spoken with; verify
    // checks whether it presents another one (and asks about that, or goes on
    // when it is the one approved before).
    if (isCertificateRejected(host())) {
        SENTREL_LOG("The server's certificate was rejected; checking it instead of connecting");
        SENTREL_LOG("finished (%d)", 0);
        queueFlow("verify", [this] { verify(); });
        return false;
    }
    const uint64_t mark = currentMark();
    readPasswordAhead(false);
    dropSessionWithStaleTrust();
    bool result = initialize(false);
    if (result) {
        result = iterate();
        if (!result) SENTREL_LOG("iterate failed");
    }
    SENTREL_LOG("finished (%d)", result ? 1 : 0);
    if (result) return true;
    if (stoppedSince(mark)) {
        // The user (or a quit) stopped this attempt; trying another would
        // undo the stop.
        SENTREL_LOG("stopped during the connection; not retrying");
        return false;
    }
    SENTREL_LOG("connect failed");
    ccc_session *s = session();
    if (s != nullptr && ccc_error(s) == CCC_E_SSL_UNKNOWN_CA) {
        SENTREL_LOG("due to error %d - reset error", CCC_E_SSL_UNKNOWN_CA);
        ccc_error_set(s, CCC_E_NONE);
    }
    queueFlow(
        "verify", [this] { verify(); }, mark);
    return false;
}

bool Engine::iterate() {
    SENTREL_LOG("Called");
    ccc_session *s = session();
    if (s == nullptr) {
        SENTREL_LOG("ccc_nac_iter failed %s (%d)", "no session", -1);
        return false;
    }
    // The mark is the running flow's, taken when it was asked for: a stop that
    // came while it waited for the keyring or the server counts too.
    const uint64_t mark = currentMark();
    for (;;) {
        if (stoppedSince(mark)) {
            SENTREL_LOG("ccc_nac_iter: stopped; no further step");
            return false;
        }
        const int result = ccc_nac_iter(s);
        const int32_t wait = ccc_nac_configurations(s)->cluster_wait_time;
        if (wait >= 1000) waitUnlessStopped(std::chrono::seconds(wait / 1000), mark);
        if (stoppedSince(mark)) {
            // What the server said no longer matters: the stop queued the
            // logout, and no further step may reach the server before it.
            SENTREL_LOG("ccc_nac_iter: stopped; no further step");
            return false;
        }
        switch (result) {
        case CCC_I_CONTINUE:
            SENTREL_LOG("ccc_nac_iter returned CCC_I_CONTINUE");
            continue;
        case CCC_I_DONE:
            SENTREL_LOG("ccc_nac_iter returned CCC_I_DONE");
            return true;
        case CCC_I_UPGRADE:
            SENTREL_LOG("ccc_nac_iter returned CCC_I_UPGRADE");
            upgradeRequierd(ccc_getUpgradeUrl(s));
            return true;
        case CCC_I_AUTH:
            SENTREL_LOG("ccc_nac_iter returned CCC_I_AUTH");
            authenticate();
            return true;
        case -1:
            SENTREL_LOG("ccc_nac_iter failed %s (%d)", ccc_error_msg(s), ccc_error(s));
            return false;
        default:
            SENTREL_LOG("ccc_nac_iter returned unexpected value (%d)", result);
            return false;
        }
    }
}

void Engine::authenticate() {
    SENTREL_LOG("Called");
    ccc_session *s = session();
    const ccc_nac_configuration *configuration = s ? ccc_nac_configurations(s) : nullptr;
    if (configuration == nullptr || std::strcmp(configuration->auth_type, "userNpass") != 0 ||
        configuration->auth_supported == 0) {
        SENTREL_LOG("user/pass auth is not supported");
        performNotifyUser(
            QStringLiteral("No supported authentication method. Please contact the administrator"));
        stop();
        return;
    }
    allowSavePassword_ = configuration->allow_save_password != 0;
    if (haveKeptCredentials_) {
        useUsername(username_, password_.clone(), saveCredentials_);
        SENTREL_LOG("auth: using previously entered credentials");
        clearKeptCredentials();
        return;
    }
    const QString savedUser = savedUsername();
    QString keyringProblem;
    if (!savedUser.isEmpty()) {
        platform::SecretText savedPassword = storedPassword(savedUser, &keyringProblem);
        if (!savedPassword.isEmpty()) {
            useUsername(savedUser, std::move(savedPassword), false);
            SENTREL_LOG("auth: using stored credentials");
            return;
        }
    }
    // The keyring may have kept this waiting; after a stop nobody is asked.
    if (stoppedSince(currentMark())) {
        SENTREL_LOG("auth: stopped meanwhile; not asking for credentials");
        return;
    }
    if (!keyringProblem.isEmpty()) tellSavedPasswordUnreadable(savedUser, keyringProblem);
    postState(kQVStateNeedCredentials, configuration->allow_save_password != 0);
}

void Engine::useUsername(const QString &username, platform::SecretText password, bool save) {
    if (username.isNull()) {
        stop();
        return;
    }
    auto request = std::make_shared<CredentialsRequest>();
    request->credentialsType = kQVCredentialsUserPassword;
    request->username = username;
    request->password = std::move(password);
    request->saveCredentials = save;
    queueFlow("useCredentials:", [this, request] { useCredentials(request); });
}

void Engine::useCredentials(std::shared_ptr<CredentialsRequest> request) {
    SENTREL_LOG("Called");
    if (request->credentialsType != kQVCredentialsUserPassword) {
        SENTREL_LOG("auth: we only support user & password authentication");
        SENTREL_LOG("Done");
        return;
    }
    if (request->username.isEmpty() || request->password.isEmpty()) {
        SENTREL_LOG("auth: missing user and/or password");
        request->password.wipeCharacters();
        SENTREL_LOG("Done");
        return;
    }
    ccc_session *s = session();
    if (blockedByTrustQuestion("the authentication")) {
        request->password.wipeCharacters();
        SENTREL_LOG("Done");
        return;
    }
    if (s == nullptr) {
        // A stop dropped the session while the request waited in the queue.
        SENTREL_LOG("auth failed %s (%d)", "no session", -1);
        request->password.wipeCharacters();
        SENTREL_LOG("Done");
        return;
    }

    char credentials[kCredentialsBufferSize] = {};
    const QByteArray name = request->username.toUtf8();
    const size_t nameLength = std::min<size_t>(size_t(name.size()), kMaxUsernameBytes);
    std::memcpy(credentials, name.constData(), nameLength);
    const size_t passwordStart = nameLength + 1;
    const size_t passwordLength =
        std::min<size_t>(request->password.size(), kCredentialsBufferSize - 1 - passwordStart);
    std::memcpy(credentials + passwordStart, request->password.c_str(), passwordLength);
    credentials[kCredentialsBufferSize - 1] = 0;
    char *challenge = nullptr;
    uint64_t mark = currentMark();
    const int result = ccc_nac_auth_step(s, 0, credentials, &challenge);
    ccc_cleanse_buf(credentials, sizeof credentials);
    if (stoppedSince(mark)) {
        SENTREL_LOG("auth: stopped during the authentication; the queued logout ends the session");
        request->password.wipeCharacters();
        SENTREL_LOG("Done");
        return;
    }

    if (result < 0) {
        const int32_t code = ccc_error(s);
        SENTREL_LOG("auth failed %s (%d)", ccc_error_msg(s), code);
        if (code == CCC_E_NAC_WRONG_CREDENTIALS) {
            deleteSavedCredentials();
            postState(kQVStateWrongCredentials, request->saveCredentials);
        } else if (code == CCC_E_NAC_SESSION_UNKNOWN) {
            keepCredentials(*request);
            connect();
        } else {
            performNotifyUser(QStringLiteral("Authentication had failed"));
            noteFailure(ConnectionFailure::Kind::Authentication, code, QString::fromUtf8(ccc_error_msg(s)));
            if (endAttempt(mark)) {
                postScheduleReconnect(mark);
                postFailure();
            }
        }
    } else {
        // The PDP decides whether a password may be kept; a front end that
        // offers the choice anyway does not override it.
        const bool saveAllowed = ccc_nac_configurations(s)->allow_save_password != 0;
        if (request->saveCredentials && !saveAllowed)
            SENTREL_LOG("Auth: the PDP does not allow saving the password; not saved");
        rememberUser(request->username, request->password, request->saveCredentials && saveAllowed);
        if (stoppedSince(mark)) {
            // The keyring may have kept this waiting (for the user to unlock
            // it); a stop meanwhile ends the flow before the next exchange.
            SENTREL_LOG("auth: stopped while the credentials were saved; the queued logout ends the session");
        } else {
            postState(kQVStateAuthenticated);
            if (iterate()) {
                postState(kQVStateConnected);
                postSchedulekeepaliveAndReauth(mark);
            } else if (stoppedSince(mark)) {
                SENTREL_LOG("iterate stopped");
            } else {
                SENTREL_LOG("iterate failed");
                queueFlow(
                    "verify", [this] { verify(); }, mark);
            }
        }
    }
    request->password.wipeCharacters();
    SENTREL_LOG("Done");
}

void Engine::keepCredentials(const CredentialsRequest &request) {
    username_ = request.username;
    password_ = request.password.clone();
    saveCredentials_ = request.saveCredentials;
    haveKeptCredentials_ = true;
}

void Engine::clearKeptCredentials() {
    username_.clear();
    password_.clear();
    saveCredentials_ = false;
    haveKeptCredentials_ = false;
}

bool Engine::send_keepalive() {
    SENTREL_LOG("Called");
    if (blockedByTrustQuestion("the keep-alive")) return false;
    const uint64_t mark = currentMark();
    ccc_session *s = session();
    if (sessionIdLength(s) == 0) {
        SENTREL_LOG("failed missing session_id");
        restart(mark);
        return false;
    }
    const int result = ccc_nac_send_keepalive(s);
    const int32_t code = ccc_error(s);
    if (stoppedSince(mark)) {
        // Whatever the server said, the user's stop stands: its logout is next.
        SENTREL_LOG("ccc_nac_send_keepalive: stopped meanwhile (%d); nothing more", code);
        return false;
    }
    if (result == 0 || code == CCC_E_NAC_CONFIG_CHANGED) {
        if (code == CCC_E_NAC_CONFIG_CHANGED) {
            SENTREL_LOG("ccc_nac_send_keepalive returned %s (%d). Getting session configuration.",
                        ccc_error_msg(s), code);
            if (nac_get_session_config(s) != 0) SENTREL_LOG("nac_get_session_config failed");
        }
        return true;
    }
    SENTREL_LOG("ccc_nac_send_keepalive failed %s (%d); reauthenticating", ccc_error_msg(s), code);
    if (code == CCC_E_NAC_UPGRADE_REQUIRED) {
        SENTREL_LOG("Notifing User that ugrade is required");
        upgradeRequierd(ccc_getUpgradeUrl(s));
    } else {
        ConnectionFailure failure;
        failure.kind = ConnectionFailure::Kind::ConnectionLost;
        failure.host = host();
        failure.port = port();
        failure.code = code;
        failure.message = QString::fromUtf8(ccc_error_msg(s));
        failure.nextAttemptSeconds = 0;
        noteFailure(failure);
        postFailure();
        restart(mark);
    }
    return false;
}

bool Engine::reauthenticate() {
    SENTREL_LOG("Called");
    if (blockedByTrustQuestion("the re-authentication")) return false;
    ccc_session *s = session();
    if (sessionIdLength(s) == 0) {
        SENTREL_LOG("%s: failed missing session_id", __func__);
        return false;
    }
    const uint64_t mark = currentMark();
    if (ccc_nac_start_reauth(s) < 0) {
        SENTREL_LOG("ccc_nac_start_reauth failed %s (%d)", ccc_error_msg(s), ccc_error(s));
        return false;
    }
    if (stoppedSince(mark)) {
        SENTREL_LOG("ccc_nac_start_reauth: stopped meanwhile; not authenticating");
        return false;
    }
    authenticate();
    return true;
}

bool Engine::disconnect() {
    SENTREL_LOG("Called");
    ccc_session *s = session();
    bool result = false;
    if (sessionIdLength(s) == 0) {
        SENTREL_LOG("ccc_nac_logout failed missing session_id");
    } else if (ccc_nac_logout(s) < 0) {
        SENTREL_LOG("ccc_nac_logout failed %s (%d)", ccc_error_msg(s), ccc_error(s));
    } else {
        result = true;
    }
    resetSession();
    postState(kQVStateDisconnected);
    return result;
}

void Engine::upgradeRequierd(const char *url) {
    // The PDP's download URL is noted in the log only; the session goes on.
    SENTREL_LOG("upgrade required, download URL %s", url ? url : "");
}

void Engine::resetToDefaults(std::function<void(bool credentialsDeleted)> done) {
    SENTREL_LOG("Called");
    stop();
    resetPdpRuleBase();
    // The keyring may take long (a slow service, a prompt to unlock it): it is
    // asked on the queue, never on the caller's (the window's) thread. A later
    // stop does not drop what the user was told is being reset.
    enqueue(
        "resetToDefaults",
        [this, done = std::move(done)] {
            const bool deleted = deleteSavedCredentials();
            database_->clearDB();
            if (!deleted)
                performNotifyUser(
                    QStringLiteral("The saved password could not be removed from the keyring (it "
                                   "is missing, locked or refused it)."));
            if (done) postToMain([done, deleted] { done(deleted); });
        },
        currentMark(), QueueCall::Uncancellable);
    queueFlow(
        "verify", [this] { verify(); }, requestConnection());
}

void Engine::performNotifyUser(const QString &message) {
    performNotifyUser(message, QString());
}

void Engine::performNotifyUser(const QString &message, const QVariant &clickContext) {
    QVariantMap request;
    request.insert(kNotifyMsg, message);
    request.insert(kNotifyImg, 0);
    request.insert(kNotifyContext, clickContext);
    postToMain([this, request] { notifyUser(request); });
}

} // namespace sentrel

// Server trust: the capturing handshake, the comparison with the approved
// fingerprints and the user's answer.
//
// The capturing handshake runs on a session of its own that is destroyed right
// after: the certificate it records must never become what the engine's session
// trusts before the user approves it. Otherwise the live session would accept
// the unapproved server (and resume its TLS session) for the hello, the
// authentication with a saved password, or a keep-alive carrying the session id.
#include <algorithm>

#include "ccc/ccc.h"
#include "engine/DBManager.h"
#include "engine/DisplayText.h"
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"
#include "trust/TrustVerdict.h"

namespace sentrel {

bool Engine::probeCertificate(char *fingerprint, char *cn) {
    ccc_session *live = session();
    const QString currentHost = host();
    ccc_session *probe = nullptr;
    {
        std::lock_guard lock(fieldsMutex_);
        probe = newSessionLocked(currentHost, QString(), QString());
    }
    if (probe == nullptr) {
        SENTREL_LOG("ccc_verify failed %s (%d)", "no session for the handshake", -1);
        if (live != nullptr) ccc_error_set(live, CCC_E_GENERAL);
        return false;
    }
    const bool ok = ccc_verify(probe, fingerprint, cn) == 0;
    // The live session carries the outcome, so that checkCCC sees a failure.
    if (live != nullptr) {
        ccc_error_set(live, ccc_error(probe));
        live->proxy_status = probe->proxy_status;
    }
    if (!ok) {
        SENTREL_LOG("ccc_verify failed %s (%d)", ccc_error_msg(probe), ccc_error(probe));
        noteFailure(ConnectionFailure::Kind::Connection, ccc_error(probe),
                    QString::fromUtf8(ccc_error_msg(probe)), probe->proxy_status);
    }
    ccc_destroy(probe);
    return ok;
}

// A rejection the user gave on the main thread, acted on here where the
// session may be touched: the session gets the "not trusted" error that
// checkCCC turns into the logout and the disconnected report.
bool Engine::takeRejection() {
    if (!rejectionPending_.exchange(false)) return false;
    if (ccc_session *s = session()) ccc_error_set(s, CCC_E_SSL_ROOT_UNTRUSTED);
    return true;
}

bool Engine::verify() {
    SENTREL_LOG("Called");
    uint64_t mark = currentMark();
    // An attempt starts here: its password is read while the certificate is
    // checked and the session is set up.
    readPasswordAhead(true);
    if (takeRejection()) {
        if (std::optional<ConnectionFailure> rejection = rejectionFor(host())) noteFailure(*rejection);
        if (!hasSession()) {
            // The attempt had already ended (a stop came first): report it
            // ended, but do not ask the same question again.
            disconnect();
            SENTREL_LOG("finished (%d)", 0);
            postFailure();
            return false;
        }
    }
    bool result = checkCCC();
    while (result) {
        if (!initialize(false)) {
            result = false;
            break;
        }
        char fingerprint[CCC_FINGERPRINT_LEN] = {};
        char cn[CCC_CN_LEN] = {};
        const bool probed = probeCertificate(fingerprint, cn);
        if (stoppedSince(mark)) {
            // However the handshake ended, the stop that came during it holds:
            // no question, no connect, no retry.
            SENTREL_LOG("stopped during the certificate check");
            result = false;
            break;
        }
        if (!probed) {
            // Try again only when checkCCC dropped this session for the rule's
            // next server; an error it counts as healthy would otherwise retry the
            // same server at once, forever.
            result = checkCCC() && !hasSession();
            continue;
        }
        const QString currentHost = host();
        const QString presentedFingerprint = QString::fromUtf8(fingerprint);
        const QString presentedCn = QString::fromUtf8(cn);
        SENTREL_LOG("\nServer:%s\nFP:%s\nCN:%s", qUtf8Printable(currentHost), fingerprint, cn);

        const std::optional<ConnectionFailure> rejection = rejectionFor(currentHost);
        trust::Approvals approvals;
        const QString storedCn = database_->cnForHost(currentHost);
        if (!storedCn.isNull()) {
            approvals.hostCn = storedCn.toStdString();
            approvals.hostCnFingerprint = database_->fingerprintForCN(storedCn).toStdString();
        }
        approvals.presentedCnFingerprint = database_->fingerprintForCN(presentedCn).toStdString();
        if (rejection)
            approvals.refused =
                trust::Identity{rejection->fingerprint.toStdString(), rejection->cn.toStdString()};
        trust::Identity replaced;
        const trust::Verdict verdict = trust::verdict({fingerprint, cn}, approvals, &replaced);

        if (verdict == trust::Verdict::Rejected) {
            SENTREL_LOG("The user rejected this certificate of %s; not asking again",
                        qUtf8Printable(currentHost));
            // As if rejected just now: checkCCC drops the session and moves
            // to the rule's next server, or gives up.
            if (ccc_session *s = session()) ccc_error_set(s, CCC_E_SSL_ROOT_UNTRUSTED);
            result = checkCCC() && !hasSession();
            continue;
        }
        if (rejection) {
            // The attempt was quiet while only the rejected certificate was
            // expected; another one starts a visible attempt.
            SENTREL_LOG("%s presents another certificate than the one the user rejected",
                        qUtf8Printable(currentHost));
            postState(kQVStateConnecting, true);
        }
        if (verdict == trust::Verdict::Approved) {
            SENTREL_LOG("Fingerprint was previously approved by user continue");
            // Back to the approved certificate: a rejected one it shows later
            // is asked about anew.
            forgetRejectedCertificate(currentHost);
            verifyResponse(1, presentedFingerprint, presentedCn);
            break;
        }

        TrustQuestion question{.host = currentHost, .fingerprint = presentedFingerprint, .cn = presentedCn};
        if (verdict == trust::Verdict::Changed) {
            question.changed = true;
            question.replacedCn = QString::fromStdString(replaced.cn);
            question.replacedFingerprint = QString::fromStdString(replaced.fingerprint);
            question.replacedHosts = database_->hostsApprovedAs(question.replacedCn);
            SENTREL_LOG("%s presents a certificate that replaces the approved certificate of %s",
                        qUtf8Printable(currentHost), qUtf8Printable(question.replacedCn));
        }
        {
            std::lock_guard lock(trustMutex_);
            openQuestion_ = question;
        }
        postQuestion(question);
        break;
    }
    SENTREL_LOG("finished (%d)", result ? 1 : 0);
    if (!result) {
        if (endAttempt(mark)) {
            postScheduleReconnect(mark);
            postFailure();
        }
    } else {
        // A server that failed before the rule's next one answered is not the
        // outcome of this attempt.
        std::lock_guard lock(failureMutex_);
        failure_.reset();
    }
    return result;
}

void Engine::verifyResponse(int response, const QString &fingerprint, const QString &cn) {
    QString currentHost = host();
    if (isOnQueue() && response == 1) {
        // verify found the certificate approved before: the same approval step.
        SENTREL_LOG("Fingerprint is approved by user");
        database_->setCN(cn, currentHost);
        database_->setFingerprint(fingerprint, cn);
        if (mode_ == 0) queueFlow("connect", [this] { connect(); });
        SENTREL_LOG("\nServer:%s\nFP:%s\nCN:%s", qUtf8Printable(currentHost), qUtf8Printable(fingerprint),
                    qUtf8Printable(cn));
        return;
    }

    // The user's answer holds for the certificate that was shown, at the host
    // it was shown for; an answer about anything else approves nothing.
    std::optional<TrustQuestion> question;
    {
        std::lock_guard lock(trustMutex_);
        if (openQuestion_ && openQuestion_->fingerprint == fingerprint && openQuestion_->cn == cn) {
            question = openQuestion_;
            openQuestion_.reset();
        }
    }
    if (!question && (response == 0 || response == 1)) {
        if (std::optional<TrustQuestion> open = openTrustQuestion()) {
            // The front end answered a question that a newer one replaced (the
            // server presented another certificate meanwhile): the answer
            // counts for nothing, and the question waiting now is put again.
            SENTREL_LOG("The answer is about a certificate no longer asked about; asking about %s again",
                        qUtf8Printable(open->host));
            postQuestion(*open);
            return;
        }
    }
    if (response == 1) {
        if (!question) {
            SENTREL_LOG("No open question about this certificate; the approval is ignored");
        } else {
            SENTREL_LOG("Fingerprint is approved by user");
            forgetRejectedCertificate(question->host);
            database_->setCN(cn, question->host);
            database_->setFingerprint(fingerprint, cn);
            if (database_->hasUnsavedChanges())
                performNotifyUser(QStringLiteral("The approval of %1 could not be saved (%2); it holds until "
                                                 "the agent quits, and you will be asked again after that.")
                                      .arg(printable(cn), database_->lastSaveError()));
            if (question->host != currentHost)
                SENTREL_LOG("The server changed since the question; not connecting to %s",
                            qUtf8Printable(currentHost));
            else if (mode_ == 0)
                queueFlow("connect", [this] { connect(); }); // unless the user stopped meanwhile
            currentHost = question->host;
        }
    } else if (response == 0) {
        SENTREL_LOG("Fingerprint is rejected by user");
        rememberRejection(question ? question->host : currentHost, fingerprint, cn);
        // Only the queue touches the session: it sets the error there, so an
        // exchange in flight cannot overwrite it, and verify turns it into the
        // logout and the disconnected report.
        rejectionPending_ = true;
        addOperation("verify", [this] { verify(); });
    }
    SENTREL_LOG("\nServer:%s\nFP:%s\nCN:%s", qUtf8Printable(currentHost), qUtf8Printable(fingerprint),
                qUtf8Printable(cn));
}

void Engine::postQuestion(const TrustQuestion &question) {
    QVariantMap request;
    request.insert(kQVFingerPrint, question.fingerprint);
    request.insert(kQVCN, question.cn);
    request.insert(kQVFPChanged, question.changed);
    postToMain([this, request] { verifyFingerprint(request); });
}

std::optional<TrustQuestion> Engine::openTrustQuestion() const {
    std::lock_guard lock(trustMutex_);
    return openQuestion_;
}

bool Engine::isTrustQuestionOpen() const {
    const QString currentHost = host();
    std::lock_guard lock(trustMutex_);
    return openQuestion_.has_value() && openQuestion_->host == currentHost;
}

void Engine::rememberRejection(const QString &host, const QString &fingerprint, const QString &cn) {
    if (host.isEmpty()) return;
    std::lock_guard lock(trustMutex_);
    std::erase_if(rejectedCertificates_, [&](const RejectedCertificate &r) { return r.host == host; });
    rejectedCertificates_.push_back({host, fingerprint, cn});
}

std::optional<ConnectionFailure> Engine::rejectionFor(const QString &host) const {
    if (host.isEmpty()) return std::nullopt;
    ConnectionFailure failure;
    {
        std::lock_guard lock(trustMutex_);
        auto it = std::find_if(rejectedCertificates_.begin(), rejectedCertificates_.end(),
                               [&](const RejectedCertificate &r) { return r.host == host; });
        if (it == rejectedCertificates_.end()) return std::nullopt;
        failure.fingerprint = it->fingerprint;
        failure.cn = it->cn;
    }
    failure.kind = ConnectionFailure::Kind::CertificateRejected;
    failure.host = host;
    failure.port = port();
    failure.code = CCC_E_SSL_ROOT_UNTRUSTED;
    return failure;
}

bool Engine::isCertificateRejected(const QString &host) const {
    return rejectionFor(host).has_value();
}

bool Engine::forgetRejectedCertificate(const QString &host) {
    std::lock_guard lock(trustMutex_);
    const size_t removed = std::erase_if(rejectedCertificates_, [&](const RejectedCertificate &r) {
        return host.isEmpty() || r.host == host;
    });
    if (removed > 0) SENTREL_LOG("Forgot the rejected certificate of %s", qUtf8Printable(host));
    return removed > 0;
}

bool Engine::forgetServer(const QString &host) {
    if (host.isEmpty()) return false;
    bool known = forgetRejectedCertificate(host);
    const QString cn = database_->cnForHost(host);
    if (cn.isNull()) return known;
    database_->setCN(QString(), host);
    // Another host approved under the same name keeps its fingerprint.
    if (database_->hostsApprovedAs(cn).isEmpty()) database_->setFingerprint(QString(), cn);
    database_->saveDatabase();
    SENTREL_LOG("Forgot the approved certificate %s of %s", qUtf8Printable(cn), qUtf8Printable(host));
    return true;
}

bool Engine::blockedByTrustQuestion(const char *what) const {
    if (!isTrustQuestionOpen() && !rejectionPending_) return false;
    SENTREL_LOG("The server's certificate awaits the user's answer; %s waits", what);
    return true;
}

// A session created before the user approved a new certificate expects the old
// one (or none); it is replaced by one that expects what is approved now. It
// never spoke with the new server, so there is nothing to log out from.
void Engine::dropSessionWithStaleTrust() {
    const QString currentHost = host();
    if (currentHost.isEmpty() || !hasSession()) return;
    const QString storedCn = database_->cnForHost(currentHost);
    const QString storedFingerprint = storedCn.isEmpty() ? QString() : database_->fingerprintForCN(storedCn);
    {
        std::lock_guard lock(fieldsMutex_);
        if (ccc_ == nullptr || (sessionCn_ == storedCn && sessionFingerprint_ == storedFingerprint)) return;
    }
    SENTREL_LOG("The session expects a certificate that is no longer approved; starting a new one");
    resetSession();
    createSession(currentHost);
}

} // namespace sentrel

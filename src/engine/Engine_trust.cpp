// Server trust: the capturing handshake, the comparison with the approved
// fingerprints and the user's answer.
#include "ccc/ccc.h"
#include "engine/DBManager.h"
#include "engine/Engine.h"
#include "log/DebuggingMessages.h"

namespace sentrel {

namespace {

constexpr int32_t kErrorRootNotTrusted = 331;

} // namespace

bool Engine::verify() {
    SENTREL_LOG("Called");
    bool result = checkCCC();
    while (result) {
        if (!initialize(false)) {
            result = false;
            break;
        }
        ccc_session *s = session();
        char fingerprint[CCC_FINGERPRINT_LEN] = {};
        char cn[CCC_CN_LEN] = {};
        if (ccc_verify(s, fingerprint, cn) != 0) {
            SENTREL_LOG("ccc_verify failed %s (%d)", ccc_error_msg(s), ccc_error(s));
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

        const QString storedFingerprint = database_->fingerprintForCN(presentedCn);
        const QString storedCn = database_->cnForHost(currentHost);
        if (!storedFingerprint.isEmpty() && !storedCn.isNull() && storedCn == presentedCn &&
            storedFingerprint == presentedFingerprint) {
            SENTREL_LOG("Fingerprint was previously approved by user continue");
            verifyResponse(1, presentedFingerprint, presentedCn);
            break;
        }

        bool changed = !storedFingerprint.isEmpty() && !storedCn.isNull();
        // A host that was approved under another name with a fingerprint now
        // presents a name never seen before: that is a changed certificate for
        // this host too, and the user must be warned, not shown a first contact.
        if (!changed && !storedCn.isEmpty() && storedCn != presentedCn &&
            !database_->fingerprintForCN(storedCn).isEmpty())
            changed = true;
        QVariantMap request;
        request.insert(kQVFingerPrint, presentedFingerprint);
        request.insert(kQVCN, presentedCn);
        request.insert(kQVFPChanged, changed);
        postToMain([this, request] { verifyFingerprint(request); });
        break;
    }
    SENTREL_LOG("finished (%d)", result ? 1 : 0);
    if (!result) {
        stop();
        postScheduleReconnect();
    }
    return result;
}

void Engine::verifyResponse(int response, const QString &fingerprint, const QString &cn) {
    const QString currentHost = host();
    if (response == 1) {
        SENTREL_LOG("Fingerprint is approved by user");
        database_->setCN(cn, currentHost);
        database_->setFingerprint(fingerprint, cn);
        if (mode_ == 0) addOperation("connect", [this] { connect(); });
    } else if (response == 0) {
        SENTREL_LOG("Fingerprint is rejected by user");
        // Without a session the attempt has already ended (a stop came first);
        // verifying again would only ask the same question once more.
        if (ccc_session *s = session()) {
            ccc_error_set(s, kErrorRootNotTrusted);
            addOperation("verify", [this] { verify(); });
        }
    }
    SENTREL_LOG("\nServer:%s\nFP:%s\nCN:%s", qUtf8Printable(currentHost), qUtf8Printable(fingerprint),
                qUtf8Printable(cn));
}

} // namespace sentrel

// What the engine asks of its front end. Every call arrives on the main thread.
#pragma once

#include <QString>
#include <QVariant>

#include "engine/ConnectionFailure.h"

namespace sentrel {

class QVEngineDelegate {
public:
    virtual ~QVEngineDelegate() = default;

    // A new or changed server certificate: ask the user, then answer with
    // Engine::verifyResponse(1 or 0, fingerprint, cn), at any later time.
    virtual void verifyFingerprint(const QString &fingerprint, const QString &cn,
                                   bool fingerprintChanged) = 0;

    // A state report: one of the kQVState numbers with its data (invalid when the
    // state carries none).
    virtual void handleState(int state, const QVariant &data) = 0;

    // A message for the user. The image number and click context are passed on as
    // the engine got them.
    virtual void notifyUser(const QString &message, int image, const QVariant &clickContext) = 0;

    // Why an attempt to connect ended, or a session was lost, and when the
    // engine tries again. A failed attempt is reported after its state
    // reports; a lost session as soon as it is noticed, before the reports of
    // the reconnection. Front ends that only show states may ignore it.
    virtual void connectionFailed(const ConnectionFailure &failure) { (void)failure; }
};

} // namespace sentrel

// What the fingerprint dialog reports to its owner. Called on the main thread.
#pragma once

#include <QString>

namespace sentrel {

class FingerprintController;

class QVFingerprintDelegate {
public:
    virtual ~QVFingerprintDelegate() = default;

    // response is 1 to trust, 0 not to; fingerprint and cn are what the dialog showed.
    virtual void fpCtrl(FingerprintController *controller, int response, const QString &fingerprint,
                        const QString &cn) = 0;
};

} // namespace sentrel

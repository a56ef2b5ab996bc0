// The soak run's front end: trusts the simulator, types the credentials when
// asked, and only counts what it saw (a record of every report would itself
// grow over an hour).
#pragma once

#include <QString>

#include <array>
#include <functional>

#include "engine/QVEngineDelegate.h"

namespace soak {

class SoakDelegate : public sentrel::QVEngineDelegate {
public:
    void verifyFingerprint(const QString &fingerprint, const QString &cn, bool changed) override;
    void handleState(int state, const QVariant &data) override;
    void notifyUser(const QString &message, int image, const QVariant &clickContext) override;

    std::function<void(const QString &fingerprint, const QString &cn)> onFingerprint;
    std::function<void(bool maySave)> onCredentials;

    unsigned long count(int state) const;
    int lastState() const { return lastState_; }
    unsigned long fingerprintQuestions() const { return fingerprints_; }
    unsigned long notifications() const { return notifications_; }

private:
    std::array<unsigned long, 8> states_{};
    int lastState_ = -1;
    unsigned long fingerprints_ = 0;
    unsigned long notifications_ = 0;
};

} // namespace soak

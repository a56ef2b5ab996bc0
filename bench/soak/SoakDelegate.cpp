/*
 * Implements the engine delegate by counting callbacks instead of storing them. Each state bumps
 * its slot and becomes lastState_, and fingerprint and credential requests are handed to the
 * optional callbacks.
 */
#include "SoakDelegate.h"

#include <QVariant>

#include "engine/EngineConstants.h"

namespace soak {

void SoakDelegate::verifyFingerprint(const QString &fingerprint, const QString &cn, bool) {
    ++fingerprints_;
    if (onFingerprint) onFingerprint(fingerprint, cn);
}

void SoakDelegate::handleState(int state, const QVariant &data) {
    // A state outside 0..7 is not counted but still becomes the last state.
    if (state >= 0 && state < static_cast<int>(states_.size())) ++states_[state];
    lastState_ = state;
    if ((state == sentrel::kQVStateNeedCredentials || state == sentrel::kQVStateWrongCredentials) &&
        onCredentials)
        onCredentials(data.toBool());
}

void SoakDelegate::notifyUser(const QString &, int, const QVariant &) {
    ++notifications_;
}

unsigned long SoakDelegate::count(int state) const {
    return state >= 0 && state < static_cast<int>(states_.size()) ? states_[state] : 0;
}

} // namespace soak

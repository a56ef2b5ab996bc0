/*
 * Keeps a token-keyed observer table behind one mutex and delivers posts synchronously by copying
 * the matching handlers out of the table before calling any of them. ScopedObserver ties one
 * token's lifetime to an object: it removes its observer on destruction or move-assignment, and a
 * moved-from instance holds no centre and removes nothing.
 */
#include "platform/NotificationCenter.h"

#include <QMutexLocker>

#include <utility>
#include <vector>

namespace sentrel::platform {

NotificationCenter &NotificationCenter::defaultCenter() {
    // A function-local static, built on first use; its initialisation is thread-safe under C++11
    // rules.
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, Handler handler) {
    QMutexLocker lock(&mutex_);
    // Tokens count up from 1 and are never reused, so the map's key order is the order of adding
    // and 0 is never issued.
    const Token token = nextToken_++;
    observers_.emplace(token, Observer{name, std::move(handler)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    QMutexLocker lock(&mutex_);
    // Erasing an absent token does nothing, which makes a second removal harmless.
    observers_.erase(token);
}

void NotificationCenter::post(const QString &name, const QVariant &object) {
    // The handlers run without the lock held: a handler may post, add or remove.
    std::vector<std::pair<Token, Handler>> matching;
    {
        QMutexLocker lock(&mutex_);
        for (const auto &[token, observer] : observers_)
            if (observer.name == name) matching.emplace_back(token, observer.handler);
    }
    for (const auto &[token, handler] : matching) {
        {
            QMutexLocker lock(&mutex_);
            // Re-checked per handler: if an earlier handler removed this one, it is skipped;
            // observers added meanwhile were never copied into matching.
            if (!observers_.contains(token)) continue;
        }
        // Runs the copy, so the handler stays alive even if it removes itself while running.
        handler(object);
    }
}

ScopedObserver::ScopedObserver(const QString &name, NotificationCenter::Handler handler,
                               NotificationCenter &center)
    : center_(&center), token_(center.addObserver(name, std::move(handler))) {}

ScopedObserver::~ScopedObserver() {
    reset();
}

ScopedObserver::ScopedObserver(ScopedObserver &&other) noexcept
    : center_(std::exchange(other.center_, nullptr)), token_(std::exchange(other.token_, 0)) {}

// Move-assignment removes this object's own observer before taking over the other's, so exactly
// one observer per token is ever removed.
ScopedObserver &ScopedObserver::operator=(ScopedObserver &&other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::exchange(other.center_, nullptr);
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

void ScopedObserver::reset() {
    if (center_) center_->removeObserver(token_);
    center_ = nullptr;
    token_ = 0;
}

} // namespace sentrel::platform

// The process-wide notification centre: named notifications with one object,
// delivered synchronously on the posting thread to every observer of that name,
// in the order the observers were added. The preferences window announces saved
// and reset settings through it; the menu-bar controller observes them.
#pragma once

#include <QMutex>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <map>

namespace sentrel::platform {

class NotificationCenter {
public:
    using Handler = std::function<void(const QVariant &object)>;
    using Token = std::uint64_t;

    // The one centre of the process.
    static NotificationCenter &defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    // Calls handler for every later post of name. The token removes it again.
    Token addObserver(const QString &name, Handler handler);
    // Safe to call from a handler, also for the handler being run, and with a
    // token that was already removed.
    void removeObserver(Token token);

    // Runs the observers of name on this thread before returning. Observers
    // added or removed by a handler take effect from the next post on; a
    // handler removed during a post is not called afterwards in that post.
    void post(const QString &name, const QVariant &object = {});

private:
    struct Observer {
        QString name;
        Handler handler;
    };
    QMutex mutex_;
    std::map<Token, Observer> observers_; // ordered by token, so by the order of adding
    Token nextToken_ = 1;
};

// Removes its observer when it goes away, so an observing object cannot be
// called after its destruction.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(const QString &name, NotificationCenter::Handler handler,
                   NotificationCenter &center = NotificationCenter::defaultCenter());
    ~ScopedObserver();
    ScopedObserver(const ScopedObserver &) = delete;
    ScopedObserver &operator=(const ScopedObserver &) = delete;
    ScopedObserver(ScopedObserver &&other) noexcept;
    ScopedObserver &operator=(ScopedObserver &&other) noexcept;

private:
    void reset();
    NotificationCenter *center_ = nullptr;
    NotificationCenter::Token token_ = 0;
};

} // namespace sentrel::platform

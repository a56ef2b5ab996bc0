// The engine with its test seams opened.
#pragma once

#include <QTimer>

#include "engine/Engine.h"

namespace enginetest {

class TestEngine : public sentrel::Engine {
public:
    using Engine::Engine;
    using Engine::keepaliveTimerSeconds;
    using Engine::reachabilityChanged;
    using Engine::reauthTimerSeconds;
    using Engine::reconnectTimerSeconds;
    using Engine::session;
    using Engine::setReconnectInterval;

    // Timers of the engine that are running now.
    int liveTimers() const {
        int n = 0;
        for (QTimer *timer : findChildren<QTimer *>())
            n += timer->isActive() ? 1 : 0;
        return n;
    }
};

} // namespace enginetest

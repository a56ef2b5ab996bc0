// What a front end does when the agent is driven from outside (the session
// bus, a second start): the same as its own commands do. Main thread only.
#pragma once

#include <QString>

namespace sentrel::agent {

class AgentControl {
public:
    virtual ~AgentControl() = default;

    // "tray" or "terminal".
    virtual QString frontEndName() const = 0;
    // Connect: nothing while the agent connects or is connected.
    virtual void connectRequested() = 0;
    virtual void disconnectRequested() = 0;
    virtual void reconnectRequested() = 0;
    // False, with *why for the caller, when this front end has no preferences window.
    virtual bool showPreferencesRequested(QString *why) = 0;
    // Shows the agent to its user (a second start asked for it).
    virtual void showRequested() = 0;
    // Logs out, then ends the agent.
    virtual void quitRequested() = 0;
};

} // namespace sentrel::agent

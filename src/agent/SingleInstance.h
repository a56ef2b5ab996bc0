// One agent per user and settings directory, whichever front end it has. The
// first start takes a lock file (flock, so a killed agent's lock never blocks)
// and the agent's name on the session bus, with its object registered first so
// that whoever finds the name finds the object. A later start finds either one
// taken, asks the running agent to show itself and says that it runs.
// Without a session bus the lock alone keeps the guarantee; without a usable
// lock directory the bus name alone does.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>

#include "agent/AgentIdentity.h"
#include "agent/InstanceLock.h"

namespace sentrel::agent {

class AgentBus;

class SingleInstance {
public:
    // frontEnd: "tray" or "terminal", written into the lock for a second start to read.
    SingleInstance(const AgentIdentity &identity, const QString &frontEnd);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // True: this is the agent; the bus object answers "starting" until the
    // front end attaches to bus(). False: another agent runs; runningAgent()
    // says which, and it has been asked to show itself (or, with
    // showPreferences, to open its preferences).
    bool claim(bool showPreferences = false);

    // One line for the user on the running agent, for a start that found one.
    const QString &runningAgent() const { return runningAgent_; }
    // The agent's object on the bus (null without a session bus).
    AgentBus *bus() const { return bus_.get(); }
    const AgentIdentity &identity() const { return identity_; }

private:
    bool claimBusNames();
    void askRunningAgent(bool showPreferences, long long pid, const QString &holder);

    AgentIdentity identity_;
    QString frontEnd_;
    InstanceLock lock_;
    QDBusConnection connection_;
    std::unique_ptr<AgentBus> bus_;
    bool ownsAlias_ = false;
    QString runningAgent_;
};

} // namespace sentrel::agent

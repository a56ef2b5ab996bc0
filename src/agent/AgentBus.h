// The agent's object on the session bus: its status as properties with
// PropertiesChanged on every change, and the front end's commands as methods.
// Nothing on it reads a password or answers a certificate question: those stay
// in the agent's own dialogs and prompts, so that another program on the bus
// cannot approve a server. Every program of the user may call it (the usual
// trust boundary of a session bus); callers of another user are refused.
#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QHash>
#include <QPointer>

namespace sentrel::agent {

class AgentControl;
class AgentStatus;

class AgentBus : public QDBusVirtualObject {
    Q_OBJECT

public:
    explicit AgentBus(QObject *parent = nullptr);
    ~AgentBus() override;

    // Registers the object at kObjectPath on bus; false when that failed.
    bool publish(const QDBusConnection &bus);
    // Status and commands from now on; until then the object answers that the
    // agent is starting. Neither is owned; both outlive this object or detach().
    void attach(AgentStatus *status, AgentControl *control);
    void detach();

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

    // The interface's part of the description in docs/.
    static QString interfaceXml();

private:
    QVariant property(const QString &name) const;
    QVariantMap allProperties() const;
    bool callerAllowed(const QDBusMessage &message, const QDBusConnection &connection);
    void propertiesChanged(const QStringList &names);
    void handleMethod(const QDBusMessage &message, const QDBusConnection &connection);
    void handleProperties(const QDBusMessage &message, const QDBusConnection &connection);

    QDBusConnection bus_;
    bool published_ = false;
    QPointer<AgentStatus> status_;
    AgentControl *control_ = nullptr;
    QMetaObject::Connection statusConnection_;
    // The uid of each caller, by its unique name (which the bus never reuses).
    QHash<QString, uint> callerUids_;
};

} // namespace sentrel::agent

#include "agent/SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include "agent/AgentBus.h"
#include "log/DebuggingMessages.h"

namespace sentrel::agent {

namespace {

// How long a second start waits for the running agent to answer.
constexpr int kShowTimeoutMs = 3000;

QString describe(long long pid, const QString &holder) {
    QString text = QStringLiteral("the Sentrel agent already runs");
    if (pid > 0) {
        text += QStringLiteral(" (process %1").arg(pid);
        if (!holder.isEmpty()) text += QStringLiteral(", %1 front end").arg(holder);
        text += QLatin1Char(')');
    }
    return text;
}

} // namespace

SingleInstance::SingleInstance(const AgentIdentity &identity, const QString &frontEnd)
    : identity_(identity), frontEnd_(frontEnd), connection_(QString()) {}

SingleInstance::~SingleInstance() {
    if (bus_ && connection_.isConnected()) {
        connection_.interface()->unregisterService(identity_.busName);
        if (ownsAlias_) connection_.interface()->unregisterService(kBusName);
    }
}

bool SingleInstance::claim(bool showPreferences) {
    if (!identity_.lockFile.isEmpty()) {
        switch (lock_.acquire(identity_.lockFile, frontEnd_)) {
        case InstanceLock::Result::Acquired:
            break;
        case InstanceLock::Result::Held:
            askRunningAgent(showPreferences, lock_.holderPid(), lock_.holder());
            return false;
        case InstanceLock::Result::Failed:
            SENTREL_LOG("No lock file for a single agent: %s", qUtf8Printable(lock_.error()));
            break;
        }
    }
    connection_ = QDBusConnection::sessionBus();
    if (!connection_.isConnected()) {
        SENTREL_LOG("No session bus (%s): the agent runs without its D-Bus interface",
                    qUtf8Printable(connection_.lastError().message()));
        return true;
    }
    if (claimBusNames()) return true;
    // Another agent of these settings owns the name on this bus while the lock
    // was free to take (it keeps its lock elsewhere): it is the one that runs.
    lock_.release();
    const QDBusReply<uint> pid = connection_.interface()->servicePid(identity_.busName);
    askRunningAgent(showPreferences, pid.isValid() ? pid.value() : 0, QString());
    return false;
}

bool SingleInstance::claimBusNames() {
    bus_ = std::make_unique<AgentBus>();
    bus_->publish(connection_);
    QDBusConnectionInterface *names = connection_.interface();
    // The user's own agent takes the well-known name over from an agent of
    // another settings directory, which holds it only while nobody else wants it.
    const auto queue = identity_.isDefault ? QDBusConnectionInterface::ReplaceExistingService
                                           : QDBusConnectionInterface::DontQueueService;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> own =
        names->registerService(identity_.busName, queue, QDBusConnectionInterface::DontAllowReplacement);
    if (!own.isValid() || own.value() != QDBusConnectionInterface::ServiceRegistered) {
        SENTREL_LOG("The bus name %s is taken", qUtf8Printable(identity_.busName));
        bus_.reset();
        return false;
    }
    SENTREL_LOG("Owns %s on the session bus", qUtf8Printable(identity_.busName));
    if (!identity_.isDefault) {
        // Under the well-known name too while nobody else has it, so that the
        // usual tools find a demo's agent on a bus of its own.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> alias = names->registerService(
            kBusName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::AllowReplacement);
        ownsAlias_ = alias.isValid() && alias.value() == QDBusConnectionInterface::ServiceRegistered;
    }
    return true;
}

void SingleInstance::askRunningAgent(bool showPreferences, long long pid, const QString &holder) {
    runningAgent_ = describe(pid, holder);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        runningAgent_ += QStringLiteral("; without a session bus it cannot be asked to show itself");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(identity_.busName, kObjectPath, kInterface,
                                                       showPreferences ? QStringLiteral("ShowPreferences")
                                                                       : QStringLiteral("Show"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kShowTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        runningAgent_ += showPreferences ? QStringLiteral("; it was asked to open its preferences")
                                         : QStringLiteral("; it was asked to show itself");
    else if (reply.errorName().startsWith(kInterface + QLatin1String(".Error.")))
        runningAgent_ += QStringLiteral("; it answered: %1").arg(reply.errorMessage());
    else
        runningAgent_ += QStringLiteral("; it could not be reached on the session bus (%1)").arg(reply.errorMessage());
}

} // namespace sentrel::agent

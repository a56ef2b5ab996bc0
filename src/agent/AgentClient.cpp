/*
 * Runs the command-line client: it finds the agent on the session bus under the name from
 * AgentIdentity, then either reads all properties with one GetAll call and prints a one-line
 * status, or calls one of the argument-less command methods. Each call blocks up to
 * kCallTimeoutMs; a quit then polls the bus until the agent's name is released. The result is 0 on
 * success, kExitNoAgent when no bus or no agent is found, and kExitNotConnected for refusals,
 * timeouts, a quit that does not finish and any state but connected.
 */
#include "agent/AgentClient.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QThread>

#include "agent/AgentIdentity.h"
#include "agent/InstanceLock.h"
#include "engine/EngineConstants.h"

namespace sentrel::agent {

namespace {

constexpr int kCallTimeoutMs = 5000;
// A quit logs out first, which may take the operation time-out and then some.
constexpr int kQuitWaitMs = 30000;

// Flushing after each write makes the text appear at once even when the stream is buffered.
void say(FILE *to, const QString &text) {
    std::fputs(text.toUtf8().constData(), to);
    std::fflush(to);
}

// Reads back the (is) structure the agent sends; a value that is not a QDBusArgument, such as a
// missing property, gives zero and an empty text.
std::pair<int, QString> numberAndText(const QVariant &value) {
    int number = 0;
    QString text;
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginStructure();
        argument >> number >> text;
        argument.endStructure();
    }
    return {number, text};
}

// Who holds the lock when the bus has no agent: one that runs without a bus.
QString lockHolder(const AgentIdentity &identity) {
    // pid zero means no lock file or no holder, and then the text is empty, so callers append it
    // unconditionally; a non-empty one starts with a space.
    const long long pid = identity.lockFile.isEmpty() ? 0 : InstanceLock::holderOf(identity.lockFile);
    if (pid == 0) return QString();
    return QStringLiteral(" An agent runs as process %1, but not on this session bus.").arg(pid);
}

QString oneLine(QString text) {
    // Line feeds become spaces and simplified() collapses runs of white space, so "Failed\n  to
    // reach" becomes "Failed to reach".
    return text.replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified();
}

int printStatus(const QDBusConnection &bus, const QString &name, FILE *out, FILE *err) {
    QDBusMessage call = QDBusMessage::createMethodCall(name, kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << kInterface;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    // A reply without arguments counts as no answer, as does any error or timeout.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        say(err, QStringLiteral("sentrel: the agent did not answer: %1\n").arg(reply.errorMessage()));
        return kExitNotConnected;
    }
    // The map arrives as a QDBusArgument, hence qdbus_cast rather than toMap().
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    const auto [state, stateName] = numberAndText(properties.value(QStringLiteral("State")));
    const QString server = properties.value(QStringLiteral("Server")).toString();
    const QString user = properties.value(QStringLiteral("User")).toString();
    const qint64 since = properties.value(QStringLiteral("ConnectedSince")).toLongLong();
    const QString error = numberAndText(properties.value(QStringLiteral("LastError"))).second;

    QStringList details;
    if (!server.isEmpty()) details << server;
    if (!user.isEmpty()) details << QStringLiteral("user %1").arg(user);
    // Zero or less means no connection time, so the "since" part is left out.
    if (since > 0)
        details << QStringLiteral("since %1").arg(
            QDateTime::fromSecsSinceEpoch(since).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QString line = oneLine(stateName);
    if (!details.isEmpty()) line += QStringLiteral(" (%1)").arg(oneLine(details.join(QStringLiteral(", "))));
    // The last error is shown only when not connected, after the state and its parenthesised
    // details.
    if (state != kQVStateConnected && !error.isEmpty()) line += QStringLiteral(": ") + oneLine(error);
    say(out, line + QLatin1Char('\n'));
    // Only the connected state exits with 0, so scripts can test the status by its exit code.
    return state == kQVStateConnected ? 0 : kExitNotConnected;
}

bool waitUntilGone(const QDBusConnection &bus, const QString &name) {
    QDeadlineTimer deadline(kQuitWaitMs);
    while (!deadline.hasExpired()) {
        const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(name);
        // An invalid reply keeps the loop polling every 100 ms; only a valid "not registered"
        // counts as gone.
        if (registered.isValid() && !registered.value()) return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace

int runClientCommand(ClientCommand command, FILE *out, FILE *err) {
    const AgentIdentity identity = AgentIdentity::current();
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say(err, QStringLiteral("sentrel: no agent can be reached: there is no session bus (%1).%2\n")
                     .arg(bus.lastError().message(), lockHolder(identity)));
        return kExitNoAgent;
    }
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(identity.busName);
    // A failed lookup is reported the same as an agent that is not registered.
    if (!registered.isValid() || !registered.value()) {
        say(err, QStringLiteral("sentrel: no agent is running%1.%2\n")
                     .arg(identity.isDefault ? QString()
                                             : QStringLiteral(" for the settings in %1").arg(identity.settingsDirectory),
                          lockHolder(identity)));
        return kExitNoAgent;
    }
    // Status reads properties instead of calling a command, so it leaves before the switch.
    if (command == ClientCommand::Status) return printStatus(bus, identity.busName, out, err);

    QString method;
    QString done;
    switch (command) {
    case ClientCommand::Connect:
        method = QStringLiteral("Connect");
        done = QStringLiteral("The agent was asked to connect.");
        break;
    case ClientCommand::Disconnect:
        method = QStringLiteral("Disconnect");
        done = QStringLiteral("The agent was asked to disconnect; it logs out.");
        break;
    case ClientCommand::Quit:
        method = QStringLiteral("Quit");
        done = QStringLiteral("The agent logged out and quit.");
        break;
    // Any other command returns 0 without calling the agent.
    default:
        return 0;
    }
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(identity.busName, kObjectPath, kInterface, method), QDBus::Block,
                 kCallTimeoutMs);
    // Error replies, including the agent's "starting" error, and timeouts all end here with the
    // bus's message.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        say(err, QStringLiteral("sentrel: the agent refused %1: %2\n").arg(method, reply.errorMessage()));
        return kExitNotConnected;
    }
    // The agent answers before it runs the quit, so success here waits for its name to leave the
    // bus.
    if (command == ClientCommand::Quit && !waitUntilGone(bus, identity.busName)) {
        say(err, QStringLiteral("sentrel: the agent was asked to quit but still runs after %1 seconds.\n")
                     .arg(kQuitWaitMs / 1000));
        return kExitNotConnected;
    }
    say(out, done + QLatin1Char('\n'));
    return 0;
}

} // namespace sentrel::agent

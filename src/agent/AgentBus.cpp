/*
 * Serves the agent's object on the session bus by hand, as a virtual object. Every incoming method
 * call first passes a check that the caller runs under this process's uid, then goes either to the
 * Properties handler or to the command handler. Property values are read on demand from the
 * attached AgentStatus and AgentControl, with empty or zero values while none is attached, so Get,
 * GetAll and PropertiesChanged report the same six names. PropertiesChanged goes out only after
 * publish() succeeded. Commands other than ShowPreferences are answered at once and run later from
 * the event loop.
 */
#include "agent/AgentBus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QTimer>

#include <unistd.h>

#include "agent/AgentControl.h"
#include "agent/AgentIdentity.h"
#include "agent/AgentStatus.h"
#include "agent/InterfaceXml.h"
#include "engine/EngineConstants.h"
#include "log/DebuggingMessages.h"

namespace sentrel::agent {

namespace {

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kNotSupported = QStringLiteral("com.quorvin.Sentrel.Error.NotSupported");
const QString kStarting = QStringLiteral("com.quorvin.Sentrel.Error.Starting");

// The one list behind GetAll, the name check in Get and the filter in propertiesChanged; a name
// added here also needs a branch in property(), or it reports an invalid QVariant.
const QStringList kPropertyNames = {QStringLiteral("State"),     QStringLiteral("Server"),
                                    QStringLiteral("User"),      QStringLiteral("LastError"),
                                    QStringLiteral("ConnectedSince"), QStringLiteral("FrontEnd")};

// A D-Bus structure (is), as the State and LastError properties carry it.
QVariant numberAndText(int number, const QString &text) {
    QDBusArgument argument;
    argument.beginStructure();
    argument << qint32(number) << text;
    argument.endStructure();
    return QVariant::fromValue(argument);
}

} // namespace

// bus_ starts as a connection with an empty name, which is not connected, until publish() replaces
// it.
AgentBus::AgentBus(QObject *parent) : QDBusVirtualObject(parent), bus_(QString()) {}

AgentBus::~AgentBus() {
    // Only a successful publish() registered the path, so an unpublished object leaves it alone.
    if (published_) bus_.unregisterObject(kObjectPath);
}

bool AgentBus::publish(const QDBusConnection &bus) {
    bus_ = bus;
    // published_ also gates propertiesChanged(), which stays silent while registration has not
    // succeeded.
    published_ = bus_.registerVirtualObject(kObjectPath, this);
    if (!published_) SENTREL_LOG("Could not register %s on the session bus", qUtf8Printable(kObjectPath));
    return published_;
}

void AgentBus::attach(AgentStatus *status, AgentControl *control) {
    // Detaching first keeps an earlier status's changed signal from still reaching this object
    // after a second attach().
    detach();
    status_ = status;
    control_ = control;
    if (status_)
        statusConnection_ = QObject::connect(status_, &AgentStatus::changed, this, &AgentBus::propertiesChanged);
    // Announces every property at once, so listeners see the new source's values; before publish()
    // this sends nothing.
    propertiesChanged(kPropertyNames);
}

void AgentBus::detach() {
    // Disconnecting an empty connection handle does nothing, so detach() may run before any
    // attach(); it sends no PropertiesChanged.
    QObject::disconnect(statusConnection_);
    status_ = nullptr;
    control_ = nullptr;
}

QString AgentBus::interfaceXml() {
    const QString xml = QString::fromUtf8(kInterfaceXml);
    // Cuts from the first "<interface " to the next "</interface>", closing tag included: for
    // "<node><interface name=\"a\">…</interface></node>" the result is "<interface
    // name=\"a\">…</interface>" plus a line feed. Either tag missing gives an empty string.
    const qsizetype start = xml.indexOf(QLatin1String("<interface "));
    const QString end = QStringLiteral("</interface>");
    const qsizetype stop = xml.indexOf(end, start);
    if (start < 0 || stop < 0) return QString();
    return xml.mid(start, stop + end.size() - start) + QLatin1Char('\n');
}

// The path is ignored: every path gets the same description.
QString AgentBus::introspect(const QString &) const {
    return interfaceXml();
}

QVariant AgentBus::property(const QString &name) const {
    // status_ is a QPointer, so a destroyed AgentStatus reads as null and every property falls
    // back to its default; control_ is a plain pointer without that guard.
    const AgentStatus *status = status_.data();
    if (name == QLatin1String("State")) {
        const int state = status ? status->state() : kQVStateNone;
        return numberAndText(state, AgentStatus::stateName(state));
    }
    if (name == QLatin1String("Server")) return status ? status->server() : QString();
    if (name == QLatin1String("User")) return status ? status->user() : QString();
    if (name == QLatin1String("LastError"))
        return status ? numberAndText(status->lastErrorCode(), status->lastErrorText()) : numberAndText(0, {});
    // The cast keeps the property a 64-bit integer in every case, zero without a status.
    if (name == QLatin1String("ConnectedSince")) return qint64(status ? status->connectedSince() : 0);
    if (name == QLatin1String("FrontEnd")) return control_ ? control_->frontEndName() : QString();
    return QVariant();
}

QVariantMap AgentBus::allProperties() const {
    QVariantMap all;
    for (const QString &name : kPropertyNames)
        all.insert(name, property(name));
    return all;
}

void AgentBus::propertiesChanged(const QStringList &names) {
    if (!published_) return;
    QVariantMap changed;
    // Names outside kPropertyNames are dropped; if none remain, no signal is sent.
    for (const QString &name : names)
        if (kPropertyNames.contains(name)) changed.insert(name, property(name));
    if (changed.isEmpty()) return;
    QDBusMessage signal =
        QDBusMessage::createSignal(kObjectPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"));
    // PropertiesChanged carries the interface name, the changed values and an empty list of
    // invalidated names.
    signal << kInterface << changed << QStringList();
    bus_.send(signal);
}

bool AgentBus::callerAllowed(const QDBusMessage &message, const QDBusConnection &connection) {
    const QString caller = message.service();
    // The cache is keyed by the sender's unique name; a failed lookup is not cached, so the next
    // call from that sender asks the bus again.
    auto known = callerUids_.constFind(caller);
    uint uid = 0;
    if (known != callerUids_.constEnd()) {
        uid = *known;
    } else {
        const QDBusReply<uint> reply = connection.interface()->serviceUid(caller);
        if (!reply.isValid()) return false;
        uid = reply.value();
        callerUids_.insert(caller, uid);
    }
    // Compares with this process's real uid; a uid the bus could not report refuses the call
    // above.
    return uid == ::getuid();
}

bool AgentBus::handleMessage(const QDBusMessage &message, const QDBusConnection &connection) {
    // Signals, replies and errors are left to the library by returning false.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // A session bus may be reachable by other users (a TCP address, a policy
    // that lets them in): the agent answers its own user only.
    if (!callerAllowed(message, connection)) {
        SENTREL_LOG("Refused %s from %s: not a process of this user", qUtf8Printable(message.member()),
                    qUtf8Printable(message.service()));
        // A refused call still counts as handled, since an error reply was sent.
        connection.send(message.createErrorReply(QDBusError::AccessDenied,
                                                 QStringLiteral("Only the agent's own user may use it")));
        return true;
    }
    const QString interface = message.interface();
    if (interface == kPropertiesInterface) {
        handleProperties(message, connection);
        return true;
    }
    // A call without an interface is taken as one to the agent's own interface, so an
    // interface-less Get ends up as an unknown method there.
    if (interface.isEmpty() || interface == kInterface) {
        handleMethod(message, connection);
        return true;
    }
    // Introspection and the peer interface are the library's to answer.
    return false;
}

void AgentBus::handleProperties(const QDBusMessage &message, const QDBusConnection &connection) {
    const QVariantList args = message.arguments();
    const QString member = message.member();
    // Returns void, so "return unknownInterface();" both replies and leaves the handler.
    auto unknownInterface = [&] {
        connection.send(message.createErrorReply(QDBusError::UnknownInterface,
                                                 QStringLiteral("No interface %1 here").arg(args.value(0).toString())));
    };
    // The signature is checked before args.at(), which guarantees both arguments exist.
    if (member == QLatin1String("Get") && message.signature() == QLatin1String("ss")) {
        // An empty interface name is accepted as meaning the agent's interface.
        if (args.at(0).toString() != kInterface && !args.at(0).toString().isEmpty()) return unknownInterface();
        const QString name = args.at(1).toString();
        if (!kPropertyNames.contains(name)) {
            connection.send(message.createErrorReply(QDBusError::UnknownProperty,
                                                     QStringLiteral("No property %1").arg(name)));
            return;
        }
        // Wrapped in a QDBusVariant so the reply is of type v, as Get requires.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(property(name)))));
        return;
    }
    if (member == QLatin1String("GetAll") && message.signature() == QLatin1String("s")) {
        if (args.at(0).toString() != kInterface && !args.at(0).toString().isEmpty()) return unknownInterface();
        connection.send(message.createReply(QVariant(allProperties())));
        return;
    }
    // Set is refused for every name, known or not.
    if (member == QLatin1String("Set") && message.signature() == QLatin1String("ssv")) {
        connection.send(
            message.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("Every property is read-only")));
        return;
    }
    connection.send(message.createErrorReply(
        QDBusError::UnknownMethod, QStringLiteral("No method %1 with signature \"%2\"").arg(member, message.signature())));
}

void AgentBus::handleMethod(const QDBusMessage &message, const QDBusConnection &connection) {
    const QString member = message.member();
    static const QStringList methods = {QStringLiteral("Connect"),         QStringLiteral("Disconnect"),
                                        QStringLiteral("Reconnect"),       QStringLiteral("ShowPreferences"),
                                        QStringLiteral("Show"),            QStringLiteral("Quit")};
    // Every command takes no arguments: any non-empty signature is rejected like an unknown name.
    if (!methods.contains(member) || !message.signature().isEmpty()) {
        connection.send(message.createErrorReply(
            QDBusError::UnknownMethod,
            QStringLiteral("No method %1 with signature \"%2\"").arg(member, message.signature())));
        return;
    }
    // Before attach() the caller gets kStarting rather than UnknownMethod, so it can tell the
    // agent exists and retry.
    if (control_ == nullptr) {
        connection.send(message.createErrorReply(kStarting, QStringLiteral("The agent is starting")));
        return;
    }
    SENTREL_LOG("%s requested on the session bus by %s", qUtf8Printable(member), qUtf8Printable(message.service()));
    // ShowPreferences runs before replying, because its answer depends on whether the request
    // succeeded.
    if (member == QLatin1String("ShowPreferences")) {
        QString why;
        if (!control_->showPreferencesRequested(&why)) {
            connection.send(message.createErrorReply(kNotSupported, why));
            return;
        }
        connection.send(message.createReply());
        return;
    }
    // The caller hears back before the command runs: a quit must not end the
    // agent before its answer is on the way.
    connection.send(message.createReply());
    AgentControl *control = control_;
    QPointer<AgentBus> self(this);
    QTimer::singleShot(0, this, [self, control, member] {
        // self guards against this object being gone; comparing control_ with the captured pointer
        // drops the command if detach() or an attach() with another control came in between.
        if (!self || self->control_ != control) return;
        if (member == QLatin1String("Connect"))
            control->connectRequested();
        else if (member == QLatin1String("Disconnect"))
            control->disconnectRequested();
        else if (member == QLatin1String("Reconnect"))
            control->reconnectRequested();
        else if (member == QLatin1String("Show"))
            control->showRequested();
        else if (member == QLatin1String("Quit"))
            control->quitRequested();
    });
}

} // namespace sentrel::agent

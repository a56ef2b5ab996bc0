/*
 * Hands one link's IPv4 DNS servers and search domains to systemd-resolved through blocking calls
 * on the system bus, and can take them back. The two structures and their streaming operators let
 * Qt's D-Bus layer marshal the a(iay) and a(sb) arrays that SetLinkDNS and SetLinkDomains expect,
 * once registerTypes has registered them; set calls registerTypes before it builds any argument.
 */
#include "tunnel/helper/ResolvedLink.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QList>

namespace {

// One entry of SetLinkDNS's a(iay): the address family and the address bytes.
struct ResolvedAddress {
    int family = 0;
    QByteArray address;
};

// One entry of SetLinkDomains's a(sb): the domain and whether it only routes
// queries (false: it is a search domain).
struct ResolvedDomain {
    QString domain;
    bool routingOnly = false;
};

} // namespace

// Qt requires these declarations at global scope, which is why the anonymous namespace closes
// around them and opens again below.
Q_DECLARE_METATYPE(ResolvedAddress)
Q_DECLARE_METATYPE(ResolvedDomain)

namespace {

QDBusArgument &operator<<(QDBusArgument &arg, const ResolvedAddress &a) {
    arg.beginStructure();
    arg << a.family << a.address;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ResolvedAddress &a) {
    arg.beginStructure();
    arg >> a.family >> a.address;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const ResolvedDomain &d) {
    arg.beginStructure();
    arg << d.domain << d.routingOnly;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, ResolvedDomain &d) {
    arg.beginStructure();
    arg >> d.domain >> d.routingOnly;
    arg.endStructure();
    return arg;
}

// Ten seconds per call; bus.call blocks the helper for up to this long.
constexpr int kCallTimeoutMs = 10000;

// One call to resolved's manager; false with the bus's or resolved's reason.
bool call(const char *method, const QVariantList &arguments, std::string *error) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        *error = "no system bus: " + bus.lastError().message().toStdString();
        return false;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        "org.freedesktop.resolve1", "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, kCallTimeoutMs);
    // *error is left untouched on success and holds the D-Bus error name and message otherwise.
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    *error = (reply.errorName() + ": " + reply.errorMessage()).toStdString();
    return false;
}

void registerTypes() {
    // A function-local static runs the registration exactly once, even if set is entered from
    // several threads, before any QVariant of these types is marshalled.
    static const bool done = [] {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
        return true;
    }();
    (void)done;
}

} // namespace

namespace sentrel::tunnel {

bool ResolvedLink::set(const std::vector<uint32_t> &servers, const std::vector<std::string> &domains,
                       std::string *error) {
    registerTypes();
    QList<ResolvedAddress> addresses;
    // Servers are in host order; shifting out the high byte first gives network order, so
    // 0x0A000001 becomes the bytes 10, 0, 0, 1.
    for (uint32_t a : servers) {
        const char bytes[4] = {static_cast<char>(a >> 24), static_cast<char>(a >> 16),
                               static_cast<char>(a >> 8), static_cast<char>(a)};
        addresses.append({2 /* AF_INET */, QByteArray(bytes, 4)});
    }
    QList<ResolvedDomain> names;
    // Every domain goes as a search domain, never routing-only.
    for (const auto &d : domains)
        names.append({QString::fromStdString(d), false});
    // SetLinkDomains is sent only when SetLinkDNS succeeded, so a failure leaves *error with the
    // first failing call's reason; empty vectors are sent as empty arrays.
    return call("SetLinkDNS", {ifindex_, QVariant::fromValue(addresses)}, error) &&
           call("SetLinkDomains", {ifindex_, QVariant::fromValue(names)}, error);
}

bool ResolvedLink::revert(std::string *error) {
    return call("RevertLink", {ifindex_}, error);
}

} // namespace sentrel::tunnel

// Reachability of a host: whether the kernel has a usable route to it, as the
// flag bits the agent logs and acts on, now and at every change of that route.
// Built on rtnetlink: the route is asked with RTM_GETROUTE and route, address and
// link changes are watched on a netlink socket on the owning thread's event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;
class QTimer;

namespace sentrel::platform {

class CallInbox;

// Flag bits; the values are those of the reachability flags the agent was first
// written against, so logs read the same everywhere.
enum ReachabilityFlag : quint32 {
    kReachabilityFlagsTransientConnection = 0x1,
    kReachabilityFlagsReachable = 0x2,
    kReachabilityFlagsConnectionRequired = 0x4,
    kReachabilityFlagsConnectionOnTraffic = 0x8,
    kReachabilityFlagsInterventionRequired = 0x10,
    kReachabilityFlagsIsLocalAddress = 0x10000,
    kReachabilityFlagsIsDirect = 0x20000,
};
using ReachabilityFlags = quint32;

// "Reachability Flags: " and one character per flag in the order R c t i C l d,
// the letter when set, "-" when clear: a reachable host alone gives "R------".
QString reachabilityFlagsText(ReachabilityFlags flags);

// What the kernel answered for the route to one address.
struct RouteInfo {
    bool found = false;        // the kernel gave a route (no error answer)
    unsigned type = 0;         // RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE, ...
    bool linkDown = false;     // the outgoing link is down or has lost its carrier
    bool pointToPoint = false; // the outgoing interface is a point-to-point link
    int outInterface = 0;
    QByteArray gateway; // empty for a directly connected destination
    QByteArray source;  // preferred source address

    bool operator==(const RouteInfo &) const = default;
};

// Reachable: a unicast or local route whose link is up. Local address: the
// destination is one of this machine's. Direct: no gateway on the way.
// Transient connection: the route leaves through a point-to-point link (a
// tunnel or dial-up). Connection-required, on-traffic and intervention-required
// never apply: Linux brings up no connection on demand.
ReachabilityFlags flagsForRoute(const RouteInfo &route);

class Reachability : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(ReachabilityFlags)>;

    // A monitor for host (a name or dotted IPv4 address, resolved for IPv4 as
    // the connection to it is). Nothing when host is empty or the netlink
    // socket cannot be opened. The monitor lives on the calling thread, whose
    // event loop must run for callbacks to arrive. A name is resolved on a
    // thread of its own, never on the calling one: a DNS server that does not
    // answer must not stall the user interface.
    static std::unique_ptr<Reachability> create(const QString &host);
    ~Reachability() override;

    QString host() const { return host_; }

    // The flags as they are now, asked from the kernel. This also becomes the
    // state that later changes are compared with. While the name is still
    // being resolved there is no route to ask for: 0, and isResolved() false;
    // the callback follows once the address is known and has a route.
    ReachabilityFlags flags();
    bool isResolved() const { return !address_.isEmpty(); }

    // Called on the owning thread whenever the route to the host changes: it
    // appears, disappears, or moves to another interface, gateway or source
    // address. A burst of kernel notifications gives one call.
    void setCallback(Callback callback) { callback_ = std::move(callback); }

private:
    Reachability(const QString &host, int netlinkSocket);

    RouteInfo currentRoute();
    void drainNotifications();
    void evaluate();
    void startResolving();
    void resolved(const QByteArray &address);

    // Shared with the resolving thread, which may outlive this object.
    struct ResolverLink;

    QString host_;
    int socket_ = -1;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *settle_ = nullptr;
    CallInbox *inbox_ = nullptr; // child: a pending result dies with the monitor
    QByteArray address_;         // resolved IPv4 address in network order; empty until resolved
    bool resolving_ = false;
    std::shared_ptr<ResolverLink> resolverLink_;
    RouteInfo last_;
    Callback callback_;
};

} // namespace sentrel::platform

#include "platform/Reachability.h"

#include "platform/CallInbox.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sentrel::platform {

namespace {

// Kernel notifications come in bursts (an address change removes and adds
// several routes); waiting this long after the first one reports the settled
// state once instead of every intermediate step.
constexpr int kSettleMilliseconds = 150;

struct FlagLetter {
    ReachabilityFlag flag;
    char letter;
};
constexpr FlagLetter kFlagLetters[] = {
    {kReachabilityFlagsReachable, 'R'},
    {kReachabilityFlagsConnectionRequired, 'c'},
    {kReachabilityFlagsTransientConnection, 't'},
    {kReachabilityFlagsInterventionRequired, 'i'},
    {kReachabilityFlagsConnectionOnTraffic, 'C'},
    {kReachabilityFlagsIsLocalAddress, 'l'},
    {kReachabilityFlagsIsDirect, 'd'},
};

// A dotted IPv4 address needs no resolver.
QByteArray numericIPv4(const QByteArray &host) {
    in_addr address{};
    if (inet_pton(AF_INET, host.constData(), &address) != 1) return {};
    return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
}

// Blocks for as long as the resolver takes: only ever called on a thread of
// its own.
QByteArray resolveIPv4(const QByteArray &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.constData(), nullptr, &hints, &result) != 0 || !result) return {};
    const auto *sin = reinterpret_cast<const sockaddr_in *>(result->ai_addr);
    QByteArray address(reinterpret_cast<const char *>(&sin->sin_addr), sizeof sin->sin_addr);
    freeaddrinfo(result);
    return address;
}

// The interface flags (IFF_*), 0 when the interface is gone.
unsigned interfaceFlags(int interfaceIndex) {
    ifreq ifr{};
    if (!if_indextoname(static_cast<unsigned>(interfaceIndex), ifr.ifr_name)) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    close(fd);
    return ok ? static_cast<unsigned short>(ifr.ifr_flags) : 0;
}

void parseRoute(const nlmsghdr *reply, RouteInfo *route) {
    const auto *rtm = static_cast<const rtmsg *>(NLMSG_DATA(reply));
    route->found = true;
    route->type = rtm->rtm_type;
    route->linkDown = rtm->rtm_flags & RTNH_F_LINKDOWN;
    int attrLength = static_cast<int>(reply->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *rtm));
    for (auto *rta = RTM_RTA(rtm); RTA_OK(rta, attrLength); rta = RTA_NEXT(rta, attrLength)) {
        const char *data = static_cast<const char *>(RTA_DATA(rta));
        const int size = static_cast<int>(RTA_PAYLOAD(rta));
        switch (rta->rta_type) {
        case RTA_OIF:
            if (size >= int(sizeof(int))) memcpy(&route->outInterface, data, sizeof(int));
            break;
        case RTA_GATEWAY:
            route->gateway = QByteArray(data, size);
            break;
        case RTA_PREFSRC:
            route->source = QByteArray(data, size);
            break;
        default:
            break;
        }
    }
}

// Asks the kernel which route a packet to address would take now.
RouteInfo lookupRoute(const QByteArray &address) {
    RouteInfo route;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return route;

    struct {
        nlmsghdr header;
        rtmsg message;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = AF_INET;
    request.message.rtm_dst_len = 32;
    auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) +
                                           NLMSG_ALIGN(request.header.nlmsg_len));
    rta->rta_type = RTA_DST;
    rta->rta_len = RTA_LENGTH(address.size());
    memcpy(RTA_DATA(rta), address.constData(), static_cast<size_t>(address.size()));
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(rta->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0) {
        close(fd);
        return route;
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
        n = recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    close(fd);
    const auto *reply = reinterpret_cast<const nlmsghdr *>(buffer);
    // An error answer (ENETUNREACH and the like) means there is no route.
    if (n <= 0 || !NLMSG_OK(reply, static_cast<unsigned>(n)) || reply->nlmsg_type != RTM_NEWROUTE)
        return route;
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return route;
    parseRoute(reply, &route);
    if (route.outInterface > 0) {
        // The kernel keeps routes over a link that lost its carrier and still
        // answers with them (unless ignore_routes_with_linkdown is set), so
        // the link's own state decides.
        const unsigned flags = interfaceFlags(route.outInterface);
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING)) route.linkDown = true;
        route.pointToPoint = flags & IFF_POINTOPOINT;
    }
    return route;
}

} // namespace

struct Reachability::ResolverLink {
    std::mutex mutex;
    Reachability *owner = nullptr; // cleared when the monitor goes away
};

QString reachabilityFlagsText(ReachabilityFlags flags) {
    QString text = QStringLiteral("Reachability Flags: ");
    for (const FlagLetter &f : kFlagLetters)
        text += QLatin1Char((flags & f.flag) ? f.letter : '-');
    return text;
}

ReachabilityFlags flagsForRoute(const RouteInfo &route) {
    if (!route.found || route.linkDown) return 0;
    if (route.type != RTN_UNICAST && route.type != RTN_LOCAL) return 0;
    ReachabilityFlags flags = kReachabilityFlagsReachable;
    if (route.type == RTN_LOCAL) flags |= kReachabilityFlagsIsLocalAddress;
    if (route.gateway.isEmpty()) flags |= kReachabilityFlagsIsDirect;
    if (route.pointToPoint) flags |= kReachabilityFlagsTransientConnection;
    return flags;
}

std::unique_ptr<Reachability> Reachability::create(const QString &host) {
    if (host.isEmpty()) return nullptr;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<Reachability>(new Reachability(host, fd));
}

Reachability::Reachability(const QString &host, int netlinkSocket)
    : host_(host), socket_(netlinkSocket),
      notifier_(new QSocketNotifier(netlinkSocket, QSocketNotifier::Read, this)), settle_(new QTimer(this)) {
    settle_->setSingleShot(true);
    settle_->setInterval(kSettleMilliseconds);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        drainNotifications();
        if (!settle_->isActive()) settle_->start();
    });
    connect(settle_, &QTimer::timeout, this, &Reachability::evaluate);
    inbox_ = new CallInbox(this);
    resolverLink_ = std::make_shared<ResolverLink>();
    resolverLink_->owner = this;
    address_ = numericIPv4(host_.toUtf8());
    last_ = currentRoute();
}

Reachability::~Reachability() {
    {
        std::lock_guard lock(resolverLink_->mutex);
        resolverLink_->owner = nullptr;
    }
    delete notifier_;
    close(socket_);
}

RouteInfo Reachability::currentRoute() {
    // A name that did not resolve (no network yet) is tried again at the next
    // change, which is when it may have become resolvable.
    if (address_.isEmpty()) {
        startResolving();
        return {};
    }
    return lookupRoute(address_);
}

void Reachability::startResolving() {
    if (resolving_) return;
    resolving_ = true;
    std::thread([link = resolverLink_, name = host_.toUtf8()] {
        const QByteArray address = resolveIPv4(name);
        std::lock_guard lock(link->mutex);
        // Posted while the owner is known to exist; a call still pending when
        // it is destroyed is dropped with it.
        if (Reachability *owner = link->owner)
            owner->inbox_->post([owner, address] { owner->resolved(address); });
    }).detach();
}

void Reachability::resolved(const QByteArray &address) {
    resolving_ = false;
    if (address.isEmpty()) return;
    address_ = address;
    evaluate();
}

ReachabilityFlags Reachability::flags() {
    last_ = currentRoute();
    return flagsForRoute(last_);
}

void Reachability::drainNotifications() {
    // Only the fact that something changed matters; the route is asked afresh.
    // An overrun (ENOBUFS) lost messages but changes nothing about that.
    char buffer[8192];
    for (;;) {
        ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        break;
    }
}

void Reachability::evaluate() {
    RouteInfo now = currentRoute();
    if (now == last_) return;
    last_ = now;
    if (callback_) callback_(flagsForRoute(now));
}

} // namespace sentrel::platform

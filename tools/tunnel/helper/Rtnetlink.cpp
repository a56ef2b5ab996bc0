/*
 * Speaks rtnetlink to the kernel over one socket that open creates and the destructor closes.
 * setUp, address and route each build one request in a fixed-size Message, and request sends it
 * and waits for the acknowledgement that carries the same sequence number; addresses and routes
 * send dump requests through dump and filter each answer by interface. Every reply is matched on
 * seq_, which each send increments, so answers to earlier requests are skipped. open must succeed
 * before any other call.
 */
#include "tunnel/helper/Rtnetlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sentrel::tunnel {
namespace {

// A request and room for the attributes it carries.
template <typename Body> struct Message {
    nlmsghdr header;
    Body body;
    // Room after the body for attributes; the longest request here, a route, uses 16 of these 64
    // bytes.
    char attributes[64];
};

// NLM_F_ACK makes the kernel answer even a success with an NLMSG_ERROR whose error is 0, which is
// what request waits for; nlmsg_len starts at header plus body, before any attribute.
template <typename Body> void init(Message<Body> *m, uint16_t type, uint16_t flags) {
    memset(m, 0, sizeof *m);
    m->header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    m->header.nlmsg_type = type;
    m->header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
}

void addAttribute(nlmsghdr *h, uint16_t type, const void *data, uint16_t length) {
    // The attribute starts at the aligned end of what the message holds so far, and nlmsg_len then
    // grows by the aligned attribute size: four bytes of data give RTA_LENGTH 8, so nlmsg_len
    // grows by 8.
    auto *attr = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(h) + NLMSG_ALIGN(h->nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = static_cast<uint16_t>(RTA_LENGTH(length));
    memcpy(RTA_DATA(attr), data, length);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(attr->rta_len);
}

uint32_t maskOf(int prefixLength) {
    // A prefix of 24 shifts all ones left by 8, giving 0xFFFFFF00; 0 or less gives an empty mask,
    // which also avoids a shift by 32.
    return prefixLength <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefixLength);
}

// Attribute data holds the address in network order; the result is in host order, as Route keeps
// it.
uint32_t addressIn(const rtattr *a) {
    uint32_t network = 0;
    memcpy(&network, RTA_DATA(a), sizeof network);
    return ntohl(network);
}

void addAddress(nlmsghdr *h, uint16_t type, uint32_t hostOrder) {
    const uint32_t network = htonl(hostOrder);
    addAttribute(h, type, &network, sizeof network);
}

} // namespace

Rtnetlink::~Rtnetlink() {
    if (fd_ >= 0) close(fd_);
}

int Rtnetlink::open() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return errno;
    return 0;
}

// Sends one request and waits for the kernel's acknowledgement of it.
int Rtnetlink::request(void *message, uint32_t length) {
    auto *h = static_cast<nlmsghdr *>(message);
    // Each request gets a new sequence number, so acknowledgements left over from earlier requests
    // are skipped below.
    h->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, message, length, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return errno;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        int remaining = static_cast<int>(n);
        // NLMSG_OK compares the header's unsigned length with the signed
        // remainder it is given; the remainder is checked to be positive first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto *r = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(r, remaining);
             r = NLMSG_NEXT(r, remaining)) {
            if (r->nlmsg_seq != seq_ || r->nlmsg_type != NLMSG_ERROR) continue;
            const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(r));
            // The kernel reports a negative errno, or 0 for the acknowledgement, so negating gives
            // 0 or the errno this class returns.
            return -e->error;
        }
#pragma GCC diagnostic pop
    }
}

template <typename Take> int Rtnetlink::dump(void *message, uint32_t length, Take take) {
    auto *h = static_cast<nlmsghdr *>(message);
    // A dump replaces init's flags: without NLM_F_ACK, the end is marked by NLMSG_DONE rather than
    // an acknowledgement.
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, message, length, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return errno;
    // One 64 KiB buffer per thread, kept between calls, since a single read of a dump can carry
    // many messages.
    static thread_local std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        int remaining = static_cast<int>(n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto *r = reinterpret_cast<nlmsghdr *>(buf.data()); NLMSG_OK(r, remaining);
             r = NLMSG_NEXT(r, remaining)) {
            if (r->nlmsg_seq != seq_) continue;
            if (r->nlmsg_type == NLMSG_DONE) return 0;
            if (r->nlmsg_type == NLMSG_ERROR) return -static_cast<const nlmsgerr *>(NLMSG_DATA(r))->error;
            take(r);
        }
#pragma GCC diagnostic pop
    }
}

int Rtnetlink::addresses(int ifindex, std::vector<Route> *out) {
    // out is emptied first; if the dump fails, it may still hold the entries read before the
    // failure.
    out->clear();
    Message<ifaddrmsg> m;
    init(&m, RTM_GETADDR, 0);
    m.body.ifa_family = AF_INET;
    return dump(&m, m.header.nlmsg_len, [&](const nlmsghdr *r) {
        if (r->nlmsg_type != RTM_NEWADDR) return;
        const auto *a = static_cast<const ifaddrmsg *>(NLMSG_DATA(r));
        if (a->ifa_family != AF_INET || static_cast<int>(a->ifa_index) != ifindex) return;
        int left = static_cast<int>(IFA_PAYLOAD(r));
        for (auto *attr = IFA_RTA(a); RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
            if (attr->rta_type == IFA_LOCAL) out->push_back({addressIn(attr), maskOf(a->ifa_prefixlen)});
    });
}

int Rtnetlink::routes(int ifindex, std::vector<Route> *out) {
    out->clear();
    Message<rtmsg> m;
    init(&m, RTM_GETROUTE, 0);
    m.body.rtm_family = AF_INET;
    return dump(&m, m.header.nlmsg_len, [&](const nlmsghdr *r) {
        if (r->nlmsg_type != RTM_NEWROUTE) return;
        const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(r));
        if (rt->rtm_family != AF_INET) return;
        uint32_t table = rt->rtm_table, destination = 0;
        int oif = 0;
        int left = static_cast<int>(RTM_PAYLOAD(r));
        for (auto *attr = RTM_RTA(rt); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
            if (attr->rta_type == RTA_TABLE) memcpy(&table, RTA_DATA(attr), sizeof table);
            if (attr->rta_type == RTA_OIF) memcpy(&oif, RTA_DATA(attr), sizeof oif);
            if (attr->rta_type == RTA_DST) destination = addressIn(attr);
        }
        if (table == RT_TABLE_MAIN && oif == ifindex) out->push_back({destination, maskOf(rt->rtm_dst_len)});
    });
}

int Rtnetlink::setUp(int ifindex) {
    Message<ifinfomsg> m;
    init(&m, RTM_NEWLINK, 0);
    m.body.ifi_family = AF_UNSPEC;
    m.body.ifi_index = ifindex;
    m.body.ifi_flags = IFF_UP;
    // ifi_change limits the request to the IFF_UP flag, so the interface's other flags stay as
    // they are.
    m.body.ifi_change = IFF_UP;
    return request(&m, m.header.nlmsg_len);
}

int Rtnetlink::address(bool add, int ifindex, const Route &a) {
    Message<ifaddrmsg> m;
    // With NLM_F_CREATE and NLM_F_EXCL an address already present fails with EEXIST instead of
    // being replaced; a delete sends no extra flags.
    init(&m, add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    m.body.ifa_family = AF_INET;
    m.body.ifa_prefixlen = static_cast<unsigned char>(a.prefixLength());
    m.body.ifa_index = static_cast<unsigned>(ifindex);
    m.body.ifa_scope = RT_SCOPE_UNIVERSE;
    addAddress(&m.header, IFA_LOCAL, a.address);
    addAddress(&m.header, IFA_ADDRESS, a.address);
    return request(&m, m.header.nlmsg_len);
}

int Rtnetlink::route(bool add, int ifindex, const Route &r) {
    Message<rtmsg> m;
    init(&m, add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    m.body.rtm_family = AF_INET;
    m.body.rtm_dst_len = static_cast<unsigned char>(r.prefixLength());
    m.body.rtm_table = RT_TABLE_MAIN;
    m.body.rtm_protocol = RTPROT_STATIC;
    m.body.rtm_scope = RT_SCOPE_LINK;
    m.body.rtm_type = RTN_UNICAST;
    addAddress(&m.header, RTA_DST, r.address);
    const uint32_t oif = static_cast<uint32_t>(ifindex);
    addAttribute(&m.header, RTA_OIF, &oif, sizeof oif);
    return request(&m, m.header.nlmsg_len);
}

} // namespace sentrel::tunnel

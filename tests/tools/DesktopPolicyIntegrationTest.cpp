// The gateway's desktop policy enforced while sentrel-tunnel holds a tunnel:
// the simulator's gateway hands out Block, Accept and Encrypt rules for two
// groups (one of them the user's), and the real sentrel-tunnel with the real
// helper puts them into nftables. Everything runs in a network namespace of its
// own, with a peer namespace behind a veth pair: connections out to the peer and
// in from it, Encrypt traffic through the tunnel (answered by the simulator's
// gateway) and never around it, the log through nflog, a policy replaced while a
// connection runs, a refused update, and the table gone after a stop and after
// the helper is killed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyProcess.h"
#include "support/TunnelHarness.h"

using simtest::GatewaySetup;
using simtest::RunningSim;
using testsupport::PtyProcess;

namespace {

// Runs the built sentrel-tunnel and its helper against a RunningSim inside the test's network
// namespace and probes the nftables rules from both ends of a veth pair. DesktopPolicyNetwork ties
// the pieces together: build() must come before connect(), because it moves veth1 into the
// PeerNamespace and opens the peer's echo listeners there, and connect() then starts the gateway
// and the tunnel and waits for the policy to be in force. The socket helpers return errno values,
// so each test can tell a reset from a silent drop, and NflogListener collects log prefixes from
// group kLogGroup. kClient sits on veth0, and kPeer and kVault both sit on veth1 in the same /24.
const std::string kTunnel = SENTREL_BINARY_DIR "/tools/tunnel/sentrel-tunnel";
const std::string kHelper = SENTREL_BINARY_DIR "/tools/tunnel/helper/sentrel-tunnel-helper";
const char kClient[] = "10.50.0.1";
const char kPeer[] = "10.50.0.2";
const char kVault[] = "10.50.0.3"; // the Encrypt peer, routed through the tunnel

// The tools these tests need, or a skip that names what is missing.
#define NEEDS_NFTABLES_AND_TUN()                                                                             \
    if (!testsupport::haveProgram("nft")) GTEST_SKIP() << "nft (package nftables) is not installed";         \
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun cannot be opened here";      \
    if (std::string probe; testsupport::runCommand("nft list tables", &probe) != 0)                          \
    GTEST_SKIP() << "nftables cannot be used here: " << probe

std::string run(const std::string &command) {
    std::string out;
    testsupport::runCommand(command, &out);
    return out;
}

sockaddr_in endpoint(const char *address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// 0 when a TCP connection was made (its socket in *kept if asked for), else
// the error: ECONNREFUSED for a reset, ETIMEDOUT when nothing came back.
int connectTo(const char *address, int port, int *kept = nullptr) {
    // A non-blocking socket bounds the wait with poll rather than the kernel's own connect
    // timeout.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in a = endpoint(address, port);
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
    if (rc == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // No writability within 2.5 seconds counts as ETIMEDOUT, the outcome of packets dropped
        // with nothing sent back.
        rc = poll(&p, 1, 2500) == 1 ? 0 : ETIMEDOUT;
        socklen_t length = sizeof rc;
        // When the socket becomes writable, SO_ERROR holds the connect result, 0 or ECONNREFUSED
        // after a reset, written over rc.
        if (rc == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &length);
    }
    // The socket is only handed over for a successful connection; every other socket is closed
    // here.
    if (rc == 0 && kept)
        *kept = fd;
    else
        close(fd);
    return rc;
}

int sendUdp(const char *address, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = endpoint(address, port);
    // Returns 0 when the one byte was sent, else errno; the tests expect EPERM when the policy
    // drops the datagram on its way out.
    const int rc = sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 1 ? 0 : errno;
    close(fd);
    return rc;
}

// A line sent and its echo read back on a connection.
bool echoes(int fd) {
    // Clears O_NONBLOCK, which connectTo set, so send and recv block, bounded by the receive
    // timeout.
    fcntl(fd, F_SETFL, 0);
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (send(fd, "ping\n", 5, MSG_NOSIGNAL) != 5) return false;
    char buf[5];
    // MSG_WAITALL waits for all five bytes or the three-second timeout, so a partial or late echo
    // counts as failure.
    return recv(fd, buf, sizeof buf, MSG_WAITALL) == 5 && memcmp(buf, "ping\n", 5) == 0;
}

// TCP listeners that echo what they read, served by a thread of their own.
class EchoServers {
public:
    // serve notices stop_ within one 100 ms poll round, so the join returns soon; listeners are
    // closed only after the thread is gone.
    ~EchoServers() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_)
            close(fd);
    }
    void listenOn(int port) {
        // Sockets stay in the namespace they were created in, so listeners opened inside
        // PeerNamespace::in serve the peer side even though the serving thread runs here.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in a = endpoint("0.0.0.0", port);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
            ADD_FAILURE() << "listen on " << port << ": " << strerror(errno);
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.push_back(fd);
        fds_.push_back(fd);
    }
    void start() {
        // Only the first call starts the thread; later calls, such as a second connect, do
        // nothing.
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    }

private:
    void serve() {
        std::vector<int> connections;
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int fd : listeners_)
                    fds.push_back({fd, POLLIN, 0});
            }
            for (int fd : connections)
                fds.push_back({fd, POLLIN, 0});
            // The 100 ms timeout lets the loop check stop_ even when no traffic comes.
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (const pollfd &p : fds) {
                if (!p.revents) continue;
                const bool listener =
                    std::find(listeners_.begin(), listeners_.end(), p.fd) != listeners_.end();
                if (listener) {
                    const int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    // Accepted connections are kept on this thread alone, so they need no lock.
                    if (c >= 0) connections.push_back(c);
                    continue;
                }
                char buf[256];
                const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    send(p.fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(p.fd);
                    connections.erase(std::find(connections.begin(), connections.end(), p.fd));
                }
            }
        }
        for (int fd : connections)
            close(fd);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> listeners_, fds_;
    std::thread thread_;
};

// A second network namespace behind veth1, its end of a veth pair with veth0
// here. A thread of its own keeps it (ip names it by that thread's id); work
// that must happen in it runs on a thread that joins it for the call.
class PeerNamespace {
public:
    PeerNamespace() {
        // The keeper thread unshares into a new network namespace and then just waits, keeping the
        // namespace alive and its thread id valid for ip until the destructor sets done_.
        keeper_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (unshare(CLONE_NEWNET) == 0) {
                // The thread id, not the process id, because only this thread is in the new
                // namespace.
                tid_ = static_cast<pid_t>(syscall(SYS_gettid));
                nsFd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            }
            // ready_ is set even when unshare failed, so the constructor never waits forever; ok()
            // then reports false.
            ready_ = true;
            changed_.notify_all();
            // The wait releases the mutex, which is what lets the constructor, waiting on the same
            // condition, run on.
            changed_.wait(lock, [this] { return done_; });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns only after the keeper has tried the unshare, so tid_ and nsFd_ are settled for
        // the callers.
        changed_.wait(lock, [this] { return ready_; });
    }
    ~PeerNamespace() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Notified under the lock, so the keeper cannot miss the change between its check and
            // its wait.
            done_ = true;
            changed_.notify_all();
        }
        keeper_.join();
        if (nsFd_ >= 0) close(nsFd_);
    }
    pid_t tid() const { return tid_; }
    bool ok() const { return nsFd_ >= 0; }
    // setns changes only the calling thread, so the work runs on a new thread that joins the
    // namespace while the caller's own stays as it was. If setns fails the work does not run and
    // the result stays default-constructed.
    template <typename F> auto in(F work) {
        decltype(work()) result{};
        std::thread([&] {
            if (setns(nsFd_, CLONE_NEWNET) == 0) result = work();
        }).join();
        return result;
    }

private:
    std::thread keeper_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, done_ = false;
    pid_t tid_ = -1;
    int nsFd_ = -1;
};

// The packets the policy's log statements report to an nflog group (the
// kernel log takes no lines from a network namespace other than the first
// unless the whole machine is told to, so the helper is given --log-group).
constexpr int kLogGroup = 7;

class NflogListener {
public:
    NflogListener() {
        // A netfilter netlink socket bound with port 0, which lets the kernel pick the address.
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        struct {
            nlmsghdr header;
            nfgenmsg gen;
            nlattr attr;
            nfulnl_msg_config_cmd cmd;
            // Pads the one-byte command so the message fills whole four-byte netlink units.
            uint8_t pad[3];
        } bindGroup{};
        bindGroup.header.nlmsg_len = sizeof bindGroup;
        bindGroup.header.nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
        bindGroup.header.nlmsg_flags = NLM_F_REQUEST;
        bindGroup.gen.nfgen_family = AF_UNSPEC;
        bindGroup.gen.version = NFNETLINK_V0;
        // The group number travels in network byte order in res_id.
        bindGroup.gen.res_id = htons(kLogGroup);
        // Attribute length is the header plus the one-byte command, without the padding.
        bindGroup.attr.nla_len = NLA_HDRLEN + sizeof(nfulnl_msg_config_cmd);
        bindGroup.attr.nla_type = NFULA_CFG_CMD;
        bindGroup.cmd.command = NFULNL_CFG_CMD_BIND;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        // Sends the bind command for kLogGroup without waiting for an acknowledgement; from here
        // the kernel delivers that group's logged packets to this socket.
        sendto(fd_, &bindGroup, sizeof bindGroup, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    }
    ~NflogListener() { close(fd_); }

    // Waits up to two seconds for a packet logged with that prefix.
    bool saw(const std::string &prefix) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            // Prefixes are never cleared, so a prefix seen earlier satisfies later calls at once.
            for (const std::string &p : prefixes_)
                if (p == prefix) return true;
            pollfd p{fd_, POLLIN, 0};
            // Each poll waits up to 100 ms, so the two-second deadline is checked at least that
            // often.
            if (poll(&p, 1, 100) == 1) readSome();
        }
        return false;
    }

private:
    void readSome() {
        alignas(nlmsghdr) char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        int left = static_cast<int>(n);
        // NLMSG_OK and NLMSG_NEXT walk the batch while left bytes remain, and stop at a truncated
        // header.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(left));
             h = NLMSG_NEXT(h, left)) {
            // Only packet messages carry prefixes; any other message type, such as a config reply,
            // is skipped.
            if (h->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) continue;
            // Attributes begin after the nfgenmsg header, aligned.
            char *at = static_cast<char *>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg));
            char *end = reinterpret_cast<char *>(h) + h->nlmsg_len;
            while (at + NLA_HDRLEN <= end) {
                auto *attr = reinterpret_cast<nlattr *>(at);
                // An attribute shorter than its header or running past the message ends the walk
                // for that message.
                if (attr->nla_len < NLA_HDRLEN || at + attr->nla_len > end) break;
                if ((attr->nla_type & NLA_TYPE_MASK) == NFULA_PREFIX)
                    prefixes_.emplace_back(at + NLA_HDRLEN,
                                           strnlen(at + NLA_HDRLEN, attr->nla_len - NLA_HDRLEN));
                at += NLA_ALIGN(attr->nla_len);
            }
        }
    }

    int fd_ = -1;
    std::vector<std::string> prefixes_;
};

std::string rule(const std::string &name, const std::string &group, bool outbound, const std::string &peer,
                 const std::string &services, const std::string &action, const std::string &track = "None") {
    const std::string local = ":compound ( : (" + group + " :at (Any)))";
    const std::string peerSide = peer.empty() ? "" : ": (p :type (host) :ipaddr (" + peer + "))";
    return ":" + name + " ( :src ( " + (outbound ? local : peerSide) + " ) :dst ( " +
           (outbound ? peerSide : local) + " )\n    :svc ( " + services + " ) :act (" + action + ") :trk (" +
           track + "))\n";
}

std::string tcp(int port) {
    // tcp(23) gives ": (tcp23 :type (TCP) :port (23) :src_port ())"; several can be joined into
    // one :svc.
    return ": (tcp" + std::to_string(port) + " :type (TCP) :port (" + std::to_string(port) +
           ") :src_port ())";
}

// The test's namespace with the peer behind veth0, the simulator's gateway on
// loopback, and sentrel-tunnel connected with the real helper.
class DesktopPolicyNetwork {
public:
    explicit DesktopPolicyNetwork(int keyLifetime = 3600) {
        // The key lifetime is passed to the gateway before it starts; the second test shortens it
        // to four.
        setup.options.gateway.keyLifetime = keyLifetime;
        // A range of kVault alone, the address the gateway routes through the tunnel.
        setup.ranges(std::string(kVault) + " " + kVault + "\n");
        // alice is in staff and bob in contractors, so rules for contractors must not touch
        // alice's traffic.
        setup.groups("alice: staff\nbob: contractors\n");
    }
    ~DesktopPolicyNetwork() {
        // SIGKILL so no test leaves a tunnel process running, even after a failed assertion.
        if (tunnel && tunnel->started()) kill(tunnel->pid(), SIGKILL);
    }

    bool build() {
        // Nothing can be wired up when the peer namespace was not created.
        if (!peer.ok()) return false;
        const std::string tid = std::to_string(peer.tid());
        const std::vector<std::string> here = {
            "ip link set lo up", "ip link add veth0 type veth peer name veth1",
            "ip link set veth1 netns " + tid, std::string("ip addr add ") + kClient + "/24 dev veth0",
            "ip link set veth0 up"};
        for (const std::string &c : here)
            if (testsupport::runCommand(c) != 0) return false;
        return peer.in([&] {
            const std::vector<std::string> there = {
                "ip link set lo up", "ip addr add " + std::string(kPeer) + "/24 dev veth1",
                "ip addr add " + std::string(kVault) + "/24 dev veth1", "ip link set veth1 up"};
            for (const std::string &c : there)
                if (testsupport::runCommand(c) != 0) return false;
            // The peer listens on 23, 80, 443 and 8443; the tests' own listeners on 8080 and 9090
            // live in the test's namespace instead.
            for (int port : {23, 80, 443, 8443})
                peerServers.listenOn(port);
            return true;
        });
    }

    // sentrel-tunnel connect, until the policy is in force.
    bool connect() {
        // Each call starts a new gateway and tunnel, replacing any earlier ones, so the third test
        // can reconnect after a stop.
        sim = std::make_unique<RunningSim>(setup.options);
        testsupport::writeFile(setup.dir.file("password"), "correct horse\n");
        std::filesystem::create_directories(setup.dir.file("run"));
        // Starting the peer's echo thread here, after build(), serves listeners opened inside the
        // namespace.
        peerServers.start();
        tunnel = std::make_unique<PtyProcess>(
            std::vector<std::string>{kTunnel,
                                     "connect",
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string((*sim)->port()),
                                     "--fingerprint",
                                     (*sim)->fingerprint(),
                                     "--cn",
                                     (*sim)->cn(),
                                     "--user",
                                     "alice",
                                     "--password-file",
                                     setup.dir.file("password"),
                                     "--helper",
                                     kHelper,
                                     "--helper-arg",
                                     "--log-group",
                                     "--helper-arg",
                                     std::to_string(kLogGroup)},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", setup.dir.file("run")},
                                               {"XDG_CONFIG_HOME", setup.dir.file("config")},
                                               {"HOME", setup.dir.path()}});
        // Blocks until the tunnel prints that the policy is in force, so the tests never probe
        // before the rules are in place.
        return tunnel->expect("in force in table inet sentrel");
    }

    // The helper sentrel-tunnel started: its child.
    pid_t helper() const {
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string stat = testsupport::readFile(entry.path().string() + "/stat");
            // The field after the last ')' is used because the command name in parentheses may
            // itself hold spaces or parentheses.
            const size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            int ppid = 0;
            // Skips the state letter and reads the parent's pid; the first process whose parent is
            // the tunnel counts as its helper.
            if (sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) == 1 && ppid == tunnel->pid())
                return static_cast<pid_t>(atoi(entry.path().filename().c_str()));
        }
        return -1;
    }

    GatewaySetup setup;
    PeerNamespace peer;
    EchoServers peerServers;
    std::unique_ptr<RunningSim> sim;
    std::unique_ptr<PtyProcess> tunnel;
};

std::string table() {
    return run("nft list table inet sentrel");
}

TEST(DesktopPolicy, EnforcesTheUsersRulesBothWaysKeepsEncryptInTheTunnelAndLogs) {
    // Everything below runs in a fresh namespace, so the veth pair and nftables tables live only
    // for this test.
    IN_NETWORK_NAMESPACE();
    NEEDS_NFTABLES_AND_TUN();
    DesktopPolicyNetwork net;
    ASSERT_TRUE(net.build()) << "the peer namespace could not be set up";
    // Rule order matters: the first matching rule decides, contractor-web belongs to another
    // group, and the Block rules after the Accepts catch everything else to or from the peer.
    net.setup.desktop("(policy\n" + rule("telnet", "staff", true, kPeer, tcp(23), "Block", "Log") +
                      rule("contractor-web", "contractors", true, kPeer, tcp(80), "Block") +
                      rule("web", "staff", true, kPeer, tcp(80), "Accept") +
                      rule("vault", "\"All Users\"", true, kVault, ": (Any)", "Encrypt", "Alert") +
                      rule("rest-to-peer", "staff", true, kPeer, ": (Any)", "Block") +
                      rule("in-app", "staff", false, kPeer, tcp(8080), "Accept") +
                      rule("in-rest", "staff", false, kPeer, ": (Any)", "Block", "Log") + ")\n");
    NflogListener log;
    // Listeners in the test's namespace for the inbound cases: 8080 is accepted, 9090 falls to
    // in-rest.
    EchoServers mine;
    mine.listenOn(8080);
    mine.listenOn(9090);
    mine.start();
    ASSERT_TRUE(net.connect()) << net.tunnel->output();
    // The table must carry the owner flag.
    EXPECT_NE(table().find("flags owner"), std::string::npos) << table();

    // Out: first match decides; another group's rule does not apply.
    EXPECT_EQ(connectTo(kPeer, 23), ECONNREFUSED);
    EXPECT_TRUE(log.saw("sentrel :telnet block: "));
    EXPECT_EQ(connectTo(kPeer, 80), 0);
    EXPECT_EQ(connectTo(kPeer, 443), ECONNREFUSED) << "blocked by the rule after the Accept";

    // In, from the peer's namespace.
    EXPECT_EQ(net.peer.in([] { return connectTo(kClient, 8080); }), 0);
    EXPECT_EQ(net.peer.in([] { return connectTo(kClient, 9090); }), ECONNREFUSED);
    EXPECT_TRUE(log.saw("sentrel :in-rest block: "));

    // Encrypt: through the tunnel's device; with its route gone, dropped here
    // rather than sent to the peer in the clear.
    ASSERT_EQ(testsupport::runCommand(
                  "nft add table inet probe && nft add chain inet probe post '{ type filter hook "
                  "postrouting priority 0; }' && nft add rule inet probe post ip daddr " +
                  std::string(kVault) + " oifname veth0 counter"),
              0);
    EXPECT_NE(run("ip -4 route show dev sentrel0").find(kVault), std::string::npos);
    // The simulator's gateway answers echo requests for the addresses it routes.
    std::string out;
    // A successful ping shows the traffic for kVault really went through the tunnel.
    EXPECT_EQ(testsupport::runCommand(std::string("ping -c 1 -W 3 ") + kVault, &out), 0)
        << "through the tunnel: " << out;
    EXPECT_EQ(sendUdp(kVault, 5000), 0);
    EXPECT_TRUE(log.saw("sentrel :vault encrypt: "));
    // Without its /32 route, kVault falls in veth0's /24 and would go to the peer directly.
    ASSERT_EQ(testsupport::runCommand(std::string("ip route del ") + kVault + "/32 dev sentrel0"), 0);
    // The policy drops it on output instead: EPERM for UDP, and for TCP a timeout with no reset.
    EXPECT_EQ(sendUdp(kVault, 5000), EPERM);
    EXPECT_EQ(connectTo(kVault, 8443), ETIMEDOUT);
    // The probe counter shows that no packet for kVault reached veth0.
    EXPECT_NE(run("nft list table inet probe").find("counter packets 0 bytes 0"), std::string::npos)
        << run("nft list table inet probe");
}

TEST(DesktopPolicy, ReplacesThePolicyWhileAConnectionRunsAndKeepsItThroughARefusedUpdate) {
    IN_NETWORK_NAMESPACE();
    NEEDS_NFTABLES_AND_TUN();
    // A short key lifetime makes the gateway renew keys often, and the policy update comes with a
    // renewal.
    DesktopPolicyNetwork net(4); // keys renewed every two seconds or so, the policy with them
    ASSERT_TRUE(net.build()) << "the peer namespace could not be set up";
    net.setup.desktop("(policy\n" + rule("web", "staff", true, kPeer, tcp(80) + tcp(443), "Accept") +
                      rule("rest", "staff", true, kPeer, ": (Any)", "Block") + ")\n");
    ASSERT_TRUE(net.connect()) << net.tunnel->output();
    int running = -1;
    // A connection kept open through both updates, to show the policy change leaves existing flows
    // alone.
    ASSERT_EQ(connectTo(kPeer, 443, &running), 0);
    EXPECT_TRUE(echoes(running));
    EXPECT_EQ(connectTo(kPeer, 80), 0);

    // Port 80 goes; the connection on 443 goes on through the replacement.
    net.setup.desktop("(policy\n" + rule("secure-web", "staff", true, kPeer, tcp(443), "Accept") +
                      rule("rest", "staff", true, kPeer, ": (Any)", "Block") + ")\n");
    // The tunnel announces the new policy and then its enforcement; both must come before the
    // table is checked.
    ASSERT_TRUE(net.tunnel->expect("Desktop policy ")) << net.tunnel->output();
    ASSERT_TRUE(net.tunnel->expect("in force in table inet sentrel")) << net.tunnel->output();
    // The rule comments in the table show the replacement was installed, numbered from 1.
    EXPECT_NE(table().find("comment \"1 :secure-web accept\""), std::string::npos) << table();
    EXPECT_TRUE(echoes(running));
    EXPECT_EQ(connectTo(kPeer, 80), ECONNREFUSED);

    // An update that cannot be taken is refused whole: the rules stay.
    const std::string before = table();
    std::string fifo;
    // Finds the tunnel's policy fifo, named "policy", somewhere under its runtime directory.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(net.setup.dir.file("run")))
        if (entry.path().filename() == "policy") fifo = entry.path();
    ASSERT_FALSE(fifo.empty());
    // Text with no final line feed, which the tunnel must refuse as a whole.
    testsupport::writeFile(fifo, "0x00000008\nnonsense");
    ASSERT_TRUE(net.tunnel->expect("desktop policy update refused: the text does not end with a line feed"))
        << net.tunnel->output();
    // A refused update leaves the table byte for byte as it was.
    EXPECT_EQ(table(), before);
    EXPECT_TRUE(echoes(running));
    EXPECT_EQ(connectTo(kPeer, 80), ECONNREFUSED);
    close(running);
}

TEST(DesktopPolicy, TheTableGoesWhenTheTunnelStopsAndWhenTheHelperIsKilled) {
    IN_NETWORK_NAMESPACE();
    NEEDS_NFTABLES_AND_TUN();
    DesktopPolicyNetwork net;
    ASSERT_TRUE(net.build()) << "the peer namespace could not be set up";
    net.setup.desktop("(policy\n" + rule("web", "staff", true, kPeer, tcp(80), "Block") + ")\n");
    ASSERT_TRUE(net.connect()) << net.tunnel->output();
    EXPECT_EQ(connectTo(kPeer, 80), ECONNREFUSED);
    // SIGTERM lets the tunnel shut down normally, and it must take its table with it.
    kill(net.tunnel->pid(), SIGTERM);
    ASSERT_TRUE(net.tunnel->expect("Tunnel stopped.")) << net.tunnel->output();
    // No table at all is left in this namespace, so traffic to port 80 flows freely again.
    EXPECT_EQ(run("nft list tables"), "");
    EXPECT_EQ(connectTo(kPeer, 80), 0);

    // A second connect on the same network reinstalls the policy.
    ASSERT_TRUE(net.connect()) << net.tunnel->output();
    EXPECT_EQ(connectTo(kPeer, 80), ECONNREFUSED);
    // The helper is found as the tunnel's child and killed without warning, so the tunnel's own
    // reaction must remove the table.
    const pid_t helper = net.helper();
    ASSERT_GT(helper, 0);
    kill(helper, SIGKILL);
    ASSERT_TRUE(net.tunnel->expect("the tunnel helper ended")) << net.tunnel->output();
    EXPECT_EQ(run("nft list tables"), "");
    EXPECT_EQ(connectTo(kPeer, 80), 0);
}

} // namespace

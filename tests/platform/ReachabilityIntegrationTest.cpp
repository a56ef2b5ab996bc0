// Runs against the real kernel routing table of a private network namespace:
// a veth pair carries a connected network and a gateway route to a test net.
#include "platform/Reachability.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <vector>

using namespace sentrel::platform;

namespace {

constexpr ReachabilityFlags R = kReachabilityFlagsReachable;
constexpr ReachabilityFlags l = kReachabilityFlagsIsLocalAddress;
constexpr ReachabilityFlags d = kReachabilityFlagsIsDirect;

void ip(const std::string &args) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("ip " + args, &out), 0) << "ip " << args << ": " << out;
}

// Brings up lo and v0 (10.1.0.1/24, its peer v1 up so that v0 has a carrier)
// and a route to 192.0.2.0/24 through 10.1.0.2.
void buildNetwork() {
    ip("link set lo up");
    ip("link add v0 type veth peer name v1");
    ip("addr add 10.1.0.1/24 dev v0");
    ip("link set v1 up");
    ip("link set v0 up");
    ip("route add 192.0.2.0/24 via 10.1.0.2");
    // The kernel marks a new link running a moment after it is up.
    std::string state;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        testsupport::runCommand("ip -o link show v0", &state);
        if (state.find("state UP") != std::string::npos) return;
        QThread::msleep(20);
    }
    FAIL() << "v0 did not come up: " << state;
}

// Runs the event loop until n callbacks have arrived or the deadline passes.
bool waitForCallbacks(const std::vector<ReachabilityFlags> &got, size_t n, int deadlineMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (got.size() < n && timer.elapsed() < deadlineMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return got.size() >= n;
}

std::string text(ReachabilityFlags f) {
    return reachabilityFlagsText(f).toStdString();
}

#define RUN_IN_NAMESPACE()                                                                                   \
    do {                                                                                                     \
        if (!testsupport::inPrivateNetworkNamespace()) {                                                     \
            std::string output;                                                                              \
            const int rc = testsupport::rerunCurrentTestInNetworkNamespace(&output);                         \
            if (rc < 0) GTEST_SKIP() << "needs a network namespace: " << output;                             \
            EXPECT_EQ(rc, 0) << output;                                                                      \
            return;                                                                                          \
        }                                                                                                    \
        ASSERT_NO_FATAL_FAILURE(buildNetwork());                                                             \
    } while (0)

} // namespace

TEST(ReachabilityIntegrationTest, CurrentFlagsFollowTheKernelRoute) {
    RUN_IN_NAMESPACE();
    const struct {
        const char *host;
        ReachabilityFlags flags;
    } cases[] = {
        {"192.0.2.10", R},        {"10.1.0.7", R | d}, {"10.1.0.1", R | l | d},
        {"127.0.0.1", R | l | d}, {"203.0.113.5", 0},  {"no-such-host.invalid", 0},
    };
    for (const auto &c : cases) {
        auto monitor = Reachability::create(c.host);
        ASSERT_TRUE(monitor) << c.host;
        EXPECT_EQ(text(monitor->flags()), text(c.flags)) << c.host;
    }
}

TEST(ReachabilityIntegrationTest, RemovingAndAddingTheRouteCallsBackTwice) {
    RUN_IN_NAMESPACE();
    auto monitor = Reachability::create("192.0.2.10");
    ASSERT_TRUE(monitor);
    ASSERT_EQ(text(monitor->flags()), text(R));
    std::vector<ReachabilityFlags> got;
    monitor->setCallback([&](ReachabilityFlags f) { got.push_back(f); });

    ip("route del 192.0.2.0/24");
    ASSERT_TRUE(waitForCallbacks(got, 1));
    EXPECT_EQ(text(got[0]), text(0));

    ip("route add 192.0.2.0/24 via 10.1.0.2");
    ASSERT_TRUE(waitForCallbacks(got, 2));
    EXPECT_EQ(text(got[1]), text(R));

    // A change elsewhere in the table leaves the route to the host alone.
    ip("route add 198.51.100.0/24 via 10.1.0.3");
    waitForCallbacks(got, 3, 1000);
    EXPECT_EQ(got.size(), 2u);
}

TEST(ReachabilityIntegrationTest, LosingTheCarrierMakesTheHostUnreachable) {
    RUN_IN_NAMESPACE();
    auto monitor = Reachability::create("10.1.0.7");
    ASSERT_TRUE(monitor);
    ASSERT_EQ(text(monitor->flags()), text(R | d));
    std::vector<ReachabilityFlags> got;
    monitor->setCallback([&](ReachabilityFlags f) { got.push_back(f); });

    ip("link set v1 down");
    ASSERT_TRUE(waitForCallbacks(got, 1));
    EXPECT_EQ(text(got.back()), text(0));
    ip("link set v1 up");
    ASSERT_TRUE(waitForCallbacks(got, 2));
    EXPECT_EQ(text(got.back()), text(R | d));
}

TEST(ReachabilityIntegrationTest, ANameIsResolvedInTheBackgroundAndReportedWhenKnown) {
    RUN_IN_NAMESPACE();
    // From the hosts file, so no DNS server is needed.
    auto monitor = Reachability::create("localhost");
    ASSERT_TRUE(monitor);
    std::vector<ReachabilityFlags> got;
    monitor->setCallback([&](ReachabilityFlags f) { got.push_back(f); });
    if (!monitor->isResolved()) {
        EXPECT_EQ(text(monitor->flags()), text(0));
    }
    ASSERT_TRUE(waitForCallbacks(got, 1));
    EXPECT_TRUE(monitor->isResolved());
    EXPECT_EQ(text(got[0]), text(R | l | d));
}

// A DNS server that takes the query and never answers: creating and asking the
// monitor must leave the calling thread's event loop turning.
TEST(ReachabilityIntegrationTest, AnUnansweredNameLookupLeavesTheEventLoopTurning) {
    constexpr const char *kMarker = "SENTREL_TEST_SILENT_DNS";
    if (getenv(kMarker) == nullptr) {
        std::string output;
        if (testsupport::runCommand("unshare -rnm true", &output) != 0)
            GTEST_SKIP() << "needs network and mount namespaces (unshare -rnm): " << output;
        EXPECT_EQ(testsupport::rerunCurrentTest(kMarker, "unshare -rnm", &output), 0) << output;
        return;
    }
    ip("link set lo up");
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    std::string output;
    ASSERT_EQ(
        testsupport::runCommand("mount --bind " + dir.file("resolv.conf") + " /etc/resolv.conf", &output), 0)
        << output;
    const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);

    QElapsedTimer clock;
    clock.start();
    bool fired = false;
    QTimer::singleShot(100, [&] { fired = true; });
    auto monitor = Reachability::create("pdp.silent-dns.test");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(text(monitor->flags()), text(0));
    while (!fired && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(fired);
    // Not a speed check: the resolver waits 5 s for each of two tries, and the
    // timer has to fire inside the first of them.
    EXPECT_LT(clock.elapsed(), 5000) << "the event loop was blocked by the lookup";
    // The timer ran while the query still waited for its answer.
    char query[512];
    EXPECT_GT(recv(dns, query, sizeof query, MSG_DONTWAIT), 0) << "the resolver asked the silent server";
    EXPECT_FALSE(monitor->isResolved());
    close(dns);
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// How the simulator carries connections: many held open at once are all served,
// stopping cuts the ones still open and ends every thread, and one request after
// another is served by the same few threads.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "support/SimHarness.h"

using simtest::Client;
using simtest::RunningSim;

namespace {

// TCP connections that never send their TLS hello: each keeps the simulator's
// side of it waiting until its idle timeout.
class HeldConnections {
public:
    HeldConnections(int port, int count) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) fds_.push_back(fd);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                ADD_FAILURE() << "cannot connect to the simulator";
        }
    }
    ~HeldConnections() {
        for (int fd : fds_)
            ::close(fd);
    }
    HeldConnections(const HeldConnections &) = delete;
    HeldConnections &operator=(const HeldConnections &) = delete;

    // How many of them the far end has closed or reset; waits for each a while.
    int ended() const {
        int count = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 30000) == 1 && ::recv(fd, &byte, 1, 0) <= 0) ++count;
        }
        return count;
    }
    int size() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

TEST(SimConnections, ConnectionsHeldOpenDoNotKeepTheNextOneWaiting) {
    RunningSim sim;
    // More held connections than any fixed set of threads a server might keep
    // spare; the client's connections queue behind them. Its timeout is well
    // below the idle timeout that would free the held ones.
    HeldConnections held(sim->port(), 24);
    Client client(sim, 3);
    EXPECT_TRUE(client.establish("alice", "correct horse")) << ccc_error_msg(client.get());
    EXPECT_EQ(ccc_nac_send_keepalive(client.get()), 0) << ccc_error_msg(client.get());
}

TEST(SimConnections, StoppingCutsTheConnectionsStillOpenAndEndsEveryThread) {
    auto options = simtest::baseOptions();
    options.idleTimeout = 3600; // the held connections would outlast the test unless cut
    auto sim = std::make_unique<RunningSim>(options);
    HeldConnections held((*sim)->port(), 8);
    sim->setFaults({"NACHello=silence"});
    int answer = 0;
    // The client's timeout is far beyond the test's: it must learn of the stop from the cut.
    std::thread silent([&] {
        Client client(*sim, 600);
        answer = ccc_nac_iter(client.get());
    });
    for (int i = 0; i < 3000 && sim->records().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sim->records().size(), 1u) << "the hello reached the simulator";

    sim.reset(); // returns only after every worker has been joined
    silent.join();
    EXPECT_NE(answer, CCC_I_CONTINUE);
    EXPECT_EQ(held.ended(), held.size());
}

TEST(SimConnections, OneRequestAfterAnotherReusesTheSameFewThreads) {
    RunningSim sim;
    Client client(sim);
    ASSERT_TRUE(client.establish("alice", "correct horse")) << ccc_error_msg(client.get());
    constexpr int kRequests = 60;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(ccc_nac_send_keepalive(client.get()), 0) << ccc_error_msg(client.get());
    // One connection at a time needs a thread serving it and one waiting for the
    // next (a few more when a finished one is slow to come back); a thread per
    // connection would leave one for each.
    EXPECT_LT(sim->workerThreads(), static_cast<size_t>(kRequests / 4));
    EXPECT_GE(sim->workerThreads(), 1u);
}

} // namespace

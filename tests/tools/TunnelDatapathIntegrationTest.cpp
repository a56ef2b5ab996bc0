// The tunnel carrying packets: `sentrel-tunnel connect` in a client network
// namespace, the simulator's gateway in a second one routing the inner packets
// into its TUN device, and real servers (ping, an HTTP server, a UDP echo) in a
// third behind it, joined by veth pairs. For each algorithm pair: ping, a file
// fetched byte-identical, UDP, a flood ping across rekeys without a loss, and
// the gateway's counters matching the client's. Junk, replays, bad ICVs and
// unknown SPIs sent at the helper's socket during a transfer are dropped and
// counted; the helper killed with SIGKILL leaves no TUN device; algorithms and
// key lengths the datapath cannot use are refused before anything is applied.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using testsupport::ChildProcess;
using testsupport::runCommand;

namespace {

const std::string kSim = SENTREL_BINARY_DIR "/tools/pdp-sim/sentrel-pdp-sim";
const std::string kTunnel = SENTREL_BINARY_DIR "/tools/tunnel/sentrel-tunnel";
const std::string kHelper = SENTREL_BINARY_DIR "/tools/tunnel/helper/sentrel-tunnel-helper";
const char kServer[] = "10.50.0.2";

// Polls cond every 100 ms until it holds or the deadline passes, then checks it once more so a
// condition that turns true right at the deadline still counts; with the default 20 seconds that
// is about 200 polls plus the final check.
bool waitFor(const std::function<bool()> &cond, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// The counters a "sent N packets (B bytes), received ..., dropped ..." line gives.
struct Counters {
    // -1 stands for "no counters line was found", so comparing a missing line against a real count
    // fails instead of matching a zero.
    long long sent = -1, received = -1;
    // Drop reasons spelled as the line gives them, such as "bad ICV" or "unknown SPI", mapped to
    // their counts; a reason absent from the line is absent here, so looking it up with operator[]
    // yields 0.
    std::map<std::string, long long> dropped;
};

// Walks every counters line in output and keeps the numbers of the last one, because a process may
// print several over a run and only the latest answers the most recent SIGUSR1.
Counters lastCounters(const std::string &output) {
    Counters c;
    // Only the packet counts are captured; the byte count in parentheses has to match but is
    // thrown away.
    static const std::regex line(R"(sent (\d+) packets \(\d+ bytes\), received (\d+) packets[^\n]*)");
    std::string last;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
        c.sent = std::stoll((*it)[1]);
        c.received = std::stoll((*it)[2]);
        last = (*it)[0];
    }
    // A number, a space, then letters and spaces taken lazily up to the next comma or closing
    // parenthesis; for "(3 replay, 2 bad ICV)" this gives replay → 3 and "bad ICV" → 2.
    static const std::regex reason(R"((\d+) ([a-zA-Z ]+?)(?=[,)]))");
    // The reason list is looked for after "dropped" so that the "(B bytes)" group earlier in the
    // line is not read as reasons.
    const size_t open = last.find("dropped");
    const size_t paren = last.find('(', open == std::string::npos ? 0 : open);
    if (paren != std::string::npos) {
        const std::string list = last.substr(paren);
        for (std::sregex_iterator it(list.begin(), list.end(), reason), end; it != end; ++it)
            c.dropped[(*it)[2]] = std::stoll((*it)[1]);
    }
    return c;
}

// Three named network namespaces: client (192.168.77.2) - gateway
// (192.168.77.1, 10.50.0.1, forwarding) - server (10.50.0.2).
class Topology {
public:
    // Any failure is stored in error_ rather than thrown, so the fixture can skip the test with
    // the failing command and its output.
    Topology() {
        static int serial = 0;
        // Unique per process and per Topology, and short enough for interface names: pid 123456 on
        // the first topology gives "sd23456" + "1" = "sd234561", and its veth ends are that plus
        // one letter.
        prefix_ = "sd" + std::to_string(getpid() % 100000) + std::to_string(++serial);
        std::string out;
        // Creating the client namespace is also the probe for root and for ip netns support; if it
        // fails, nothing else has been created yet.
        if (geteuid() != 0 || runCommand("ip netns add " + ns("c"), &out) != 0) {
            error_ = "needs root and named network namespaces (ip netns add): " + out;
            return;
        }
        const std::string c = ns("c"), g = ns("g"), s = ns("s");
        const std::vector<std::string> steps = {
            "ip netns add " + g,
            "ip netns add " + s,
            "ip -n " + c + " link set lo up",
            "ip -n " + g + " link set lo up",
            "ip -n " + s + " link set lo up",
            "ip link add " + prefix_ + "c netns " + c + " type veth peer name " + prefix_ + "g netns " + g,
            "ip link add " + prefix_ + "h netns " + g + " type veth peer name " + prefix_ + "s netns " + s,
            "ip -n " + c + " addr add 192.168.77.2/24 dev " + prefix_ + "c",
            "ip -n " + g + " addr add 192.168.77.1/24 dev " + prefix_ + "g",
            "ip -n " + g + " addr add 10.50.0.1/24 dev " + prefix_ + "h",
            "ip -n " + s + " addr add 10.50.0.2/24 dev " + prefix_ + "s",
            "ip -n " + c + " link set " + prefix_ + "c up",
            "ip -n " + g + " link set " + prefix_ + "g up",
            "ip -n " + g + " link set " + prefix_ + "h up",
            "ip -n " + s + " link set " + prefix_ + "s up",
            "ip -n " + s + " route add 10.200.0.0/24 via 10.50.0.1",
            "ip netns exec " + g + " sysctl -qw net.ipv4.ip_forward=1",
        };
        // Stops at the first failing step and records its command and output; whatever was created
        // so far is left for the destructor to delete.
        for (const std::string &step : steps) {
            if (runCommand(step, &out) != 0) {
                error_ = step + ": " + out;
                return;
            }
        }
    }
    // Deletes all three namespaces even after a partial setup; errors for namespaces that were
    // never created are discarded. Deleting a namespace also removes the veth ends inside it.
    ~Topology() {
        for (const char *n : {"c", "g", "s"})
            runCommand("ip netns del " + ns(n) + " 2>/dev/null");
    }
    const std::string &error() const { return error_; }
    std::string ns(const std::string &which) const { return prefix_ + which; }
    // A command line run in a namespace; its exit code, output in *out.
    int run(const std::string &which, const std::string &command, std::string *out = nullptr) const {
        return runCommand("ip netns exec " + ns(which) + " " + command, out);
    }
    // Prefixes argv with "ip netns exec <namespace>" so that a ChildProcess runs in that namespace
    // without a shell; argv is taken by value, so the caller's vector is left unchanged.
    std::vector<std::string> in(const std::string &which, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns(which)});
        return argv;
    }

private:
    std::string prefix_;
    std::string error_;
};

// The simulator's gateway in the gateway namespace and sentrel-tunnel connect
// against it in the client's.
class Tunnel {
public:
    // Only the simulator starts here; the client starts later, in connect(). This lets a test pass
    // extra simulator flags and check that the simulator started before the client logs in.
    Tunnel(const Topology &net, const std::string &encalg, const std::string &authalg,
           std::vector<std::string> simArgs = {})
        : net_(net) {
        testsupport::writeFile(dir_.file("ranges"), "10.50.0.0 10.50.0.255\n");
        testsupport::writeFile(dir_.file("password"), "correct horse\n");
        std::vector<std::string> argv = {kSim,
                                         "--state-dir",
                                         dir_.path(),
                                         "--listen",
                                         "192.168.77.1",
                                         "--port",
                                         "4443",
                                         "--user",
                                         "alice:correct horse",
                                         "--gw-ranges",
                                         dir_.file("ranges"),
                                         "--gw-encalg",
                                         encalg,
                                         "--gw-authalg",
                                         authalg};
        // The servers behind the gateway, unless the test wants its echo responder.
        if (std::find(simArgs.begin(), simArgs.end(), "--echo-responder") == simArgs.end())
            argv.insert(argv.end(), {"--gw-tun", "gwtun"});
        std::erase(simArgs, "--echo-responder");
        argv.insert(argv.end(), simArgs.begin(), simArgs.end());
        sim_ = std::make_unique<ChildProcess>(net.in("g", argv), dir_.file("sim.log"));
    }
    // The client is stopped before the simulator, so it does not outlive the gateway it is
    // connected to.
    ~Tunnel() {
        if (client_) client_->stop();
        sim_->stop();
    }

    bool simListening() {
        return waitFor(
            [&] { return sim_->output().find("listening on 192.168.77.1:4443") != std::string::npos; });
    }

    // Logs in and waits for the tunnel; false with the output so far in *why.
    bool connect(std::string *why) {
        // The comma expression stores the reason in *why and returns false in one statement.
        if (!simListening()) return *why = "the simulator did not start: " + sim_->output(), false;
        std::smatch m;
        const std::string simOut = sim_->output();
        // The client pins the gateway by the certificate fingerprint and CN that the simulator
        // printed at startup.
        std::regex_search(simOut, m, std::regex("fingerprint: ([^\n]+)\ncn: ([^\n]+)"));
        // The two --helper-arg pairs pass "--ifname stun0" to the helper, so the TUN device has
        // the name that the tests later inspect with ip link.
        client_ = std::make_unique<ChildProcess>(net_.in("c", {kTunnel,
                                                               "connect",
                                                               "--host",
                                                               "192.168.77.1",
                                                               "--port",
                                                               "4443",
                                                               "--fingerprint",
                                                               m[1],
                                                               "--cn",
                                                               m[2],
                                                               "--user",
                                                               "alice",
                                                               "--password-file",
                                                               dir_.file("password"),
                                                               "--helper",
                                                               kHelper,
                                                               "--helper-arg",
                                                               "--ifname",
                                                               "--helper-arg",
                                                               "stun0"}),
                                                 dir_.file("client.log"));
        // "carries ESP in UDP" in the client output is the sign that the tunnel is up; on timeout,
        // both processes' output is returned to explain why.
        if (!waitFor([&] { return clientOutput().find("carries ESP in UDP") != std::string::npos; }))
            return *why = clientOutput() + "\n--- simulator:\n" + sim_->output(), false;
        return true;
    }
    std::string clientOutput() const { return client_ ? client_->output() : ""; }
    std::string simOutput() const { return sim_->output(); }

    // The helper process (the child of sentrel-tunnel).
    int helperPid() const {
        std::string out;
        // pgrep -P lists the client's children; atoi reads the first pid and returns 0 when there
        // is none.
        runCommand("pgrep -P " + std::to_string(client_->pid()), &out);
        return std::atoi(out.c_str());
    }
    // Both ends' counters, asked for with SIGUSR1 once traffic has settled.
    void counters(Counters *client, Counters *gateway) {
        // The pause lets in-flight packets arrive, so that both ends count the same packets.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The output sizes are recorded so the wait below only accepts text printed after these
        // signals, not the dump from an earlier request.
        const size_t clientSeen = clientOutput().size(), simSeen = simOutput().size();
        // The client's counters come from the helper, which prints them into the client's output.
        kill(helperPid(), SIGUSR1);
        kill(sim_->pid(), SIGUSR1);
        waitFor([&] {
            return clientOutput().find("last packet from the gateway", clientSeen) != std::string::npos &&
                   simOutput().find("ESP counters", simSeen) != std::string::npos;
        });
        *client = lastCounters(clientOutput());
        *gateway = lastCounters(simOutput());
    }
    void stopClient() { client_->stop(); }
    int simPid() const { return sim_->pid(); }
    const testsupport::TempDir &dir() const { return dir_; }

private:
    // A reference, so the Topology has to outlive the Tunnel; in the tests it is the fixture's
    // net_, which does.
    const Topology &net_;
    testsupport::TempDir dir_;
    std::unique_ptr<ChildProcess> sim_;
    std::unique_ptr<ChildProcess> client_;
};

// The parameter is (encryption algorithm, authentication algorithm) as given to the simulator's
// --gw-encalg and --gw-authalg.
class TunnelDatapath : public ::testing::TestWithParam<std::pair<const char *, const char *>> {
protected:
    // Missing tools, a TUN device that cannot be opened, or namespaces that cannot be made skip
    // the test instead of failing it.
    void SetUp() override {
        if (!testsupport::haveProgram("ping") || !testsupport::haveProgram("curl"))
            GTEST_SKIP() << "ping and curl are needed (scripts/bootstrap installs them)";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun cannot be opened here";
        net_ = std::make_unique<Topology>();
        if (!net_->error().empty()) GTEST_SKIP() << net_->error();
    }
    std::unique_ptr<Topology> net_;
};

// A file served over HTTP from the server namespace, and the UDP echo there.
class Servers {
public:
    explicit Servers(const Topology &net) {
        std::string out;
        // 3,000,000 random bytes: cmp then catches any lost or altered byte. At MTU 1422 a TCP
        // segment carries at most 1422 - 40 = 1382 bytes, so the file needs about 2171 data
        // packets, which is why more than 2000 received packets are expected.
        runCommand("head -c 3000000 /dev/urandom > '" + dir_.file("file") + "'", &out);
        // The HTTP server listens on the server address at port 8080 and serves dir_, so the
        // random file is at /file.
        http_ = std::make_unique<ChildProcess>(net.in("s", {"/usr/bin/python3", "-m", "http.server", "--bind",
                                                            kServer, "--directory", dir_.path(), "8080"}),
                                               dir_.file("http.log"));
        echo_ = std::make_unique<ChildProcess>(
            net.in("s", {"/usr/bin/python3", "-c",
                         "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "s.bind(('10.50.0.2', 7007))\nwhile True:\n    d, a = s.recvfrom(65535)\n"
                         "    s.sendto(d, a)\n"}),
            dir_.file("echo.log"));
    }
    std::string file() const { return dir_.file("file"); }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<ChildProcess> http_, echo_;
};

// For each size, the script sends a slice of a 1536-byte pattern (a 0 to 255 ramp repeated six
// times). It tries up to three times with a 2-second timeout and exits non-zero if no matching
// echo arrives.
const char kUdpExchange[] =
    "/usr/bin/python3 -c \"import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.settimeout(2)\nfor n in (1, 700, 1400):\n    m = bytes(range(256)) * 6\n    m = m[:n]\n"
    "    for attempt in range(3):\n        s.sendto(m, ('ADDRESS', 7007))\n        try:\n"
    "            assert s.recvfrom(2000)[0] == m\n            break\n        except socket.timeout:\n"
    "            pass\n    else:\n        raise SystemExit('no echo for %d bytes' % n)\nprint('udp ok')\"";

// Datagrams of 1, 700 and 1400 bytes to port 7007 of ADDRESS, each echoed back.
std::string udpExchange(const std::string &address) {
    std::string script = kUdpExchange;
    // Replaces the single "ADDRESS" placeholder, which is 7 characters long, with the given
    // address.
    return script.replace(script.find("ADDRESS"), 7, address);
}

TEST_P(TunnelDatapath, CarriesPingTcpAndUdpAndBothEndsCountTheSame) {
    const auto [encalg, authalg] = GetParam();
    Servers servers(*net_);
    Tunnel tunnel(*net_, encalg, authalg);
    std::string why, out;
    ASSERT_TRUE(tunnel.connect(&why)) << why;

    EXPECT_EQ(net_->run("c", "ping -c 3 -i 0.2 -W 2 " + std::string(kServer), &out), 0) << out;
    // The MTU leaves room for the whole overhead on a 1500-byte path; a larger
    // packet that may not be fragmented is refused by the kernel through it.
    const int mtu = std::string(encalg).find("GCM") != std::string::npos ? 1438 : 1422;
    EXPECT_EQ(net_->run("c", "ip link show stun0", &out), 0);
    EXPECT_NE(out.find("mtu " + std::to_string(mtu) + " "), std::string::npos) << out;
    const std::string dfPing = "ping -c 1 -W 2 -M do -s ";
    // 28 bytes are the IPv4 and ICMP headers, so a payload of mtu - 28 (1394 at 1422) fills the
    // MTU exactly. One more byte exceeds it, and with -M do ping fails and reports the MTU.
    EXPECT_EQ(net_->run("c", dfPing + std::to_string(mtu - 28) + " " + kServer, &out), 0) << out;
    EXPECT_NE(net_->run("c", dfPing + std::to_string(mtu - 27) + " " + kServer, &out), 0) << out;
    EXPECT_NE(out.find("mtu=" + std::to_string(mtu)), std::string::npos) << out;
    // This waits for the client to report traffic before the large transfer.
    EXPECT_TRUE(waitFor([&] {
        return tunnel.clientOutput().find("Traffic flows through the tunnel.") != std::string::npos;
    })) << tunnel.clientOutput();
    const std::string fetched = tunnel.dir().file("fetched");
    EXPECT_EQ(net_->run("c",
                        "curl -sS --retry 3 --retry-connrefused -o '" + fetched + "' http://" +
                            std::string(kServer) + ":8080/file",
                        &out),
              0)
        << out;
    EXPECT_EQ(runCommand("cmp '" + fetched + "' '" + servers.file() + "'", &out), 0) << out;
    EXPECT_EQ(net_->run("c", udpExchange(kServer), &out), 0) << out;

    Counters client, gateway;
    tunnel.counters(&client, &gateway);
    // This makes sure the file really took the tunnel and not some other path.
    EXPECT_GT(client.received, 2000) << "the file came through the tunnel";
    // Equal counts in both directions mean that, after the settling pause, no packet was lost or
    // dropped either way.
    EXPECT_EQ(client.sent, gateway.received) << tunnel.clientOutput() << tunnel.simOutput();
    EXPECT_EQ(gateway.sent, client.received) << tunnel.clientOutput() << tunnel.simOutput();
    EXPECT_TRUE(client.dropped.empty()) << tunnel.clientOutput();
}

TEST_P(TunnelDatapath, AFloodPingAcrossRekeysLosesNothing) {
    const auto [encalg, authalg] = GetParam();
    // Keys for 6 seconds: the client renews them every 3.
    Tunnel tunnel(*net_, encalg, authalg, {"--gw-key-lifetime", "6"});
    std::string why, out;
    ASSERT_TRUE(tunnel.connect(&why)) << why;
    // -q prints only the summary line, which holds the packet loss percentage checked below.
    EXPECT_EQ(net_->run("c", "ping -q -f -i 0.002 -c 4000 -W 2 " + std::string(kServer), &out), 0) << out;
    EXPECT_NE(out.find(" 0% packet loss"), std::string::npos)
        << out << tunnel.clientOutput() << tunnel.simOutput();
    const std::string client = tunnel.clientOutput();
    EXPECT_NE(client.find("Renewing the tunnel's keys"), std::string::npos) << client;
    EXPECT_EQ(client.find("renewing the keys failed"), std::string::npos) << client;
}

// One algorithm pair is enough for what does not depend on it.
class TunnelDatapathOnce : public TunnelDatapath {};

TEST_F(TunnelDatapathOnce, TheEchoResponderAnswersForTheRangePolicyWithoutATunDevice) {
    Tunnel tunnel(*net_, "AES-GCM-128", "SHA1", {"--echo-responder"});
    std::string why, out;
    ASSERT_TRUE(tunnel.connect(&why)) << why;
    EXPECT_EQ(net_->run("c", "ping -c 3 -i 0.2 -W 2 10.50.0.77", &out), 0) << out;
    EXPECT_EQ(net_->run("c", udpExchange("10.50.0.200"), &out), 0) << out;
    EXPECT_NE(net_->run("c", "ping -c 1 -W 1 10.60.0.1", &out), 0) << "not routed into the tunnel: " << out;
}

TEST_F(TunnelDatapathOnce, JunkReplaysBadIcvsAndUnknownSpisAreDroppedAndCountedWhileATransferGoesOn) {
    if (runCommand("/usr/bin/python3 -c 'import scapy.layers.ipsec'") != 0)
        GTEST_SKIP() << "python3-scapy is not installed (scripts/bootstrap installs it)";
    Servers servers(*net_);
    Tunnel tunnel(*net_, "AES-256", "SHA1");
    std::string why, out;
    ASSERT_TRUE(tunnel.connect(&why)) << why;
    ASSERT_EQ(net_->run("c", "ss -Huanp", &out), 0);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(out, port, std::regex(R"(0\.0\.0\.0:(\d+)\s[^\n]*sentrel-tunnel)"))) << out;

    const std::string fetched = tunnel.dir().file("fetched");
    // The file comes slowly enough that the attack happens while it does.
    ChildProcess transfer(net_->in("c", {"curl", "-sS", "--limit-rate", "300k", "-o", fetched,
                                         "http://" + std::string(kServer) + ":8080/file"}),
                          tunnel.dir().file("curl.log"));
    const std::string attacker = SENTREL_SOURCE_DIR "/tests/tools/fixtures/esp-attacker";
    // The fixture script runs in the gateway namespace with the gateway and client addresses, the
    // client's UDP port and the count 20. The expected drop counts below are 20, 20, 40, 20 and 1.
    ASSERT_EQ(
        net_->run("g", attacker + " " + net_->ns("g") + " 192.168.77.1 192.168.77.2 " + port[1].str() + " 20",
                  &out),
        0)
        << out;
    // The transfer has to finish intact despite the injected packets.
    EXPECT_EQ(transfer.wait(std::chrono::seconds(60)), 0) << transfer.output();
    EXPECT_EQ(runCommand("cmp '" + fetched + "' '" + servers.file() + "'", &out), 0) << out;

    Counters client, gateway;
    tunnel.counters(&client, &gateway);
    EXPECT_EQ(client.dropped["replay"], 20) << tunnel.clientOutput();
    EXPECT_EQ(client.dropped["bad ICV"], 20) << tunnel.clientOutput();
    EXPECT_EQ(client.dropped["unknown SPI"], 40) << tunnel.clientOutput();
    EXPECT_EQ(client.dropped["runt"], 20) << tunnel.clientOutput();
    EXPECT_EQ(client.dropped["not ESP"], 1) << tunnel.clientOutput();
    // Injected packets count as drops, not as receptions, so what the client received still equals
    // what the gateway sent.
    EXPECT_EQ(gateway.sent, client.received) << "every genuine packet got through";
}

TEST_F(TunnelDatapathOnce, AHelperKilledWithSigkillLeavesNoTunDevice) {
    Tunnel tunnel(*net_, "AES-GCM-256", "SHA1");
    std::string why, out;
    ASSERT_TRUE(tunnel.connect(&why)) << why;
    ASSERT_EQ(net_->run("c", "ip link show stun0", &out), 0) << out;
    const int helper = tunnel.helperPid();
    ASSERT_GT(helper, 0);
    // SIGKILL cannot be caught, so the device's removal here cannot depend on a signal handler in
    // the helper.
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return net_->run("c", "ip link show stun0", &out) != 0; })) << out;
    EXPECT_TRUE(waitFor([&] {
        return tunnel.clientOutput().find("the tunnel helper ended") != std::string::npos;
    })) << tunnel.clientOutput();
}

TEST_F(TunnelDatapathOnce, TheUserIsWarnedWhenTheGatewayStaysSilentForAMinuteWhilePacketsAreSent) {
    Tunnel tunnel(*net_, "AES-GCM-128", "SHA1");
    std::string why, out;
    ASSERT_TRUE(tunnel.connect(&why)) << why;
    ASSERT_EQ(net_->run("c", "ping -c 1 -W 2 " + std::string(kServer), &out), 0) << out;
    const char kWarning[] =
        "Warning: nothing has come back from the gateway for 60 s while packets were sent.";
    // The gateway stops answering while the client keeps sending.
    ASSERT_EQ(kill(tunnel.simPid(), SIGSTOP), 0);
    // 64 pings one second apart keep packets going out for about 64 seconds, past the 60-second
    // threshold; the exit status is ignored because every ping is lost.
    net_->run("c", "ping -q -c 64 -i 1 -W 1 " + std::string(kServer), &out);
    EXPECT_TRUE(waitFor([&] { return tunnel.clientOutput().find(kWarning) != std::string::npos; }, 10))
        << tunnel.clientOutput();
    // After SIGCONT, a fresh ping must succeed, and the client has to report that the gateway
    // answers again.
    kill(tunnel.simPid(), SIGCONT);
    EXPECT_EQ(net_->run("c", "ping -c 1 -W 2 " + std::string(kServer), &out), 0) << out;
    EXPECT_TRUE(waitFor([&] {
        return tunnel.clientOutput().find("The gateway answers again.") != std::string::npos;
    })) << tunnel.clientOutput();
}

// A configuration as the wrapper frames it.
std::string framed(const std::string &text) {
    // "0x", 8 hex digits and a newline take 11 characters, plus the terminating NUL makes 12; a
    // 300-byte text gets the header "0x0000012c\n".
    char header[12];
    snprintf(header, sizeof header, "0x%08x\n", unsigned(text.size()));
    return header + text;
}

std::string keysText(const std::string &crypt, const std::string &auth, size_t encBytes, size_t authBytes,
                     int udpPort = 4500) {
    // Keys are written in hex, two characters per byte: 32 encryption bytes become 64 'b's, and 20
    // authentication bytes become 40 'a's. udpPort defaults to 4500; 0 is used for the
    // no-encapsulation test.
    return "lifetime=0x7f000000\npeer=0xc0a84d01\nlocal-addr=0xc0a84d02\nudpport=" + std::to_string(udpPort) +
           "\nauth-alg=" + auth + "\ncrypt-alg=" + crypt +
           "\nenc-spi=0x00001001\nenc-authkey=" + std::string(2 * authBytes, 'a') +
           "\nenc-enckey=" + std::string(2 * encBytes, 'b') +
           "\ndec-spi=0x00001002\ndec-authkey=" + std::string(2 * authBytes, 'c') +
           "\ndec-enckey=" + std::string(2 * encBytes, 'd') +
           "\nnet-conf=true\nom-addr=10.200.0.9\nom-addr-mask=255.255.255.0\ndns-search=\n"
           "dns-primary=0.0.0.0\ndns-secondary=0.0.0.0\ndns-optional=0.0.0.0\nroutes=-net 10.50.0.0 netmask "
           "255.255.255.0\n";
}

TEST(TunnelDatapathKeys, AlgorithmsAndKeyLengthsTheDatapathCannotUseAreRefusedBeforeAnythingIsApplied) {
    const struct {
        std::string text;
        const char *message;
    } cases[] = {
        {keysText("3DES", "SHA1", 24, 20), "crypt-alg '3DES' is not supported"},
        {keysText("AES-256", "MD5", 32, 16), "auth-alg 'MD5' is not supported with AES-256"},
        {keysText("AES-256", "SHA1", 16, 20),
         "enc-spi keys: an encryption key of 16 bytes does not fit AES-256/SHA1"},
        {keysText("AES-GCM-128", "SHA1", 16, 20),
         "an encryption key of 16 bytes does not fit AES-GCM-128 (it takes 20)"},
        {keysText("AES-128", "SHA256", 16, 20),
         "an authentication key of 20 bytes does not fit AES-128/SHA256"},
    };
    // Each case has to make the helper exit with status 1, print its specific message, and never
    // reach creating the TUN device.
    for (const auto &c : cases) {
        testsupport::TempDir dir;
        testsupport::writeFile(dir.file("input"), framed(c.text));
        std::string out;
        // --dry-run: even a configuration that passed would change nothing here.
        EXPECT_EQ(runCommand("'" + kHelper + "' --dry-run < '" + dir.file("input") + "'", &out), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("create TUN device"), std::string::npos) << out;
    }
}

TEST_F(TunnelDatapathOnce, WithoutUdpEncapsulationTheHelperSaysOnceThatItCarriesNoTraffic) {
    testsupport::TempDir dir;
    // Two framed configurations are sent in a row, to check that the note is not repeated for the
    // second one.
    testsupport::writeFile(dir.file("input"), framed(keysText("AES-256", "SHA1", 32, 20, 0)) +
                                                  framed(keysText("AES-256", "SHA1", 32, 20, 0)));
    std::string out;
    // sh -c is needed so that the input redirection happens inside the client namespace.
    EXPECT_EQ(
        net_->run("c", "sh -c \"'" + kHelper + "' --ifname stun0 < '" + dir.file("input") + "'\"", &out), 0)
        << out;
    const std::string note = "this tunnel carries no traffic";
    ASSERT_NE(out.find(note), std::string::npos) << out;
    // The second search starts just after the first occurrence, so finding the note again means it
    // was printed twice.
    EXPECT_EQ(out.find(note, out.find(note) + 1), std::string::npos) << "said twice: " << out;
    EXPECT_NE(out.find("stun0 removed"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Pairs, TunnelDatapath,
                         ::testing::Values(std::pair{"AES-128", "SHA1"}, std::pair{"AES-256", "SHA256"},
                                           std::pair{"AES-GCM-128", "SHA1"},
                                           std::pair{"AES-GCM-256", "SHA1"}),
                         [](const auto &info) {
                             // Each pair becomes a test name, with hyphens turned into underscores
                             // because gtest names may hold only letters, digits and underscores;
                             // "AES-GCM-128" with "SHA1" becomes "AES_GCM_128_SHA1".
                             std::string name = std::string(info.param.first) + "_" + info.param.second;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

} // namespace

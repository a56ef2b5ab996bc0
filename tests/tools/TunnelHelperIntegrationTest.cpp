// sentrel-tunnel-helper as a program: driven by the wrapper with what the
// simulator's gateway handed out, in a network namespace of its own where it
// may create a TUN device; malformed input refused before anything is applied;
// the plan printed without the capability and on a dry run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TunnelHarness.h"

using simtest::GatewaySetup;
using simtest::RunningSim;

namespace {

const std::string kHelper = SENTREL_BINARY_DIR "/tools/tunnel/helper/sentrel-tunnel-helper";
const char kDevice[] = "stun0";

#define NEEDS_TUN()                                                                                          \
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun cannot be opened here"

std::string ip(const std::string &args) {
    std::string out;
    testsupport::runCommand("ip " + args, &out);
    return out;
}

// The destinations the helper routed through the device.
std::vector<std::string> routes() {
    std::vector<std::string> out;
    std::istringstream lines(ip("-4 route show dev " + std::string(kDevice) + " proto static"));
    for (std::string line; std::getline(lines, line);)
        out.push_back(line.substr(0, line.find(' ')));
    return out;
}

std::vector<std::string> links() {
    std::vector<std::string> out;
    std::istringstream lines(ip("-o link show"));
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find(": ") + 2;
        out.push_back(line.substr(start, line.find(':', start) - start));
    }
    return out;
}

// The helper's standard error: a pipe put on this process's descriptor 2 only
// while the wrapper starts it, so that the helper holds the only writing end.
class HelperErrors {
public:
    HelperErrors() {
        if (pipe2(ends_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    }
    ~HelperErrors() { close(ends_[0]); }
    template <typename Start> auto whileStarting(Start start) {
        fflush(stderr);
        const int saved = dup(2);
        dup2(ends_[1], 2);
        close(ends_[1]);
        auto result = start();
        dup2(saved, 2);
        close(saved);
        return result;
    }
    // Every line up to and including the first that holds text ("" at the end of input).
    std::string until(const std::string &text) {
        std::string seen;
        for (;;) {
            const size_t newline = pending_.find('\n');
            if (newline != std::string::npos) {
                const std::string line = pending_.substr(0, newline + 1);
                pending_.erase(0, newline + 1);
                seen += line;
                if (line.find(text) != std::string::npos) return seen;
                continue;
            }
            char buf[512];
            const ssize_t n = read(ends_[0], buf, sizeof buf);
            if (n <= 0) return seen + pending_;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int ends_[2] = {-1, -1};
    std::string pending_;
};

std::string framed(const std::string &text) {
    char header[12];
    snprintf(header, sizeof header, "0x%08x\n", static_cast<unsigned>(text.size()));
    return header + text;
}

const std::string kKeys = "lifetime=0x5f5e1000\npeer=0x7f000001\nlocal-addr=0x7f000001\nudpport=0\n"
                          "auth-alg=SHA1\ncrypt-alg=AES-256\nenc-spi=0x00000001\nenc-authkey=" +
                          std::string(40, 'a') + "\nenc-enckey=" + std::string(64, 'b') +
                          "\ndec-spi=0x00000002\ndec-authkey=" + std::string(40, 'c') +
                          "\ndec-enckey=" + std::string(64, 'd') + "\n";

std::string networkText(const std::string &routes, const std::string &address = "10.77.0.1") {
    return kKeys + "net-conf=true\nom-addr=" + address +
           "\nom-addr-mask=255.255.0.0\ndns-search=corp.example\ndns-primary=10.77.0.53\n"
           "dns-secondary=0.0.0.0\ndns-optional=0.0.0.0\nroutes=" +
           routes + "\n";
}

// The helper run on input (written to a file first); its exit code, output and errors in *output.
int runHelper(const std::string &input, const std::string &options, std::string *output) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("input"), input);
    return testsupport::runCommand("'" + kHelper + "' " + options + " < '" + dir.file("input") + "'", output);
}

TEST(TunnelHelper, BringsUpTheGatewaysNetworkFollowsAnUpdateAndRemovesItAll) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    ASSERT_EQ(testsupport::runCommand("ip link set lo up"), 0);
    GatewaySetup g;
    g.ranges("10.0.0.0 10.0.0.255\n172.16.0.0 172.16.255.255\n");
    g.options.gateway.officeNetwork = "10.77.0.0/16";
    g.options.gateway.dns = {"10.77.0.53"};
    g.options.gateway.domain = "corp.example";
    RunningSim sim(g.options);
    ccc_lib_init();
    simtest::LogCapture log; // the library's lines stay off standard error
    ccchl *h =
        ccchl_init(nullptr, "1.0", nullptr, "host", "127.0.0.1", "port", std::to_string(sim->port()).c_str(),
                   "fingerprint", sim->fingerprint().c_str(), "cn", sim->cn().c_str(), "auth", "p", "user",
                   "alice", "password", "correct horse", nullptr);
    ccchl_connect(h);
    ASSERT_EQ(ccchl_error(h), CCC_E_NONE) << ccchl_error_msg(h);
    ccc_session *s = h->session;

    HelperErrors errors;
    char *const argv[] = {const_cast<char *>(kHelper.c_str()), const_cast<char *>("--ifname"),
                          const_cast<char *>(kDevice), nullptr};
    ASSERT_EQ(errors.whileStarting([&] { return ccchl_tunnel(h, s, argv); }), 0) << ccchl_error_msg(h);
    const std::string started = errors.until("stun0 is up");
    EXPECT_NE(started.find("could not set DNS servers 10.77.0.53, search domains corp.example on stun0"),
              std::string::npos)
        << started;
    EXPECT_NE(ip("-o link show stun0").find(",UP"), std::string::npos);
    EXPECT_NE(ip("-4 -o addr show dev stun0").find("inet 10.77.0.1/16 "), std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "172.16.0.0/16"}));

    // The next cycle hands out another range: one route moves, the rest stays.
    g.ranges("10.0.0.0 10.0.0.255\n192.168.50.0 192.168.50.255\n");
    ccchl_connect(h);
    ASSERT_EQ(ccchl_error(h), CCC_E_NONE) << ccchl_error_msg(h);
    ASSERT_EQ(s->net_changed, 1);
    int pid = -1;
    ccchl_tunnel_proc_params(h, nullptr, &pid);
    ASSERT_EQ(ccchl_tunnel(h, s, argv), 0) << ccchl_error_msg(h);
    int samePid = -1;
    ccchl_tunnel_proc_params(h, nullptr, &samePid);
    EXPECT_EQ(samePid, pid);
    EXPECT_NE(errors.until("stun0 updated").find("stun0 updated"), std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "192.168.50.0/24"}));
    EXPECT_NE(ip("-4 -o addr show dev stun0").find("inet 10.77.0.1/16 "), std::string::npos);

    // A malformed update is refused whole; what is applied stays.
    const std::string bad = framed("colour=blue\n");
    ASSERT_EQ(write(h->helper_input, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    EXPECT_NE(errors.until("previous network stays").find("line 1: unknown name 'colour'"),
              std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "192.168.50.0/24"}));

    // The stop returns once the helper has taken everything down.
    ASSERT_EQ(ccchl_tunnel(h, s, nullptr), 0);
    EXPECT_NE(errors.until("stun0 removed").find("stun0 removed"), std::string::npos);
    EXPECT_EQ(links(), std::vector<std::string>{"lo"});
    EXPECT_EQ(ip("-4 route show").find("10.0.0.0"), std::string::npos);
    EXPECT_EQ(errors.until("never written"), "") << "the helper has ended";
    ccchl_destroy(h);
}

TEST(TunnelHelper, RefusesMalformedInputWithoutApplyingAnything) {
    IN_NETWORK_NAMESPACE();
    const std::string good = networkText("-net 10.0.0.0 netmask 255.255.255.0");
    const struct {
        std::string input;
        int rc;
        const char *message;
    } cases[] = {
        {framed(good + "colour=blue\n"), 1, "configuration refused: line 21: unknown name 'colour'"},
        {framed(networkText("-net 10.0.0.0 netmask 255.255.255.0:-host 10.1.2.300")), 1,
         "route '-host 10.1.2.300': bad host address"},
        {framed(networkText("", "10.77.0.1.5")), 1, "(om-addr): not an IPv4 address"},
        {framed(std::string(good).replace(good.find("udpport=0"), 9, "udpport=x")), 1,
         "(udpport): not a port number"},
        {"0x0000zz12\n" + good, 1, "malformed length header"},
        {framed(good).substr(0, 100), 1, "the input ended"},
        {framed(good) + "0x00010000\n", 1, "configuration length 65536 out of range"},
        {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.substr(0, 80));
        std::string output;
        EXPECT_EQ(runHelper(c.input, "--ifname stun0", &output), c.rc) << output;
        if (c.message) {
            EXPECT_NE(output.find(c.message), std::string::npos) << output;
        }
        EXPECT_EQ(links(), std::vector<std::string>{"lo"}) << "nothing stays behind";
    }
}

size_t occurrences(const std::string &path, const std::string &text) {
    const std::string contents = testsupport::readFile(path);
    size_t count = 0;
    for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1))
        ++count;
    return count;
}

// Polls every 100 ms until cond holds, for at most tenths tenths of a second.
template <typename Cond> bool pollFor(Cond cond, int tenths = 600) {
    for (int i = 0; i < tenths && !cond(); ++i)
        usleep(100 * 1000);
    return cond();
}

// A system bus of the test's own, watched by dbus-monitor: the helper's call to
// systemd-resolved, as the bus saw it. No resolved runs there, so the helper
// says it could not hand the servers over, and the tunnel still comes up.
TEST(TunnelHelper, HandsTheDnsServersToSystemdResolvedOnTheSystemBus) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    for (const char *program : {"dbus-daemon", "dbus-monitor", "dbus-send"})
        if (!testsupport::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    testsupport::TempDir dir;
    const std::string address = "unix:path=" + dir.file("bus");
    testsupport::writeFile(
        dir.file("bus.conf"),
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>" +
            address +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    testsupport::ChildProcess bus(
        {"dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--nofork", "--nopidfile"},
        dir.file("bus.log"));
    ASSERT_TRUE(pollFor([&] { return std::filesystem::exists(dir.file("bus")); })) << bus.output();
    testsupport::ChildProcess monitor({"dbus-monitor", "--address", address}, dir.file("monitor.log"));
    // A call the monitor must show before and after: everything between is in its log.
    const std::string marker = "dbus-send --address='" + address +
                               "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                               "org.freedesktop.DBus.GetId";
    auto marked = [&](size_t n) {
        return pollFor([&] {
            testsupport::runCommand(marker);
            return pollFor([&] { return occurrences(dir.file("monitor.log"), "member=GetId") >= n; }, 10);
        });
    };
    ASSERT_TRUE(marked(1)) << testsupport::readFile(dir.file("monitor.log"));

    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::string output;
    EXPECT_EQ(runHelper(framed(networkText("-host 10.1.2.3")), "--ifname stun0", &output), 0) << output;
    ASSERT_TRUE(marked(occurrences(dir.file("monitor.log"), "member=GetId") + 1));
    const std::string calls = testsupport::readFile(dir.file("monitor.log"));
    const size_t call = calls.find("path=/org/freedesktop/resolve1; "
                                   "interface=org.freedesktop.resolve1.Manager; member=SetLinkDNS");
    ASSERT_NE(call, std::string::npos) << calls;
    const std::string arguments = calls.substr(call, calls.find("error time", call) - call);
    EXPECT_NE(arguments.find("int32 2\n"), std::string::npos) << "the device's index; lo is 1\n" << arguments;
    EXPECT_NE(arguments.find("int32 2\n         array of bytes [\n            0a 4d 00 35\n"),
              std::string::npos)
        << "AF_INET and 10.77.0.53\n"
        << arguments;
    EXPECT_NE(output.find("could not set DNS servers 10.77.0.53, search domains corp.example on stun0"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("org.freedesktop.resolve1"), std::string::npos) << output;
    EXPECT_NE(output.find("stun0 is up"), std::string::npos) << output;
}

TEST(TunnelHelper, WithoutTheCapabilityPrintsWhatItWouldApply) {
    if (!testsupport::haveProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    std::string output;
    const std::string command =
        "setpriv --bounding-set -net_admin --inh-caps -net_admin '" + kHelper + "' --ifname stun9";
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("input"), framed(networkText("-host 10.1.2.3")));
    EXPECT_EQ(testsupport::runCommand(command + " < '" + dir.file("input") + "'", &output), 2) << output;
    EXPECT_EQ(output,
              "sentrel-tunnel-helper: not permitted to configure the network (CAP_NET_ADMIN is needed); "
              "it would:\n"
              "create TUN device stun9, then:\n"
              "  bring the device up\n"
              "  add address 10.77.0.1/16\n"
              "  add route 10.1.2.3/32\n"
              "  set DNS servers 10.77.0.53, search domains corp.example\n");
    EXPECT_NE(testsupport::runCommand("ip link show stun9"), 0);
}

TEST(TunnelHelper, DryRunPrintsOnlyWhatEachUpdateChanges) {
    const std::string input = framed(networkText("-net 10.0.0.0 netmask 255.255.255.0:-host 10.1.2.3")) +
                              framed(networkText("-net 10.0.0.0 netmask 255.255.255.0:-host 10.1.2.4")) +
                              framed(kKeys + "net-conf=false\n") +
                              framed(networkText("-host 10.1.2.4", "10.77.0.9"));
    std::string output;
    EXPECT_EQ(runHelper(input, "--dry-run --ifname stun9 2>/dev/null", &output), 0);
    EXPECT_EQ(output, "create TUN device stun9, then:\n"
                      "  bring the device up\n"
                      "  add address 10.77.0.1/16\n"
                      "  add route 10.0.0.0/24\n"
                      "  add route 10.1.2.3/32\n"
                      "  set DNS servers 10.77.0.53, search domains corp.example\n"
                      "update:\n"
                      "  remove route 10.1.2.3/32\n"
                      "  add route 10.1.2.4/32\n"
                      "update (new keys, network unchanged):\n"
                      "  nothing\n"
                      "update:\n"
                      "  remove route 10.0.0.0/24\n"
                      "  remove address 10.77.0.1/16\n"
                      "  add address 10.77.0.9/16\n"
                      "at the end:\n"
                      "  drop the device's DNS servers and search domains\n"
                      "  remove route 10.1.2.4/32\n"
                      "  remove address 10.77.0.9/16\n"
                      "  remove TUN device\n");
}

} // namespace

// sentrel-tunnel-helper as a program: driven by the wrapper with what the
// simulator's gateway handed out, in a network namespace of its own where it
// may create a TUN device; malformed input refused before anything is applied;
// the plan printed without the capability and on a dry run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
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
// The name also appears literally as "stun0" in many expected messages and commands below, so
// changing it means changing those strings too.
const char kDevice[] = "stun0";

// The macro expands to an if statement whose GTEST_SKIP returns from the enclosing function, so it
// only skips a test when used directly in a TEST body.
#define NEEDS_TUN()                                                                                          \
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun cannot be opened here"

// The exit status of ip is ignored; a failing command yields whatever output runCommand collected,
// often an empty string.
std::string ip(const std::string &args) {
    std::string out;
    testsupport::runCommand("ip " + args, &out);
    return out;
}

// The destinations the helper routed through the device.
std::vector<std::string> routes() {
    std::vector<std::string> out;
    std::string shown;
    // Only routes with protocol static are listed, which leaves out routes the kernel adds for the
    // device itself. The braces and 2>/dev/null silence the error ip prints when stun0 does not
    // exist, so after teardown the result is an empty vector.
    testsupport::runCommand("{ ip -4 route show dev " + std::string(kDevice) + " proto static 2>/dev/null; }",
                            &shown);
    std::istringstream lines(shown);
    for (std::string line; std::getline(lines, line);)
        out.push_back(line.substr(0, line.find(' ')));
    return out;
}

std::vector<std::string> links() {
    std::vector<std::string> out;
    std::istringstream lines(ip("-o link show"));
    for (std::string line; std::getline(lines, line);) {
        // With -o each link is one line of the form "1: lo: <flags> ...", so the name lies between
        // the first ": " and the next ':'.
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
        // O_CLOEXEC keeps both ends out of programs this process execs; the inheritable copy is
        // made only by dup2 onto descriptor 2 in whileStarting.
        if (pipe2(ends_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    }
    ~HelperErrors() { close(ends_[0]); }
    template <typename Start> auto whileStarting(Start start) {
        // Flushed first so text stderr still holds goes to the real standard error and not into
        // the pipe.
        fflush(stderr);
        const int saved = dup(2);
        dup2(ends_[1], 2);
        // After this close, descriptor 2 is the writing end's only holder here, and once it is
        // restored only the started helper holds one, so read in until sees end of input when the
        // helper exits. The write end is gone afterwards, so each object can start only once.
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
            // read blocks: until waits for as long as the helper lives without printing text, so
            // callers wait only for lines the helper will print or for its end.
            const ssize_t n = read(ends_[0], buf, sizeof buf);
            // At end of input the collected lines come back with any unterminated rest; once the
            // helper has ended and everything is consumed the result is "".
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
    // The header is "0x", eight hex digits and a newline, 11 characters plus the terminating NUL,
    // which fills the 12-byte buffer; a 20-byte text gives "0x00000014\n".
    snprintf(header, sizeof header, "0x%08x\n", static_cast<unsigned>(text.size()));
    return header + text;
}

// Twelve lines of key material; the authentication and encryption keys are filler of 40 and 64
// characters.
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
    // options is pasted into the shell command unquoted, so a caller can add redirections such as
    // 2>/dev/null.
    return testsupport::runCommand("'" + kHelper + "' " + options + " < '" + dir.file("input") + "'", output);
}

// A helper that runs while the test looks at the system: configurations go to
// its input, its status lines come back from its output, its notes and errors
// land in a file.
class RunningHelper {
public:
    explicit RunningHelper(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
        // In the child the pipe ends become standard input and output; dup2 clears O_CLOEXEC on
        // the copies, so only descriptors 0, 1 and 2 survive execv while the pipe originals close.
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // errors_ is ready here because members are initialized before the constructor body
            // runs; its name comes from dir_, which must stay declared before it.
            const int err = open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            std::vector<char *> argv{const_cast<char *>(kHelper.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // If execv fails the child ends with 127, its output pipe closes and send and status
            // return "".
            _exit(127);
        }
        // The parent drops the child's ends so the helper sees end of input when input_ closes and
        // fgets sees end of file when the helper exits.
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = fdopen(out[0], "r");
    }
    ~RunningHelper() {
        // A helper still running at scope exit is stopped here, so a failed assertion still leads
        // to teardown; after an explicit stop pid_ is -1 and this is skipped.
        if (pid_ > 0) stop();
        if (output_) fclose(output_);
    }
    // Sends one configuration and returns the status line it gives ("" when the helper ended).
    std::string send(const std::string &text) {
        const std::string all = framed(text);
        // A short or failed write returns "" as if the helper had ended.
        if (write(input_, all.data(), all.size()) != static_cast<ssize_t>(all.size())) return "";
        return status();
    }
    std::string status() {
        char line[4096];
        // Every line before the first "status=" line is skipped; the status line is returned
        // without its newline, and end of file gives "".
        while (fgets(line, sizeof line, output_))
            if (std::string(line).rfind("status=", 0) == 0) return std::string(line, strcspn(line, "\n"));
        return "";
    }
    // Closes the input and returns the exit code once the helper has removed everything.
    int stop() {
        // Closing the input is the helper's cue to remove its device, routes and addresses;
        // waitpid then blocks until it has exited.
        if (input_ >= 0) close(input_);
        input_ = -1;
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        // A helper killed by a signal gives -1, as after the SIGKILL in
        // RefusesADeviceThatExistsAndLeavesNoneBehind.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string errors() const { return testsupport::readFile(errors_); }
    pid_t pid() const { return pid_; }

private:
    testsupport::TempDir dir_;
    std::string errors_ = dir_.file("errors");
    pid_t pid_ = -1;
    int input_ = -1;
    FILE *output_ = nullptr;
};

std::string routeGet(const std::string &address) {
    // Shows the device the kernel would pick for a packet to address, which the tests search for
    // "dev stun0" or "dev lan0".
    return ip("-4 route get " + address);
}

// A LAN of the desktop's own: a veth pair up with an address.
void addLan(const std::string &addressWithPrefix) {
    // Both ends are brought up and lan0 gets the address, so the kernel adds the LAN's own route
    // through lan0 that the tunnel must leave alone.
    ASSERT_EQ(testsupport::runCommand("ip link add lan0 type veth peer name lan1 && ip link set lan0 up && "
                                      "ip link set lan1 up && ip addr add " +
                                      addressWithPrefix + " dev lan0"),
              0);
}

// A wrapper that logs in to the simulator's gateway side as alice.
ccchl *wrapperFor(RunningSim &sim) {
    // Settings are passed as name and value pairs ended by nullptr, with the port, fingerprint and
    // cn taken from the running simulator.
    return ccchl_init(nullptr, "1.0", nullptr, "host", "127.0.0.1", "port",
                      std::to_string(sim->port()).c_str(), "fingerprint", sim->fingerprint().c_str(), "cn",
                      sim->cn().c_str(), "auth", "p", "user", "alice", "password", "correct horse", nullptr);
}

TEST(TunnelHelper, BringsUpTheGatewaysNetworkFollowsAnUpdateAndRemovesItAll) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    // A fresh namespace starts with lo down, and the wrapper reaches the simulator at 127.0.0.1.
    ASSERT_EQ(testsupport::runCommand("ip link set lo up"), 0);
    GatewaySetup g;
    g.ranges("10.0.0.0 10.0.0.255\n172.16.0.0 172.16.255.255\n");
    g.options.gateway.officeNetwork = "10.77.0.0/16";
    g.options.gateway.dns = {"10.77.0.53"};
    g.options.gateway.domain = "corp.example";
    g.options.gateway.newAddressOnRekey = true;
    RunningSim sim(g.options);
    ccc_lib_init();
    simtest::LogCapture log; // the library's lines stay off standard error
    ccchl *h = wrapperFor(sim);
    ccchl_connect(h);
    ASSERT_EQ(ccchl_error(h), CCC_E_NONE) << ccchl_error_msg(h);
    ccc_session *s = h->session;

    HelperErrors errors;
    char *const argv[] = {const_cast<char *>(kHelper.c_str()), const_cast<char *>("--ifname"),
                          const_cast<char *>(kDevice), nullptr};
    // Only the start is wrapped, so only the helper ccchl_tunnel spawns inherits the pipe as its
    // standard error.
    ASSERT_EQ(errors.whileStarting([&] { return ccchl_tunnel(h, s, argv); }), 0) << ccchl_error_msg(h);
    const std::string started = errors.until("stun0 is up");
    EXPECT_NE(started.find("could not set DNS servers 10.77.0.53, search domains corp.example on stun0"),
              std::string::npos)
        << started;
    EXPECT_NE(ip("-o link show stun0").find(",UP"), std::string::npos);
    EXPECT_NE(ip("-4 -o addr show dev stun0").find("inet 10.77.0.1/32 "), std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "172.16.0.0/16"}));

    // The next cycle hands out another range and another office-mode address:
    // one route moves, the rest stays, and the address moves without the kernel
    // dropping the routes through a device that lost its last address.
    g.ranges("10.0.0.0 10.0.0.255\n192.168.50.0 192.168.50.255\n");
    ccchl_connect(h);
    ASSERT_EQ(ccchl_error(h), CCC_E_NONE) << ccchl_error_msg(h);
    // The reconnect changed the network part of the session, so the running helper must receive an
    // update.
    ASSERT_EQ(s->net_changed, 1);
    int pid = -1;
    ccchl_tunnel_proc_params(h, nullptr, &pid);
    ASSERT_EQ(ccchl_tunnel(h, s, argv), 0) << ccchl_error_msg(h);
    int samePid = -1;
    ccchl_tunnel_proc_params(h, nullptr, &samePid);
    // The same pid shows that the update went to the running helper and no new one was started.
    EXPECT_EQ(samePid, pid);
    EXPECT_NE(errors.until("stun0 updated").find("stun0 updated"), std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "192.168.50.0/24"}));
    EXPECT_EQ(ip("-4 -o addr show dev stun0").find("10.77.0.1/"), std::string::npos);
    EXPECT_NE(ip("-4 -o addr show dev stun0").find("inet 10.77.0.2/32 "), std::string::npos);

    // What the kernel lost between two updates is put back by the next one.
    ASSERT_EQ(testsupport::runCommand("ip addr del 10.77.0.2/32 dev stun0"), 0);
    // With its only address gone the kernel removes every route through stun0, so the next update
    // must notice and restore the route.
    EXPECT_EQ(routes(), std::vector<std::string>{}) << "the kernel drops them with the last address";
    ccchl_connect(h);
    ASSERT_EQ(ccchl_error(h), 0) << ccchl_error_msg(h);
    ASSERT_EQ(ccchl_tunnel(h, s, argv), 0) << ccchl_error_msg(h);
    const std::string putBack = errors.until("stun0 updated");
    EXPECT_NE(putBack.find("no longer holds the route to 192.168.50.0/24 through stun0; adding it again"),
              std::string::npos)
        << putBack;
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "192.168.50.0/24"}));
    EXPECT_NE(ip("-4 -o addr show dev stun0").find("inet 10.77.0.3/32 "), std::string::npos);

    // A malformed update is refused whole; what is applied stays.
    const std::string bad = framed("colour=blue\n");
    // The frame is written straight to the helper's input without going through the wrapper; the
    // helper checks the whole configuration before applying any of it.
    ASSERT_EQ(write(h->helper_input, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    EXPECT_NE(errors.until("previous network stays").find("line 1: unknown name 'colour'"),
              std::string::npos);
    EXPECT_EQ(routes(), (std::vector<std::string>{"10.0.0.0/24", "192.168.50.0/24"}));

    // The stop returns once the helper has taken everything down.
    ASSERT_EQ(ccchl_tunnel(h, s, nullptr), 0);
    EXPECT_NE(errors.until("stun0 removed").find("stun0 removed"), std::string::npos);
    EXPECT_EQ(links(), std::vector<std::string>{"lo"});
    EXPECT_EQ(ip("-4 route show").find("10.0.0.0"), std::string::npos);
    // "" comes back only at end of input with nothing pending, so the helper has exited and
    // printed nothing after its removal line.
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
        {framed(std::string(good).replace(good.find("peer=0x7f000001"), 15, "peer=0x0a4d0001")), 1,
         "status=refused configuration refused: the office-mode address 10.77.0.1 is the gateway's own "
         "address"},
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
        // Checked after every case: no device may outlive a refused or failed run.
        EXPECT_EQ(links(), std::vector<std::string>{"lo"}) << "nothing stays behind";
    }
}

size_t occurrences(const std::string &path, const std::string &text) {
    const std::string contents = testsupport::readFile(path);
    size_t count = 0;
    // The search restarts one character past each match, so overlapping occurrences count too.
    for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1))
        ++count;
    return count;
}

// Polls every 100 ms until cond holds, for at most tenths tenths of a second.
template <typename Cond> bool pollFor(Cond cond, int tenths = 600) {
    // cond is tried up to tenths times with 100 ms sleeps in between and once more at the end, so
    // the default of 600 waits at most about 60 seconds.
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
    // A system-type bus on a socket in the temporary directory, with EXTERNAL authentication and a
    // default policy allowing every send, owning any name and eavesdropping; eavesdropping is what
    // lets dbus-monitor see calls addressed to others.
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
    // The monitor is started only once dbus-daemon has created its socket.
    ASSERT_TRUE(pollFor([&] { return std::filesystem::exists(dir.file("bus")); })) << bus.output();
    testsupport::ChildProcess monitor({"dbus-monitor", "--address", address}, dir.file("monitor.log"));
    // A call the monitor must show before and after: everything between is in its log.
    const std::string marker = "dbus-send --address='" + address +
                               "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                               "org.freedesktop.DBus.GetId";
    // marked(n) sends a GetId call on each try and waits up to one second for the n-th one in the
    // monitor's log, retrying for up to about 60 seconds.
    auto marked = [&](size_t n) {
        return pollFor([&] {
            testsupport::runCommand(marker);
            return pollFor([&] { return occurrences(dir.file("monitor.log"), "member=GetId") >= n; }, 10);
        });
    };
    // The first GetId seen proves the monitor is listening before the helper runs.
    ASSERT_TRUE(marked(1)) << testsupport::readFile(dir.file("monitor.log"));

    // The helper inherits this variable, so its system bus calls go to the private bus instead of
    // the machine's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::string output;
    EXPECT_EQ(runHelper(framed(networkText("-host 10.1.2.3")), "--ifname stun0", &output), 0) << output;
    // One GetId more than the log holds now: once it shows, the helper's calls made before it are
    // in the log as well.
    ASSERT_TRUE(marked(occurrences(dir.file("monitor.log"), "member=GetId") + 1));
    const std::string calls = testsupport::readFile(dir.file("monitor.log"));
    const size_t call = calls.find("path=/org/freedesktop/resolve1; "
                                   "interface=org.freedesktop.resolve1.Manager; member=SetLinkDNS");
    ASSERT_NE(call, std::string::npos) << calls;
    // The arguments run up to the error reply that follows, since no process owns the resolve1
    // name on this bus.
    const std::string arguments = calls.substr(call, calls.find("error time", call) - call);
    // In a fresh namespace lo has index 1, so the first device the helper creates has index 2.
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
    // setpriv removes CAP_NET_ADMIN from the bounding and inheritable sets, so the helper cannot
    // have it. No namespace is used, so the name stun9 is chosen to differ from the other tests'
    // device.
    const std::string command =
        "setpriv --bounding-set -net_admin --inh-caps -net_admin '" + kHelper + "' --ifname stun9";
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("input"), framed(networkText("-host 10.1.2.3")));
    // Exit code 2 means the helper printed the plan instead of applying it.
    EXPECT_EQ(testsupport::runCommand(command + " < '" + dir.file("input") + "'", &output), 2) << output;
    EXPECT_EQ(output,
              "sentrel-tunnel-helper: not permitted to configure the network (CAP_NET_ADMIN is needed); "
              "it would:\n"
              "create TUN device stun9, then:\n"
              "  bring the device up\n"
              "  add address 10.77.0.1/32\n"
              "  add route 10.1.2.3/32\n"
              "  set DNS servers 10.77.0.53, search domains corp.example\n"
              "status=failed not permitted to configure the network (CAP_NET_ADMIN is needed)\n");
    // A nonzero status from ip means no device stun9 was created.
    EXPECT_NE(testsupport::runCommand("ip link show stun9"), 0);
}

TEST(TunnelHelper, DryRunPrintsOnlyWhatEachUpdateChanges) {
    // Four frames: a full network, one that changes a single host route, one with net-conf=false
    // carrying keys only, and one with a new address and a shorter route list.
    const std::string input = framed(networkText("-net 10.0.0.0 netmask 255.255.255.0:-host 10.1.2.3")) +
                              framed(networkText("-net 10.0.0.0 netmask 255.255.255.0:-host 10.1.2.4")) +
                              framed(kKeys + "net-conf=false\n") +
                              framed(networkText("-host 10.1.2.4", "10.77.0.9"));
    std::string output;
    // Standard error goes to /dev/null so output holds only the plan and the status lines.
    EXPECT_EQ(runHelper(input, "--dry-run --ifname stun9 2>/dev/null", &output), 0);
    // In the last update the new address is added before the old one is removed, the order that
    // keeps the kernel from dropping routes as in the first test. After end of input the plan ends
    // with the teardown.
    EXPECT_EQ(output, "create TUN device stun9, then:\n"
                      "  bring the device up\n"
                      "  add address 10.77.0.1/32\n"
                      "  add route 10.0.0.0/24\n"
                      "  add route 10.1.2.3/32\n"
                      "  set DNS servers 10.77.0.53, search domains corp.example\n"
                      "status=planned\n"
                      "update:\n"
                      "  remove route 10.1.2.3/32\n"
                      "  add route 10.1.2.4/32\n"
                      "status=planned\n"
                      "update (new keys, network unchanged):\n"
                      "  nothing\n"
                      "status=planned\n"
                      "update:\n"
                      "  remove route 10.0.0.0/24\n"
                      "  add address 10.77.0.9/32\n"
                      "  remove address 10.77.0.1/32\n"
                      "status=planned\n"
                      "at the end:\n"
                      "  drop the device's DNS servers and search domains\n"
                      "  remove route 10.1.2.4/32\n"
                      "  remove address 10.77.0.9/32\n"
                      "  remove TUN device\n");
}

// What a gateway hands out cannot route its own address into the tunnel, make
// it local, or take the desktop's LAN away: the address goes on as a /32, the
// routes are only the policy's, split around the gateway and the proxy.
TEST(TunnelHelper, KeepsTheGatewayTheProxyAndTheLanOutOfTheTunnel) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    addLan("192.168.77.10/24");
    // 15 is the length of "peer=0x7f000001", the text replaced.
    auto withPeer = [](std::string text, const std::string &peer) {
        return text.replace(text.find("peer=0x7f000001"), 15, "peer=" + peer);
    };
    auto withMask = [](std::string text, const std::string &mask) {
        return text.replace(text.find("om-addr-mask=255.255.0.0"), 24, "om-addr-mask=" + mask);
    };
    const std::string pool = networkText("-net 10.77.0.0 netmask 255.255.255.0", "10.77.0.1");
    const struct {
        const char *what;
        std::string text;
        std::vector<std::string> args;
        const char *status;
        std::vector<std::string> routes;
    } cases[] = {
        {"an office pool holding the gateway",
         withMask(withPeer(pool, "0x0a4d00fe"), "255.255.255.0"),
         {},
         "status=applied",
         {"10.77.0.0/25", "10.77.0.128/26", "10.77.0.192/27", "10.77.0.224/28", "10.77.0.240/29",
          "10.77.0.248/30", "10.77.0.252/31", "10.77.0.255"}},
        {"a /1 mask",
         withMask(networkText("-host 10.1.2.3"), "128.0.0.0"),
         {},
         "status=applied",
         {"10.1.2.3"}},
        {"an address kept out of a tunnelled range",
         networkText("-net 10.0.0.0 netmask 255.255.255.252"),
         {"--keep-out", "10.0.0.2"},
         "status=applied",
         {"10.0.0.0/31", "10.0.0.3"}},
        {"a proxy in a tunnelled range",
         networkText("-net 10.0.0.0 netmask 255.255.255.252"),
         {"--proxy", "10.0.0.2:3128"},
         "status=applied",
         {"10.0.0.0/31", "10.0.0.3"}},
        {"an office address equal to the gateway's",
         withPeer(pool, "0x0a4d0001"),
         {},
         "status=refused configuration refused: the office-mode address 10.77.0.1 is the gateway's own "
         "address",
         {}},
        {"an office network equal to the LAN",
         withMask(networkText("-host 10.1.2.3", "192.168.77.50"), "255.255.255.0"),
         {},
         "status=refused configuration refused: the office-mode address 192.168.77.50 lies in "
         "192.168.77.0/24, the network of lan0 (192.168.77.10)",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--ifname", kDevice};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each case starts its own helper and so its own stun0, taken down by the stop at the end
        // of the iteration.
        RunningHelper helper(args);
        EXPECT_EQ(helper.send(c.text), c.status) << helper.errors();
        EXPECT_EQ(routes(), c.routes);
        const std::string address = ip("-4 -o addr show dev stun0");
        // Refused cases apply nothing, so their address checks are skipped.
        if (!c.routes.empty()) {
            // The address stays a /32 even where the mask is 255.255.255.0.
            EXPECT_NE(address.find("/32 "), std::string::npos) << address;
            EXPECT_EQ(address.find("/24 "), std::string::npos) << address;
        }
        EXPECT_NE(routeGet("192.168.77.20").find("dev lan0"), std::string::npos) << "the LAN keeps its route";
        EXPECT_EQ(routeGet("10.77.0.254").find("dev stun0"), std::string::npos);
        EXPECT_EQ(routeGet("10.0.0.2").find("dev stun0"), std::string::npos);
        EXPECT_EQ(routeGet("8.8.8.8").find("dev stun0"), std::string::npos)
            << "nothing the policy did not name";
        // After the stop no static route through stun0 may remain.
        helper.stop();
        EXPECT_EQ(routes(), std::vector<std::string>{});
    }
}

// A policy up to 255.255.255.255 (and from 0.0.0.0): everything routable goes
// through the tunnel but multicast, the limited broadcast and the gateway.
TEST(TunnelHelper, TakesAFullTunnelPolicy) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    ASSERT_EQ(testsupport::runCommand("ip link set lo up"), 0);
    GatewaySetup g;
    // One range over the whole address space.
    g.ranges("0.0.0.0 255.255.255.255\n");
    g.options.gateway.officeNetwork = "10.77.0.0/16";
    RunningSim sim(g.options);
    ccc_lib_init();
    simtest::LogCapture log;
    ccchl *h = wrapperFor(sim);
    ccchl_connect(h);
    ASSERT_EQ(ccchl_error(h), 0) << ccchl_error_msg(h);
    HelperErrors errors;
    char *const argv[] = {const_cast<char *>(kHelper.c_str()), const_cast<char *>("--ifname"),
                          const_cast<char *>(kDevice), nullptr};
    ASSERT_EQ(errors.whileStarting([&] { return ccchl_tunnel(h, h->session, argv); }), 0);
    const std::string started = errors.until("stun0 is up");
    ASSERT_NE(started.find("stun0 is up"), std::string::npos) << started;
    for (const char *through : {"1.1.1.1", "10.0.0.1", "128.0.0.1", "223.255.255.254", "240.0.0.1"})
        EXPECT_NE(routeGet(through).find("dev stun0"), std::string::npos) << through;
    // Multicast is checked with route show match: no route covering these addresses may name
    // stun0.
    for (const char *outside : {"224.0.0.1", "239.255.255.255"})
        EXPECT_EQ(ip(std::string("-4 route show match ") + outside).find("stun0"), std::string::npos)
            << outside;
    EXPECT_EQ(ip("-4 route show match 255.255.255.255").find("stun0"), std::string::npos);
    EXPECT_EQ(routeGet("127.0.0.1").find("dev stun0"), std::string::npos);
    ASSERT_EQ(ccchl_tunnel(h, h->session, nullptr), 0);
    EXPECT_NE(errors.until("stun0 removed").find("stun0 removed"), std::string::npos);
    ccchl_destroy(h);
}

// A device that exists is never attached to: its addresses and routes would
// outlive the helper.
TEST(TunnelHelper, RefusesADeviceThatExistsAndLeavesNoneBehind) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    // A TUN device made outside the helper, already holding the name the helper is asked for.
    ASSERT_EQ(testsupport::runCommand("ip tuntap add dev stun0 mode tun"), 0);
    std::string output;
    // Exit code 3 with nothing added to the device found.
    EXPECT_EQ(runHelper(framed(networkText("-host 10.1.2.3")), "--ifname stun0", &output), 3) << output;
    EXPECT_NE(output.find("a network device named stun0 exists already"), std::string::npos) << output;
    EXPECT_EQ(ip("-4 -o addr show dev stun0"), "");
    EXPECT_EQ(routes(), std::vector<std::string>{});

    // Its own device goes with the helper, however the helper ends.
    ASSERT_EQ(testsupport::runCommand("ip link del stun0"), 0);
    RunningHelper helper({"--ifname", kDevice});
    ASSERT_EQ(helper.send(networkText("-host 10.1.2.3")), "status=applied") << helper.errors();
    // SIGKILL gives the helper no chance to clean up; the test expects the device to be gone
    // anyway.
    kill(helper.pid(), SIGKILL);
    EXPECT_EQ(helper.stop(), -1);
    EXPECT_EQ(links(), std::vector<std::string>{"lo"});
}

// A second tunnel that wants a route the first one holds fails plainly rather
// than relying on a route that goes when the first one stops.
TEST(TunnelHelper, ARouteAnotherTunnelHoldsFailsTheConfiguration) {
    IN_NETWORK_NAMESPACE();
    NEEDS_TUN();
    RunningHelper first({"--ifname", "stun0"});
    ASSERT_EQ(first.send(networkText("-net 10.0.0.0 netmask 255.255.255.0")), "status=applied")
        << first.errors();
    RunningHelper second({"--ifname", "stun1"});
    EXPECT_EQ(second.send(networkText("-host 9.9.9.9:-net 10.0.0.0 netmask 255.255.255.0", "10.78.0.1")),
              "status=failed the routing table holds a route to 10.0.0.0/24 already (another tunnel or the "
              "system owns it), so this tunnel cannot own it")
        << second.errors();
    EXPECT_EQ(second.stop(), 3);
    EXPECT_EQ(ip("-4 route show match 9.9.9.9").find("stun1"), std::string::npos) << "undone";
    // stun1 is gone entirely while stun0 is untouched.
    EXPECT_EQ(links(), (std::vector<std::string>{"lo", "stun0"}));
    // The same holds for an update of a running tunnel, which keeps what it had.
    RunningHelper third({"--ifname", "stun1"});
    ASSERT_EQ(third.send(networkText("-host 9.9.9.9", "10.78.0.1")), "status=applied");
    EXPECT_NE(third.send(networkText("-host 9.9.9.9:-net 10.0.0.0 netmask 255.255.255.0", "10.78.0.1"))
                  .find("status=failed the routing table holds a route to 10.0.0.0/24"),
              std::string::npos);
    EXPECT_NE(ip("-4 route show match 9.9.9.9").find("stun1"), std::string::npos);
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(third.stop(), 0);
}

// At start the helper keeps CAP_NET_ADMIN and nothing else, in every set, and
// allows no core file.
TEST(TunnelHelper, KeepsOnlyItsCapabilityAndNoCoreFile) {
    IN_NETWORK_NAMESPACE();
    // The helper waits for input, so it stays alive while /proc is read.
    RunningHelper helper({"--ifname", kDevice});
    std::string status;
    // The narrowed bounding set is polled for up to ten seconds because the helper drops its
    // capabilities only after it has started.
    ASSERT_TRUE(pollFor(
        [&] {
            status = testsupport::readFile("/proc/" + std::to_string(helper.pid()) + "/status");
            return status.find("CapBnd:\t0000000000001000") != std::string::npos;
        },
        100))
        << status;
    for (const char *set : {"CapInh:\t0000000000000000", "CapPrm:\t0000000000001000",
                            "CapEff:\t0000000000001000", "CapAmb:\t0000000000000000", "NoNewPrivs:\t1"})
        EXPECT_NE(status.find(set), std::string::npos) << set << "\n" << status;
    const std::string limits = testsupport::readFile("/proc/" + std::to_string(helper.pid()) + "/limits");
    // Both the soft and the hard limit for core files are 0.
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos) << limits;
}

// Installed with CAP_NET_ADMIN as a file capability, the helper serves root and
// the members of its group only: anyone else is refused before it reads a byte.
TEST(TunnelHelper, WithFileCapabilitiesServesOnlyItsGroup) {
    if (geteuid() != 0 || testsupport::inPrivateNetworkNamespace())
        GTEST_SKIP() << "needs root outside a user namespace to give a copy file capabilities";
    for (const char *program : {"setcap", "setpriv", "unshare"})
        if (!testsupport::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    testsupport::TempDir dir;
    // The temporary directory is opened to others so user nobody can reach the copy and its input.
    chmod(dir.path().c_str(), 0755);
    const std::string copy = dir.file("sentrel-tunnel-helper");
    std::filesystem::copy_file(kHelper, copy);
    chmod(copy.c_str(), 0755);
    std::string output;
    // setcap fails on file systems without extended attributes, and the test is skipped then.
    if (testsupport::runCommand("setcap cap_net_admin+ep '" + copy + "'", &output) != 0)
        GTEST_SKIP() << "this file system takes no file capabilities: " << output;
    testsupport::writeFile(dir.file("input"), framed(networkText("-host 10.1.2.3")));
    chmod(dir.file("input").c_str(), 0644);
    // A copy of the system's group file with one more group, 4242, that has no listed members.
    testsupport::writeFile(dir.file("group"),
                           testsupport::readFile("/etc/group") + "sentrel-tunnel:x:4242:\n");
    chmod(dir.file("group").c_str(), 0644);
    // A network namespace of the test's own, the group as the package would
    // create it, and /dev/net/tun open to every user as a distribution has it.
    ASSERT_EQ(testsupport::runCommand("mknod -m 666 '" + dir.file("tun") + "' c 10 200", &output), 0)
        << output;
    // A private mount and network namespace, the group file and device node bind-mounted over the
    // system's, then setpriv runs the helper as nobody. The double-quoted sh -c argument opened
    // here is closed by the \" at the end of run.
    const std::string asNobody =
        "unshare -m -n sh -c \"mount --bind '" + dir.file("group") + "' /etc/group && mount --bind '" +
        dir.file("tun") + "' /dev/net/tun && ip link set lo up && setpriv --reuid nobody --regid nogroup ";
    const std::string run = " '" + copy + "' --ifname stun9 < '" + dir.file("input") + "'\"";

    // With no groups at all the helper ends with 4 and the message alone, without having read its
    // input.
    EXPECT_EQ(testsupport::runCommand(asNobody + "--clear-groups" + run, &output), 4) << output;
    EXPECT_EQ(output, "sentrel-tunnel-helper: only root and members of the group sentrel-tunnel may run this "
                      "helper; an administrator adds a user with: adduser USER sentrel-tunnel\n");

    // With group 4242 the helper applies the configuration, and at the end of its input takes it
    // down again, so both lines appear.
    EXPECT_EQ(testsupport::runCommand(asNobody + "--groups 4242" + run, &output), 0) << output;
    EXPECT_NE(output.find("stun9 is up"), std::string::npos) << output;
    EXPECT_NE(output.find("stun9 removed"), std::string::npos) << output;
}

} // namespace

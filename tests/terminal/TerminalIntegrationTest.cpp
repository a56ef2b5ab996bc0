// `sentrel --terminal` driven the way a user drives it: through a pseudo-terminal,
// against the policy-server simulator, with settings in private XDG directories.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "DnsmasqProcess.h"
#include "PdpSimProcess.h"
#include "TestSupport.h"

using testsupport::DnsmasqProcess;
using testsupport::PdpSimProcess;
using testsupport::TempDir;

namespace {

std::string sentrelExecutable() {
    return std::string(SENTREL_BINARY_DIR) + "/src/sentrel";
}

void writeSettings(const TempDir &dir, const std::string &json) {
    std::filesystem::create_directories(dir.file("config/Sentrel"));
    testsupport::writeFile(dir.file("config/Sentrel/settings.json"), json);
}

// The agent on the slave side of a pseudo-terminal; everything it prints is
// collected from the master side.
class TerminalAgent {
public:
    explicit TerminalAgent(const TempDir &dir) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
            setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
            setenv("XDG_CONFIG_DIRS", dir.file("system").c_str(), 1);
            setenv("HOME", dir.path().c_str(), 1);
            // No secret service: the test never asks to save the password.
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("QT_QPA_PLATFORM");
            execl(sentrelExecutable().c_str(), "sentrel", "--terminal", nullptr);
            _exit(127);
        }
    }

    ~TerminalAgent() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    bool started() const { return pid_ > 0; }

    // Reads until text appears after the read position, which then moves past it.
    bool expect(const std::string &text, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const size_t at = output_.find(text, position_);
            if (at != std::string::npos) {
                position_ = at + text.size();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(int(left.count()))) return false;
        }
    }

    void type(const std::string &text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
    }

    // The exit status once the agent has ended, -1 if it did not in time.
    int waitForExit(std::chrono::seconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            readSome(50);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (readSome(50)) {
                }
                return status;
            }
        }
        return -1;
    }

    const std::string &output() const { return output_; }

private:
    bool readSome(int milliseconds) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, milliseconds) <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, size_t(got));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string output_;
    size_t position_ = 0;
};

TEST(TerminalIntegrationTest, TrustsLogsInAndLogsOutOnCtrlC) {
    TempDir dir;
    const std::string password = "s3cret pass";
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:" + password});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, "{\"Server Mode\": 1, \"Server Address\": \"127.0.0.1\", \"Server Port\": " +
                           std::to_string(sim.port()) + "}");

    TerminalAgent agent(dir);
    ASSERT_TRUE(agent.started());
    const std::string server = "127.0.0.1:" + std::to_string(sim.port());
    ASSERT_TRUE(agent.expect("Status: Connecting\tServer: " + server)) << agent.output();
    ASSERT_TRUE(agent.expect("Common name: " + sim.cn())) << agent.output();
    ASSERT_TRUE(agent.expect("Fingerprint: " + sim.fingerprint())) << agent.output();
    EXPECT_EQ(agent.output().find("WARNING"), std::string::npos);
    ASSERT_TRUE(agent.expect("Trust this server? (yes/no): ")) << agent.output();
    agent.type("maybe\n");
    ASSERT_TRUE(agent.expect("Please type yes or no: ")) << agent.output();
    agent.type("yes\n");

    ASSERT_TRUE(agent.expect("User name for 127.0.0.1: ")) << agent.output();
    agent.type("alice\n");
    ASSERT_TRUE(agent.expect("Password: ")) << agent.output();
    agent.type(password + "\n");
    ASSERT_TRUE(agent.expect("Save the password in your keyring? (yes/no): ")) << agent.output();
    agent.type("no\n");
    ASSERT_TRUE(agent.expect("Status: Authenticated")) << agent.output();
    ASSERT_TRUE(agent.expect("Status: Connected\tServer: " + server)) << agent.output();
    // Echo was off while the password was typed.
    EXPECT_EQ(agent.output().find(password), std::string::npos) << agent.output();

    agent.type("\x03");
    ASSERT_TRUE(agent.expect("Logging out...")) << agent.output();
    const int status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(sim.waitForRequests("NacLogOut", 1));
    EXPECT_EQ(sim.requestTypes(),
              (std::vector<std::string>{"NACHello", "NacGetSupportedAuthenticationMethods",
                                        "NACuserNpassAuth", "NACSessionConfig", "NacLogOut"}));
    EXPECT_NE(testsupport::readFile(dir.file("data/Sentrel/Database.plist")).find(sim.fingerprint()),
              std::string::npos);
}

TEST(TerminalIntegrationTest, ServerTextCannotDriveTheTerminal) {
    TempDir dir;
    // A certificate name with a terminal escape that would retitle the window.
    PdpSimProcess sim(dir.file("pdp"), {"--cn", "pdp\x1b]0;owned\x07.test"});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, "{\"Server Mode\": 1, \"Server Address\": \"127.0.0.1\", \"Server Port\": " +
                           std::to_string(sim.port()) + "}");
    TerminalAgent agent(dir);
    ASSERT_TRUE(agent.expect("Trust this server? (yes/no): ")) << agent.output();
    EXPECT_NE(agent.output().find("Common name: pdp?]0;owned?.test"), std::string::npos) << agent.output();
    EXPECT_EQ(agent.output().find('\x1b'), std::string::npos);
    agent.type("no\n");
    ASSERT_TRUE(agent.expect("Status: Disconnected")) << agent.output();
    agent.type("\x03");
    const int status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent.output();
    EXPECT_TRUE(sim.requestTypes().empty());
}

// Answers the trust question and the credentials, then waits for the connection.
void trustAndLogIn(TerminalAgent &agent, const std::string &server, const std::string &password) {
    ASSERT_TRUE(agent.expect("Status: Connecting\tServer: " + server)) << agent.output();
    ASSERT_TRUE(agent.expect("Trust this server? (yes/no): ")) << agent.output();
    agent.type("yes\n");
    ASSERT_TRUE(agent.expect("User name for ")) << agent.output();
    agent.type("alice\n");
    ASSERT_TRUE(agent.expect("Password: ")) << agent.output();
    agent.type(password + "\n");
    ASSERT_TRUE(agent.expect("Save the password in your keyring? (yes/no): ")) << agent.output();
    agent.type("no\n");
    ASSERT_TRUE(agent.expect("Status: Connected\tServer: " + server)) << agent.output();
}

void quit(TerminalAgent &agent) {
    agent.type("\x03");
    const int status = agent.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs the rest of the test in a named network namespace whose resolver
// configuration is resolvConf, with its loopback up.
#define RUN_IN_NAMESPACE_WITH_RESOLVER(resolvConf)                                                           \
    do {                                                                                                     \
        if (!testsupport::inPrivateNetworkNamespace()) {                                                     \
            std::string output;                                                                              \
            const int rc = testsupport::rerunCurrentTestInNamedNetworkNamespace(resolvConf, &output);        \
            if (rc < 0) GTEST_SKIP() << "needs a named network namespace: " << output;                       \
            EXPECT_EQ(rc, 0) << output;                                                                      \
            return;                                                                                          \
        }                                                                                                    \
        ASSERT_EQ(testsupport::runCommand("ip link set lo up"), 0);                                          \
    } while (0)

// Discovery mode (the default) finds the simulator through the SRV record of
// the machine's DNS domain and connects to the host the record names.
TEST(TerminalIntegrationTest, DiscoveryFindsTheServerAndConnects) {
    RUN_IN_NAMESPACE_WITH_RESOLVER("nameserver 127.0.0.1\nsearch sentrel.test\n");
    TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:pw"});
    ASSERT_TRUE(sim.started()) << sim.error();
    DnsmasqProcess dns({"--srv-host=QUORVIN_NAC_SERVER._tcp.sentrel.test,pdp.sentrel.test," +
                            std::to_string(sim.port()) + ",0,0",
                        "--address=/pdp.sentrel.test/127.0.0.1"});
    ASSERT_TRUE(dns.started()) << dns.error();
    writeSettings(dir, "{}");

    TerminalAgent agent(dir);
    ASSERT_NO_FATAL_FAILURE(trustAndLogIn(agent, "pdp.sentrel.test:" + std::to_string(sim.port()), "pw"));
    ASSERT_NO_FATAL_FAILURE(quit(agent));
    EXPECT_EQ(dns.queries("SRV", "QUORVIN_NAC_SERVER._tcp.sentrel.test"), 1);
    EXPECT_NE(
        testsupport::readFile(dir.file("data/Sentrel/Database.plist")).find("<key>pdp.sentrel.test</key>"),
        std::string::npos);
}

// Advanced mode: the rule that matches this machine (its loopback address)
// names the server; the rule before it does not match.
TEST(TerminalIntegrationTest, RuleBaseConnectsToTheServerOfTheMatchingRule) {
    TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:pw"});
    ASSERT_TRUE(sim.started()) << sim.error();
    const std::string port = std::to_string(sim.port());
    writeSettings(dir, R"({"Server Mode": 1, "Advanced Mode": true, "Server Address": "192.0.2.1",
        "PDPConnectRuleBase": [
          {"rule_order": 1, "type": 0, "source_ip": "198.51.100.0", "source_net_mask": "255.255.255.0",
           "PDPList": [{"address": "192.0.2.2", "port": 1, "priority": 1}]},
          {"rule_order": 2, "type": 0, "source_ip": "127.0.0.0", "source_net_mask": "255.0.0.0",
           "PDPList": [{"address": "127.0.0.1", "port": )" +
                           port + R"(, "priority": 1}]}]})");
    TerminalAgent agent(dir);
    ASSERT_NO_FATAL_FAILURE(trustAndLogIn(agent, "127.0.0.1:" + port, "pw"));
    ASSERT_NO_FATAL_FAILURE(quit(agent));
}

// When discovery or the rule base yields no server the terminal says why and
// keeps running, as the engine keeps trying.
TEST(TerminalIntegrationTest, NoServerIsExplainedAndTheAgentKeepsRunning) {
    RUN_IN_NAMESPACE_WITH_RESOLVER("nameserver 127.0.0.1\nsearch nx.test\n");
    DnsmasqProcess dns({"--local=/nx.test/"});
    ASSERT_TRUE(dns.started()) << dns.error();
    const struct {
        const char *settings;
        const char *message;
    } cases[] = {
        {"{}", "No server: DNS SRV discovery (\"Server Mode\" 0) found no server: the query for "
               "QUORVIN_NAC_SERVER._tcp.nx.test (domain nx.test) failed: no such name (NXDOMAIN)."},
        {R"({"Server Mode": 1, "Advanced Mode": true, "PDPConnectRuleBase": [{"type": 0,
            "source_ip": "198.51.100.0", "source_net_mask": "255.255.255.0", "PDPList": []}]})",
         "gave no server: none of its 1 rules matches this machine's addresses (127.0.0.1"},
        {R"({"Server Mode": 1, "Advanced Mode": true, "PDPConnectRuleBase": [{"type": 1, "PDPList": []}]})",
         "rule 1 (the default rule) matches this machine but lists no servers."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        writeSettings(dir, c.settings);
        TerminalAgent agent(dir);
        ASSERT_TRUE(agent.expect(c.message)) << agent.output();
        EXPECT_EQ(agent.waitForExit(std::chrono::seconds(1)), -1) << agent.output();
        ASSERT_NO_FATAL_FAILURE(quit(agent));
    }
}

// Discovery waits for DNS with the event loop running; a Ctrl-C then ends the
// agent at once instead of being lost before its main loop starts.
TEST(TerminalIntegrationTest, CtrlCWhileDiscoveryWaitsQuits) {
    RUN_IN_NAMESPACE_WITH_RESOLVER("nameserver 127.0.0.2\nsearch sentrel.test\n");
    // A name server that takes queries and never answers.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    TempDir dir;
    writeSettings(dir, "{}");
    TerminalAgent agent(dir);
    pollfd query{silent, POLLIN, 0};
    ASSERT_EQ(poll(&query, 1, 10000), 1) << "the agent asked no DNS question";
    agent.type("\x03");
    // Well before the discovery and a logout's grace time would have run out.
    const int status = agent.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(status)) << agent.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(agent.output().find("Status: Connecting"), std::string::npos) << agent.output();
    close(silent);
}

// Settings that no network can turn into a server end the terminal front end.
TEST(TerminalIntegrationTest, SettingsThatNameNoServerGiveAClearMessage) {
    struct Case {
        const char *settings;
        const char *message;
    } cases[] = {
        {"{\"Server Mode\": 1}", "No \"Server Address\""},
        {"{\"Server Mode\": 7, \"Server Address\": \"127.0.0.1\"}", "Unknown \"Server Mode\" 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        writeSettings(dir, c.settings);
        std::string out;
        const int code =
            testsupport::runCommand("XDG_CONFIG_HOME='" + dir.file("config") + "' XDG_DATA_HOME='" +
                                        dir.file("data") + "' XDG_CONFIG_DIRS='" + dir.file("system") +
                                        "' '" + sentrelExecutable() + "' --terminal </dev/null 2>&1",
                                    &out);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

} // namespace

// `sentrel --terminal` driven the way a user drives it: through a pseudo-terminal,
// against the policy-server simulator, with settings in private XDG directories.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DnsmasqProcess.h"
#include "PdpSimProcess.h"
#include "PtyProcess.h"
#include "TerminalAgent.h"
#include "TestSupport.h"

using testsupport::agentEnvironment;
using testsupport::approve;
using testsupport::databaseFile;
using testsupport::DnsmasqProcess;
using testsupport::kNoBus;
using testsupport::manualSettings;
using testsupport::PdpSimProcess;
using testsupport::PtyProcess;
using testsupport::quitWithCtrlC;
using testsupport::sentrelExecutable;
using testsupport::startAgent;
using testsupport::TempDir;
using testsupport::writeSettings;

namespace {

// The same as a prefix of a shell command line.
std::string shellEnvironment(const TempDir &dir) {
    std::string prefix;
    for (const auto &[name, value] : agentEnvironment(dir))
        prefix += name + "='" + value + "' ";
    return prefix;
}

// How often text occurs in output.
size_t occurrences(const std::string &output, const std::string &text) {
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size()))
        ++n;
    return n;
}

// Whether two status lines in a row say the same.
bool repeatsAStatus(const std::string &output) {
    std::string last;
    for (size_t at = output.find("Status: "); at != std::string::npos; at = output.find("Status: ", at + 1)) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        if (line == last) return true;
        last = line;
    }
    return false;
}

TEST(TerminalIntegrationTest, TrustsLogsInAndLogsOutOnCtrlC) {
    TempDir dir;
    const std::string password = "s3cret pass";
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:" + password});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, manualSettings(sim.port()));

    auto agent = startAgent(dir);
    ASSERT_TRUE(agent->started());
    const std::string server = "127.0.0.1:" + std::to_string(sim.port());
    ASSERT_TRUE(agent->expect("Status: Connecting\tServer: " + server)) << agent->output();
    ASSERT_TRUE(agent->expect("Common name: " + sim.cn())) << agent->output();
    ASSERT_TRUE(agent->expect("Fingerprint: " + sim.fingerprint())) << agent->output();
    EXPECT_EQ(agent->output().find("WARNING"), std::string::npos);
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    agent->type("maybe\n");
    ASSERT_TRUE(agent->expect("Please type yes or no: ")) << agent->output();
    agent->type("Y\n");

    // Without a secret service the password cannot be saved, and the user
    // hears why instead of a question whose "yes" would be lost.
    ASSERT_TRUE(agent->expect("Passwords cannot be saved in this session")) << agent->output();
    ASSERT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
    agent->type("alice\n");
    ASSERT_TRUE(agent->expect("Password: ")) << agent->output();
    agent->type(password + "\n");
    ASSERT_TRUE(agent->expect("Status: Authenticated")) << agent->output();
    ASSERT_TRUE(agent->expect("Status: Connected\tServer: " + server)) << agent->output();
    EXPECT_EQ(agent->output().find("Save the password"), std::string::npos) << agent->output();
    // Echo was off while the password was typed.
    EXPECT_EQ(agent->output().find(password), std::string::npos) << agent->output();

    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
    ASSERT_TRUE(sim.waitForRequests("NacLogOut", 1));
    EXPECT_EQ(sim.requestTypes(),
              (std::vector<std::string>{"NACHello", "NacGetSupportedAuthenticationMethods",
                                        "NACuserNpassAuth", "NACSessionConfig", "NacLogOut"}));
    EXPECT_NE(testsupport::readFile(databaseFile(dir)).find(sim.fingerprint()), std::string::npos);
}

// `sentrel --terminal | reader`: the reader ends (as Ctrl-C ends it too) and
// the agent's later output goes nowhere. The agent neither dies of SIGPIPE nor
// gives up: it signs in, and on Ctrl-C logs out and exits as on a terminal.
TEST(TerminalIntegrationTest, OutputThroughAPipeWhoseReaderEndsNeverEndsTheAgent) {
    TempDir dir;
    const std::string password = "s3cret pass";
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:" + password});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, manualSettings(sim.port()));
    approve(dir, sim);
    // The shell ignores Ctrl-C so that it lives to note the agent's exit status.
    const std::string script = "trap '' INT; { \"$@\"; echo $? > '" + dir.file("status") +
                               "'; } | head -n 1 > '" + dir.file("seen") + "'";
    auto agent = startAgent(dir, {}, testsupport::kNoBus, {"/bin/sh", "-c", script, "sh"});
    ASSERT_TRUE(agent->started());
    // The reader has the first line and is gone before the credentials prompt.
    ASSERT_TRUE(sim.waitForRequests("NacGetSupportedAuthenticationMethods", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    agent->type("alice\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    agent->type(password + "\n");
    ASSERT_TRUE(sim.waitForRequests("NACSessionConfig", 1)) << agent->output();
    EXPECT_NE(testsupport::readFile(dir.file("seen")).find("Status: Connecting"), std::string::npos);

    agent->type("\x03");
    ASSERT_TRUE(sim.waitForRequests("NacLogOut", 1)) << agent->output();
    const int status = agent->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent->output();
    EXPECT_EQ(testsupport::readFile(dir.file("status")), "0\n");
}

TEST(TerminalIntegrationTest, ServerTextCannotDriveTheTerminal) {
    TempDir dir;
    // A certificate name with a terminal escape that would retitle the window.
    PdpSimProcess sim(dir.file("pdp"), {"--cn", "pdp\x1b]0;owned\x07.test"});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, manualSettings(sim.port()));
    auto agent = startAgent(dir);
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    EXPECT_NE(agent->output().find("Common name: pdp?]0;owned?.test"), std::string::npos) << agent->output();
    agent->type("no\n");
    ASSERT_TRUE(agent->expect("common name pdp?]0;owned?.test")) << agent->output();
    EXPECT_EQ(agent->output().find('\x1b'), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
    EXPECT_TRUE(sim.requestTypes().empty());
}

// Answers the trust question and the credentials, then waits for the connection.
void trustAndLogIn(PtyProcess &agent, const std::string &server, const std::string &password) {
    ASSERT_TRUE(agent.expect("Status: Connecting\tServer: " + server)) << agent.output();
    ASSERT_TRUE(agent.expect("Trust this server? (yes/no): ")) << agent.output();
    agent.type("yes\n");
    ASSERT_TRUE(agent.expect("User name for ")) << agent.output();
    agent.type("alice\n");
    ASSERT_TRUE(agent.expect("Password: ")) << agent.output();
    agent.type(password + "\n");
    ASSERT_TRUE(agent.expect("Status: Connected\tServer: " + server)) << agent.output();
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

    auto process = startAgent(dir);
    PtyProcess &agent = *process;
    ASSERT_NO_FATAL_FAILURE(trustAndLogIn(agent, "pdp.sentrel.test:" + std::to_string(sim.port()), "pw"));
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(agent));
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
    auto process = startAgent(dir);
    PtyProcess &agent = *process;
    ASSERT_NO_FATAL_FAILURE(trustAndLogIn(agent, "127.0.0.1:" + port, "pw"));
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(agent));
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
        {"{}", "No server: DNS SRV discovery (the default, as no \"Server Mode\" is set) found no server: "
               "the query for "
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
        auto process = startAgent(dir);
        PtyProcess &agent = *process;
        ASSERT_TRUE(agent.expect(c.message)) << agent.output();
        EXPECT_EQ(agent.waitForExit(std::chrono::seconds(1)), -1) << agent.output();
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(agent));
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
    auto process = startAgent(dir);
    PtyProcess &agent = *process;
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

// A mistyped option starts nothing: the usage text, exit code 2, and not a
// file or directory created.
TEST(TerminalIntegrationTest, UnknownOptionsAreRefusedBeforeAnythingIsCreated) {
    const char *const refused[] = {"--termnal",
                                   "-x",
                                   "--terminal --verbose",
                                   "stray",
                                   "--forget-server",
                                   "--forget-server --terminal",
                                   "--terminal --forget-server="};
    for (const char *arguments : refused) {
        SCOPED_TRACE(arguments);
        TempDir dir;
        std::string out;
        const int code = testsupport::runCommand(shellEnvironment(dir) + "timeout 20 '" +
                                                     sentrelExecutable() + "' " + arguments + " </dev/null",
                                                 &out);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find("Usage: sentrel"), std::string::npos) << out;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "created something";
    }
    std::string out;
    EXPECT_EQ(testsupport::runCommand("'" + sentrelExecutable() + "' -h", &out), 0);
    EXPECT_NE(out.find("--forget-server HOST"), std::string::npos) << out;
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
        const int code = testsupport::runCommand(
            shellEnvironment(dir) + "'" + sentrelExecutable() + "' --terminal </dev/null 2>&1", &out);
        EXPECT_EQ(code, 2) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("To name the server yourself, set these keys in " +
                           dir.file("config/Sentrel/settings.json")),
                  std::string::npos)
            << out;
    }
}

// With no settings file, or one that cannot be read, discovery is in force
// because it is the default; the user hears that, where the file is and what
// to write into it.
TEST(TerminalIntegrationTest, MissingOrUnreadableSettingsSayWhatIsInForceAndWhatToWrite) {
    for (const bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "corrupt file" : "no file");
        TempDir dir;
        const std::string file = dir.file("config/Sentrel/settings.json");
        if (corrupt) writeSettings(dir, "{\"Server Mode\": 1, \"Server Address\": ");
        auto agent = startAgent(dir);
        if (corrupt) {
            ASSERT_TRUE(agent->expect("The settings file " + file + " could not be read ("))
                << agent->output();
            ASSERT_TRUE(agent->expect("It was moved to " + file + ".corrupt-")) << agent->output();
            ASSERT_TRUE(agent->expect("the defaults are in force.")) << agent->output();
        }
        ASSERT_TRUE(
            agent->expect("DNS SRV discovery (the default, as no \"Server Mode\" is set) found no server"))
            << agent->output();
        ASSERT_TRUE(agent->expect("To name the server yourself, write " + file + " (it does not exist yet)"))
            << agent->output();
        ASSERT_TRUE(agent->expect(
            "{\"Server Mode\": 1, \"Server Address\": \"pdp.example.com\", \"Server Port\": 443}"))
            << agent->output();
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
        if (corrupt) {
            // The log has the move too, now that the log settings exist when it is said.
            EXPECT_NE(
                testsupport::readFile(dir.file("data/Sentrel/Sentrel.log")).find("moved them to " + file),
                std::string::npos);
        }
    }
}

// Each failure says why, in the protocol library's words, and when the next
// attempt comes; each change of state is printed once.
TEST(TerminalIntegrationTest, FailuresSayWhyOnceAndWhenTheNextAttemptComes) {
    struct Case {
        std::string address;
        int port;
        const char *reason;
    } cases[] = {
        {"127.0.0.1", testsupport::freeLoopbackPort(), "Failed to connect to the site"},
        {"no-such-host.invalid", 443, "Failed to resolve the site's address"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        TempDir dir;
        writeSettings(dir, "{\"Server Mode\": 1, \"Server Address\": \"" + c.address +
                               "\", \"Server Port\": " + std::to_string(c.port) + "}");
        auto agent = startAgent(dir);
        const std::string server = c.address + ":" + std::to_string(c.port);
        ASSERT_TRUE(agent->expect("Cannot connect to " + server + ": " + c.reason)) << agent->output();
        // 30 seconds, or 31 as a coarse timer may fire late.
        ASSERT_TRUE(agent->expect("Next attempt in 3")) << agent->output();
        ASSERT_TRUE(agent->expect(" seconds, at ")) << agent->output();
        agent->drain(std::chrono::milliseconds(500));
        EXPECT_EQ(occurrences(agent->output(), "Status: Disconnected"), 1u) << agent->output();
        EXPECT_EQ(occurrences(agent->output(), "Cannot connect"), 1u) << agent->output();
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
    }
}

TEST(TerminalIntegrationTest, ServerLostMidSessionIsReportedAndRetried) {
    TempDir dir;
    auto sim = std::make_unique<PdpSimProcess>(
        dir.file("pdp"), std::vector<std::string>{"--user", "alice:pw", "--keepalive-interval", "1",
                                                  "--keepalive-duration", "0"});
    ASSERT_TRUE(sim->started()) << sim->error();
    const std::string server = "127.0.0.1:" + std::to_string(sim->port());
    writeSettings(dir, manualSettings(sim->port()));
    approve(dir, *sim);
    auto agent = startAgent(dir);
    ASSERT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
    agent->type("alice\n");
    ASSERT_TRUE(agent->expect("Password: ")) << agent->output();
    agent->type("pw\n");
    ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();

    sim.reset();
    ASSERT_TRUE(agent->expect("Lost the connection to " + server + ": ")) << agent->output();
    ASSERT_TRUE(agent->expect("Reconnecting now.")) << agent->output();
    ASSERT_TRUE(agent->expect("Cannot connect to " + server + ": Failed to connect to the site"))
        << agent->output();
    ASSERT_TRUE(agent->expect("Next attempt in 3")) << agent->output();
    agent->drain(std::chrono::milliseconds(500));
    EXPECT_FALSE(repeatsAStatus(agent->output())) << agent->output();
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
}

// A rejected certificate is not asked about again by itself; Enter or SIGUSR1
// asks again. The question takes y and n as well as yes and no.
TEST(TerminalIntegrationTest, RejectedCertificateIsAskedAboutAgainOnlyOnRequest) {
    TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:pw"});
    ASSERT_TRUE(sim.started()) << sim.error();
    const std::string server = "127.0.0.1:" + std::to_string(sim.port());
    writeSettings(dir, manualSettings(sim.port()));
    auto agent = startAgent(dir);

    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    agent->type("n\n");
    ASSERT_TRUE(agent->expect(server + " is not trusted: you rejected its certificate")) << agent->output();
    ASSERT_TRUE(agent->expect("The agent will not connect to it")) << agent->output();
    ASSERT_TRUE(
        agent->expect("press Enter, or send SIGUSR1 (kill -USR1 " + std::to_string(agent->pid()) + ")"))
        << agent->output();
    agent->drain(std::chrono::milliseconds(500));
    EXPECT_EQ(agent->rest().find("Trust this server?"), std::string::npos) << agent->output();

    agent->type("\n");
    ASSERT_TRUE(agent->expect("Asking again about the certificate of " + server)) << agent->output();
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    agent->type("N\n");
    ASSERT_TRUE(agent->expect("is not trusted: you rejected its certificate")) << agent->output();

    kill(agent->pid(), SIGUSR1);
    ASSERT_TRUE(agent->expect("Asking again about the certificate of " + server)) << agent->output();
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    EXPECT_TRUE(sim.requestTypes().empty());
    agent->type("yes\n");
    ASSERT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
    EXPECT_FALSE(repeatsAStatus(agent->output())) << agent->output();
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
}

// Standard input at its end cannot answer: the agent says so and ends with
// exit code 3 rather than asking again every 30 seconds.
TEST(TerminalIntegrationTest, ClosedInputCountsAsNoAnswer) {
    for (const bool approved : {false, true}) {
        SCOPED_TRACE(approved ? "credentials" : "certificate");
        TempDir dir;
        PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:pw"});
        ASSERT_TRUE(sim.started()) << sim.error();
        writeSettings(dir, manualSettings(sim.port()));
        if (approved) approve(dir, sim);
        std::string out;
        const int code = testsupport::runCommand(
            shellEnvironment(dir) + "timeout 60 '" + sentrelExecutable() + "' --terminal </dev/null", &out);
        EXPECT_EQ(code, 3) << out;
        EXPECT_NE(out.find("No answer possible: standard input is closed"), std::string::npos) << out;
        EXPECT_NE(out.find(approved ? "no user name and password can be read" : "is not trusted"),
                  std::string::npos)
            << out;
        // Nothing but the hello and its logout reached the server.
        EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "NACuserNpassAuth"), 0u) << out;
        if (!approved) {
            EXPECT_TRUE(sim.requestTypes().empty()) << out;
        }
    }
}

// With a secret service, every credentials prompt asks whether to save: after
// a refused password (saved or typed) as much as the first time. The user
// name saved before is offered as the default.
TEST(TerminalIntegrationTest, SaveQuestionComesWithEveryCredentialsPrompt) {
    static testsupport::PrivateSecretService service;
    if (!service.ok()) GTEST_SKIP() << "no private secret service: " << service.error();
    if (!testsupport::haveProgram("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    auto lookup = [&] {
        std::string out;
        testsupport::runCommand(
            "DBUS_SESSION_BUS_ADDRESS='" + service.busAddress() +
                "' secret-tool lookup label NAC description UserPwd account alice 2>/dev/null",
            &out);
        return out;
    };
    TempDir dir;
    auto sim =
        std::make_unique<PdpSimProcess>(dir.file("pdp"), std::vector<std::string>{"--user", "alice:first"});
    ASSERT_TRUE(sim->started()) << sim->error();
    const int port = sim->port();
    writeSettings(dir, manualSettings(port));
    approve(dir, *sim);
    {
        auto agent = startAgent(dir, {}, service.busAddress());
        ASSERT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
        agent->type("alice\n");
        ASSERT_TRUE(agent->expect("Password: ")) << agent->output();
        agent->type("mistyped\n");
        ASSERT_TRUE(agent->expect("Save the password in your keyring? (yes/no): ")) << agent->output();
        agent->type("n\n");
        ASSERT_TRUE(agent->expect("did not accept the user name or password")) << agent->output();
        ASSERT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
        agent->type("alice\n");
        ASSERT_TRUE(agent->expect("Password: ")) << agent->output();
        agent->type("first\n");
        ASSERT_TRUE(agent->expect("Save the password in your keyring? (yes/no): ")) << agent->output();
        agent->type("y\n");
        ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
        EXPECT_EQ(agent->output().find("cannot be saved"), std::string::npos) << agent->output();
        ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
    }
    EXPECT_EQ(lookup(), "first");

    // The password changed on the server: the saved one is refused and
    // deleted, and the new one is offered for saving.
    sim.reset();
    sim = std::make_unique<PdpSimProcess>(dir.file("pdp"), std::vector<std::string>{"--user", "alice:second"},
                                          port);
    ASSERT_TRUE(sim->started()) << sim->error();
    auto agent = startAgent(dir, {}, service.busAddress());
    ASSERT_TRUE(agent->expect("did not accept the user name or password")) << agent->output();
    ASSERT_TRUE(agent->expect("User name for 127.0.0.1 [alice]: ")) << agent->output();
    agent->type("\n");
    ASSERT_TRUE(agent->expect("Password: ")) << agent->output();
    agent->type("second\n");
    ASSERT_TRUE(agent->expect("Save the password in your keyring? (yes/no): ")) << agent->output();
    agent->type("yes\n");
    ASSERT_TRUE(agent->expect("Status: Connected")) << agent->output();
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
    EXPECT_EQ(lookup(), "second");
}

// --forget-server drops the stored approval: alone it says so and ends, with
// --terminal the agent then asks about the certificate again.
TEST(TerminalIntegrationTest, ForgetServerMakesTheAgentAskAgain) {
    TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {"--user", "alice:pw"});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, manualSettings(sim.port()));
    approve(dir, sim);
    const std::string command =
        shellEnvironment(dir) + "'" + sentrelExecutable() + "' --forget-server 127.0.0.1";
    std::string out;
    EXPECT_EQ(testsupport::runCommand(command, &out), 0) << out;
    EXPECT_NE(out.find("Forgot the certificate stored for 127.0.0.1"), std::string::npos) << out;
    EXPECT_EQ(testsupport::readFile(databaseFile(dir)).find(sim.fingerprint()), std::string::npos);
    EXPECT_EQ(testsupport::runCommand(command, &out), 0) << out;
    EXPECT_NE(out.find("No certificate is stored for 127.0.0.1"), std::string::npos) << out;

    approve(dir, sim);
    auto agent = startAgent(dir, {"--forget-server", "127.0.0.1"});
    ASSERT_TRUE(agent->expect("Forgot the certificate stored for 127.0.0.1")) << agent->output();
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(*agent));
}

// The demo keeps settings, the simulator's keys and a keyring under demo/:
// every directory it makes there is the user's alone, and its session bus
// says nothing when started as root.
TEST(TerminalIntegrationTest, DemoKeepsItsDirectoriesPrivateAndItsBusQuiet) {
    for (const char *program : {"dbus-run-session", "gnome-keyring-daemon", "python3", "setsid"})
        if (!testsupport::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    TempDir dir;
    const std::string demo = dir.file("demo");
    PtyProcess script(
        {"/bin/bash", std::string(SENTREL_SOURCE_DIR) + "/scripts/run-demo", "--no-build"},
        {{"SENTREL_BUILD_DIR", SENTREL_BINARY_DIR}, {"SENTREL_DEMO_DIR", demo}, {"HOME", dir.path()}});
    ASSERT_TRUE(script.expect("Trust this server? (yes/no): ", std::chrono::seconds(60))) << script.output();
    for (const char *sub : {"", "/config", "/config/Sentrel", "/data", "/runtime", "/pdp-state"}) {
        struct stat info {};
        ASSERT_EQ(stat((demo + sub).c_str(), &info), 0) << sub;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << demo + sub;
    }
    EXPECT_EQ(script.output().find("dbus-daemon"), std::string::npos) << script.output();
    ASSERT_NO_FATAL_FAILURE(quitWithCtrlC(script));
}

} // namespace

// One agent per user and settings directory, as the programs meet it: real
// `sentrel` processes on a private session bus (or none) against the
// policy-server simulator, driven with the agent's own command line verbs,
// gdbus, busctl and dbus-monitor.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PdpSimProcess.h"
#include "PrivateSessionBus.h"
#include "PtyProcess.h"
#include "TerminalAgent.h"
#include "TestSupport.h"

using testsupport::agentEnvironment;
using testsupport::approve;
using testsupport::ChildProcess;
using testsupport::kNoBus;
using testsupport::manualSettings;
using testsupport::PdpSimProcess;
using testsupport::PrivateSessionBus;
using testsupport::PtyProcess;
using testsupport::sentrelExecutable;
using testsupport::startAgent;
using testsupport::TempDir;
using testsupport::writeSettings;

namespace {

// The same value is given to the simulator as alice's password through --user and typed at every
// Password prompt, so a login only succeeds if the agent passes it on unchanged.
const char *const kPassword = "bus s3cret";
const std::string kObject = " /com/quorvin/Sentrel ";

// The agent's environment as a shell prefix.
std::string shellEnvironment(const TempDir &dir, const std::string &bus) {
    // Each variable becomes name='value' plus a trailing space, so a value with spaces stays one
    // shell word; a pair X and /tmp/a b gives "X='/tmp/a b' ", and no variables give an empty
    // prefix.
    std::string prefix;
    for (const auto &[name, value] : agentEnvironment(dir, bus))
        prefix += name + "='" + value + "' ";
    return prefix;
}

// `sentrel args` with the agent's environment; its exit code, output in *out.
int sentrel(const TempDir &dir, const std::string &bus, const std::string &args, std::string *out) {
    // Called before every command, so the verbs also run for a dir where no agent has started yet,
    // as the --status checks at the start of tests do.
    testsupport::makeRuntimeDirectory(dir);
    // Standard error is merged into *out so messages from either stream reach the assertions, and
    // QT_QPA_PLATFORM=offscreen lets the Qt executable start without a display; the result is the
    // exit code, e.g. 3 for --status with no agent.
    return testsupport::runCommand(
        shellEnvironment(dir, bus) + "QT_QPA_PLATFORM=offscreen " + sentrelExecutable() + " " + args + " 2>&1", out);
}

// A terminal agent of dir, trusted and logged in.
std::unique_ptr<PtyProcess> connectedAgent(const TempDir &dir, const PdpSimProcess &sim, const std::string &bus) {
    // Approving the simulator first means the agent skips the "Trust this server? (yes/no): "
    // question that tests without approve() stop at, and goes straight to the credentials prompt.
    approve(dir, sim);
    auto agent = startAgent(dir, {}, bus);
    // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
    // void; a failed step is recorded and the agent is still returned, so the caller's later
    // checks fail with its output.
    EXPECT_TRUE(agent->expect("User name for 127.0.0.1: ")) << agent->output();
    agent->type("alice\n");
    EXPECT_TRUE(agent->expect("Password: ")) << agent->output();
    agent->type(std::string(kPassword) + "\n");
    // Returns as soon as the terminal reports Connected; callers that need the whole session, like
    // the first test, still wait for NACSessionConfig on the simulator.
    EXPECT_TRUE(agent->expect("Status: Connected")) << agent->output();
    return agent;
}

// The credentials prompt after a reconnection: the user name offered is kept.
void logInAgain(PtyProcess &agent) {
    // After a reconnection the prompt offers the previous user name in brackets, and the empty
    // line typed next accepts it; failures here are fatal, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(agent.expect("User name for 127.0.0.1 [alice]: ")) << agent.output();
    agent.type("\n");
    ASSERT_TRUE(agent.expect("Password: ")) << agent.output();
    agent.type(std::string(kPassword) + "\n");
    ASSERT_TRUE(agent.expect("Status: Connected")) << agent.output();
}

bool alive(pid_t pid) {
    // Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
    return ::kill(pid, 0) == 0;
}

std::string lockFileOf(const TempDir &dir) {
    // The first *.lock entry in dir's run directory is taken; with none an empty string comes
    // back, which the lock test rejects.
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("run")))
        if (entry.path().extension() == ".lock") return entry.path();
    return {};
}

// Each test gets a fresh settings directory, its own session bus and a simulator that accepts
// alice, so nothing left by an earlier test can answer.
class SingleAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body, so machines without a usable bus report a skip
        // rather than a failure.
        if (!bus.ok()) GTEST_SKIP() << "no private session bus: " << bus.error();
        ASSERT_TRUE(sim.started()) << sim.error();
        // Written before any agent starts, pointing it at the simulator's port.
        writeSettings(dir, manualSettings(sim.port()));
    }

    // Declared before sim because members are initialized in declaration order and sim's
    // initializer calls dir.file("pdp"); moving dir below sim would use it before it is built.
    TempDir dir;
    PrivateSessionBus bus;
    PdpSimProcess sim{dir.file("pdp"), {"--user", std::string("alice:") + kPassword}};
};

TEST_F(SingleAgent, SecondStartsShowTheRunningAgentAndTheVerbsDriveIt) {
    std::string out;
    // Exit codes of --status across these tests: 0 connected, 1 disconnected or connecting, 3 when
    // no agent answers.
    EXPECT_EQ(sentrel(dir, bus.address(), "--status", &out), 3) << out;
    EXPECT_NE(out.find("no agent is running"), std::string::npos) << out;

    auto agent = connectedAgent(dir, sim, bus.address());
    // The whole first session is set up before the second starts are tried, so the later count of
    // one NACHello is meaningful.
    ASSERT_TRUE(sim.waitForRequests("NACSessionConfig", 1));
    // The server as the agent prints it, host and simulator port, used in the status line and the
    // --status output.
    const std::string server = "127.0.0.1:" + std::to_string(sim.port());

    // A second terminal agent and a tray agent: both exit 0 at once, saying
    // which agent runs, and the running one shows its state.
    EXPECT_EQ(sentrel(dir, bus.address(), "--terminal", &out), 0) << out;
    EXPECT_NE(out.find("the Sentrel agent already runs (process " + std::to_string(agent->pid()) +
                       ", terminal front end); it was asked to show itself"),
              std::string::npos)
        << out;
    // Asked to show itself, the running terminal agent reprints its status line, with a tab
    // between state and server.
    EXPECT_TRUE(agent->expect("Status: Connected\tServer: " + server)) << agent->output();
    // An empty argument list is the default start; it too finds the running agent and exits 0.
    EXPECT_EQ(sentrel(dir, bus.address(), "", &out), 0) << out;
    EXPECT_NE(out.find("already runs"), std::string::npos) << out;
    // The running agent's terminal front end has no preferences window, so the request is answered
    // with that message while the command still exits 0.
    EXPECT_EQ(sentrel(dir, bus.address(), "--preferences", &out), 0) << out;
    EXPECT_NE(out.find("no preferences window"), std::string::npos) << out;
    EXPECT_TRUE(alive(agent->pid()));
    // One session only: the second starts never spoke to the server.
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "NACHello"), 1u);

    EXPECT_EQ(sentrel(dir, bus.address(), "--status", &out), 0) << out;
    // rfind(prefix, 0) == 0 is a starts-with test; the text after "since " holds the connection
    // time, which the test leaves open.
    EXPECT_EQ(out.rfind("connected (" + server + ", user alice, since ", 0), 0u) << out;

    EXPECT_EQ(sentrel(dir, bus.address(), "--disconnect", &out), 0) << out;
    // --disconnect reaches the server as a log-out before the terminal shows Disconnected, and
    // --status then exits 1.
    ASSERT_TRUE(sim.waitForRequests("NacLogOut", 1));
    ASSERT_TRUE(agent->expect("Status: Disconnected")) << agent->output();
    EXPECT_EQ(sentrel(dir, bus.address(), "--status", &out), 1) << out;
    EXPECT_EQ(out.rfind("disconnected (" + server + ")", 0), 0u) << out;

    EXPECT_EQ(sentrel(dir, bus.address(), "--connect", &out), 0) << out;
    // A second NACHello shows --connect began a new session.
    ASSERT_TRUE(sim.waitForRequests("NACHello", 2));
    // Credentials are the agent's own business: asked on its terminal.
    ASSERT_NO_FATAL_FAILURE(logInAgain(*agent));

    EXPECT_EQ(sentrel(dir, bus.address(), "--quit", &out), 0) << out;
    EXPECT_NE(out.find("logged out and quit"), std::string::npos) << out;
    // Waits up to 30 seconds; after --quit the agent must end by itself with exit status 0.
    const int status = agent->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent->output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Two log-outs in all: one from --disconnect and one from --quit, which ends the reconnected
    // session before exiting.
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "NacLogOut"), 2u);
    // With the agent gone --status is back to 3, as before it started.
    EXPECT_EQ(sentrel(dir, bus.address(), "--status", &out), 3) << out;
}

TEST_F(SingleAgent, TheInterfaceIsIntrospectableAndDrivenByGdbus) {
    for (const char *program : {"busctl", "gdbus", "dbus-monitor"})
        if (!testsupport::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    // The match rule limits the log to PropertiesChanged signals, where state changes such as
    // "connecting" and "connected" appear.
    ChildProcess monitor({"dbus-monitor", "--address", bus.address(),
                          "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"},
                         dir.file("monitor.log"));
    // Gives dbus-monitor time to register its match rule before the agent starts; without the
    // pause the early "connecting" signal could be missed and the order check below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto agent = connectedAgent(dir, sim, bus.address());

    // The agent's settings are a test's, not the user's: the well-known name
    // still leads to it while no other agent claims it.
    std::string out;
    // Prepended to every busctl and gdbus command so they address the test's private bus.
    const std::string env = bus.shellPrefix();
    ASSERT_EQ(testsupport::runCommand(env + "busctl --user introspect com.quorvin.Sentrel" + kObject + "2>&1", &out), 0)
        << out;
    // Names with a leading dot match how busctl lists members under their interface, so every
    // method and property of com.quorvin.Sentrel must appear, along with the two standard
    // interfaces.
    for (const char *member : {"com.quorvin.Sentrel", ".Connect", ".Disconnect", ".Reconnect", ".ShowPreferences",
                               ".Quit", ".State", ".Server", ".User", ".LastError", ".ConnectedSince",
                               "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable"})
        EXPECT_NE(out.find(member), std::string::npos) << member << "\n" << out;
    // Nothing on it takes or gives a password, a fingerprint or an answer to
    // a trust question: no method has an argument or a result.
    for (const char *word : {"assword", "ingerprint", "rust", "pprove", "redential"})
        EXPECT_EQ(out.find(word), std::string::npos) << word << "\n" << out;
    EXPECT_EQ(testsupport::runCommand(env + "busctl --user get-property com.quorvin.Sentrel" + kObject +
                                          "com.quorvin.Sentrel State User 2>&1",
                                      &out),
              0);
    // State is a struct of an integer and a string, written (is); while connected it must read 5
    // with "connected", and User is a plain string.
    EXPECT_NE(out.find("(is) 5 \"connected\""), std::string::npos) << out;
    EXPECT_NE(out.find("s \"alice\""), std::string::npos) << out;

    // The monitor saw connecting and then connected.
    const std::string signals = testsupport::readFile(dir.file("monitor.log"));
    // The quotes keep the searches apart: "\"connected\"" cannot match inside "\"connecting\"", so
    // each index is the first signal of that state.
    const size_t connecting = signals.find("\"connecting\"");
    const size_t connected = signals.find("\"connected\"");
    ASSERT_NE(connecting, std::string::npos) << signals;
    ASSERT_NE(connected, std::string::npos) << signals;
    EXPECT_LT(connecting, connected) << signals;

    // The command ends with the interface name and a dot, so each call appends only the method
    // name and any arguments.
    const std::string call = env + "gdbus call --session --dest com.quorvin.Sentrel --object-path" + kObject +
                             "--method com.quorvin.Sentrel.";
    // The terminal front end has no preferences window, so ShowPreferences returns the
    // NotSupported error and gdbus exits non-zero.
    EXPECT_NE(testsupport::runCommand(call + "ShowPreferences 2>&1", &out), 0);
    EXPECT_NE(out.find("com.quorvin.Sentrel.Error.NotSupported"), std::string::npos) << out;
    // Connect takes no arguments, so a call passing a user name must fail.
    EXPECT_NE(testsupport::runCommand(call + "Connect alice 2>&1", &out), 0) << out;
    // "<'mallory'>" is GVariant text for a variant holding a string; setting User must fail with a
    // ReadOnly error.
    EXPECT_NE(testsupport::runCommand(env + "gdbus call --session --dest com.quorvin.Sentrel --object-path" +
                                          kObject + "--method org.freedesktop.DBus.Properties.Set "
                                                    "com.quorvin.Sentrel User \"<'mallory'>\" 2>&1",
                                      &out),
              0);
    EXPECT_NE(out.find("ReadOnly"), std::string::npos) << out;

    ASSERT_EQ(testsupport::runCommand(call + "Disconnect 2>&1", &out), 0) << out;
    ASSERT_TRUE(sim.waitForRequests("NacLogOut", 1));
    ASSERT_TRUE(agent->expect("Status: Disconnected")) << agent->output();
    // After Disconnect, Connect over the bus starts a new session whose credentials are again
    // asked on the agent's terminal.
    ASSERT_EQ(testsupport::runCommand(call + "Connect 2>&1", &out), 0) << out;
    ASSERT_NO_FATAL_FAILURE(logInAgain(*agent));
    // Connect while connected changes nothing.
    ASSERT_EQ(testsupport::runCommand(call + "Connect 2>&1", &out), 0) << out;
    ASSERT_EQ(testsupport::runCommand(call + "Quit 2>&1", &out), 0) << out;
    const int status = agent->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << agent->output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The exact list shows two sessions of hello, method query, authentication, configuration and
    // log-out; the Connect sent while connected added no third NACHello.
    EXPECT_EQ(sim.requestTypes(),
              (std::vector<std::string>{"NACHello", "NacGetSupportedAuthenticationMethods", "NACuserNpassAuth",
                                        "NACSessionConfig", "NacLogOut", "NACHello",
                                        "NacGetSupportedAuthenticationMethods", "NACuserNpassAuth",
                                        "NACSessionConfig", "NacLogOut"}));
}

TEST_F(SingleAgent, AQuestionOpenOnTheTerminalCannotBeAnsweredOnTheBus) {
    if (!testsupport::haveProgram("gdbus")) GTEST_SKIP() << "gdbus is not installed";
    auto agent = startAgent(dir, {}, bus.address());
    // Without approve() the agent stops at the trust question; Connect and Reconnect over the bus
    // exit 0 but must neither answer it nor open a session.
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    std::string out;
    const std::string call = bus.shellPrefix() + "gdbus call --session --dest com.quorvin.Sentrel --object-path" +
                             kObject + "--method com.quorvin.Sentrel.";
    for (const char *method : {"Connect", "Reconnect"})
        EXPECT_EQ(testsupport::runCommand(call + method + " 2>&1", &out), 0) << out;
    // Reads the terminal for 1.5 seconds so any effect of the bus calls has time to appear before
    // the checks.
    agent->drain(std::chrono::milliseconds(1500));
    // No approval reached the database and no session began.
    EXPECT_FALSE(std::filesystem::exists(testsupport::databaseFile(dir)) &&
                 testsupport::readFile(testsupport::databaseFile(dir)).find(sim.fingerprint()) != std::string::npos);
    // An empty list means no request reached the simulator.
    EXPECT_TRUE(sim.requestTypes().empty());
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
}

TEST_F(SingleAgent, AnotherSettingsDirectoryIsAnotherAgent) {
    // A second settings directory aimed at the same simulator; both agents share one bus.
    TempDir other;
    writeSettings(other, manualSettings(sim.port()));
    auto first = startAgent(dir, {}, bus.address());
    ASSERT_TRUE(first->expect("Trust this server? (yes/no): ")) << first->output();
    auto second = startAgent(other, {}, bus.address());
    // Both agents reach the trust question, so the second start was not turned away as a duplicate
    // of the first.
    ASSERT_TRUE(second->expect("Trust this server? (yes/no): ")) << second->output();
    std::string out;
    // Waiting at the trust question counts as connecting: exit 1 and output starting with
    // "connecting".
    EXPECT_EQ(sentrel(other, bus.address(), "--status", &out), 1) << out;
    EXPECT_EQ(out.rfind("connecting", 0), 0u) << out;
    // --quit with dir's settings reaches only the first agent; the second stays alive and still
    // reports through its own directory.
    EXPECT_EQ(sentrel(dir, bus.address(), "--quit", &out), 0) << out;
    EXPECT_TRUE(WIFEXITED(first->waitForExit(std::chrono::seconds(30))));
    EXPECT_TRUE(alive(second->pid()));
    EXPECT_EQ(sentrel(other, bus.address(), "--status", &out), 1) << out;
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*second));
}

TEST_F(SingleAgent, WithoutABusTheLockFileKeepsOneAgentAndAKilledOneLeavesNoBlock) {
    // kNoBus starts the agent with no session bus, leaving the lock file as the only way to find
    // it.
    auto agent = startAgent(dir, {}, kNoBus);
    ASSERT_TRUE(agent->expect("Trust this server? (yes/no): ")) << agent->output();
    const std::string lock = lockFileOf(dir);
    ASSERT_FALSE(lock.empty());
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
    // bits, so the file must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The lock holds the pid, a space, the front end name and a newline, e.g. "4242 terminal\n".
    EXPECT_EQ(testsupport::readFile(lock), std::to_string(agent->pid()) + " terminal\n");

    std::string out;
    // Without a bus the second start names the running agent from the lock file and still exits 0.
    EXPECT_EQ(sentrel(dir, kNoBus, "--terminal", &out), 0) << out;
    EXPECT_NE(out.find("already runs (process " + std::to_string(agent->pid()) + ", terminal front end)"),
              std::string::npos)
        << out;
    EXPECT_EQ(sentrel(dir, kNoBus, "", &out), 0) << out;
    EXPECT_NE(out.find("already runs (process " + std::to_string(agent->pid())), std::string::npos) << out;
    // With no bus to ask for the state, --status exits 3 as with no agent, but names the process
    // it found.
    EXPECT_EQ(sentrel(dir, kNoBus, "--status", &out), 3) << out;
    EXPECT_NE(out.find("An agent runs as process " + std::to_string(agent->pid())), std::string::npos) << out;

    // Killed with no chance to clean up: its lock file stays, and does not block.
    ::kill(agent->pid(), SIGKILL);
    // Reaping the killed child makes sure its pid is gone when the next agent starts.
    agent->waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(std::filesystem::exists(lock));
    auto next = startAgent(dir, {}, kNoBus);
    ASSERT_TRUE(next->expect("Trust this server? (yes/no): ")) << next->output();
    // The stale file is reused: the new agent writes its own pid into it instead of refusing to
    // start.
    EXPECT_EQ(testsupport::readFile(lock), std::to_string(next->pid()) + " terminal\n");
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*next));
}

TEST(SingleAgentOtherUsers, CallsFromAnotherUserAreRefused) {
    // Switching to another uid with setpriv requires root, so other users skip.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    for (const char *program : {"gdbus", "setpriv"})
        if (!testsupport::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    PrivateSessionBus bus(true);
    if (!bus.ok()) GTEST_SKIP() << "no private session bus: " << bus.error();
    TempDir dir;
    PdpSimProcess sim(dir.file("pdp"), {"--user", std::string("alice:") + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    writeSettings(dir, manualSettings(sim.port()));
    // The agent runs as the test's user, root here.
    auto agent = connectedAgent(dir, sim, bus.address());

    // setpriv sets real and effective uid and gid to 65534 and clears supplementary groups, so
    // each gdbus call comes from a user other than the agent's.
    const std::string asNobody = bus.shellPrefix() + "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string target = "gdbus call --session --dest com.quorvin.Sentrel --object-path" + kObject;
    std::string out;
    // A method call and a property read are both refused with AccessDenied; reading is refused as
    // well as changing.
    EXPECT_NE(testsupport::runCommand(asNobody + target + "--method com.quorvin.Sentrel.Disconnect 2>&1", &out), 0);
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
    EXPECT_NE(testsupport::runCommand(asNobody + target +
                                          "--method org.freedesktop.DBus.Properties.Get com.quorvin.Sentrel User 2>&1",
                                      &out),
              0);
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
    // Gives a Disconnect that got through time to reach the simulator before the log-outs are
    // counted.
    agent->drain(std::chrono::milliseconds(500));
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "NacLogOut"), 0u);
    ASSERT_NO_FATAL_FAILURE(testsupport::quitWithCtrlC(*agent));
}

} // namespace

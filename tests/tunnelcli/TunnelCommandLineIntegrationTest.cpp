// sentrel-tunnel driven the way a user drives it: through a pseudo-terminal,
// against the gateway side of the simulator, with a recording helper in place
// of the real one (which needs CAP_NET_ADMIN).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PdpSimProcess.h"
#include "PtyProcess.h"
#include "TestSupport.h"

using testsupport::PdpSimProcess;
using testsupport::PtyProcess;
using testsupport::TempDir;

namespace {

// Holds a space, so it must pass through files and the terminal whole; several tests search all
// output for it to show it is never echoed.
const std::string kPassword = "s3cret pass";

// Both paths hang off SENTREL_BINARY_DIR, which the build defines at compile time.
std::string tunnelExecutable() {
    return std::string(SENTREL_BINARY_DIR) + "/tools/tunnel/sentrel-tunnel";
}
// The real helper, which these tests run only with --dry-run.
std::string helperExecutable() {
    return std::string(SENTREL_BINARY_DIR) + "/tools/tunnel/helper/sentrel-tunnel-helper";
}

// A stand-in for the helper: appends each configuration it reads to
// DIR/helper.record and answers it with verdict; once its input is closed, it
// notes that in DIR/helper.closed.
std::string recordingHelper(const TempDir &dir, const std::string &verdict = "status=applied") {
    // The script reads an 11-byte header, the "0x", eight hex digits and line feed that
    // parseHeader accepts, records it, then copies that many bytes; $((header)) makes the shell
    // read the hex, so 0x0000012c copies 300 bytes. An empty read, once input is closed, ends the
    // loop.
    const std::string path = dir.file("helper.sh");
    // Single quotes keep the temporary path a single word inside the script.
    const std::string record = "'" + dir.file("helper.record") + "'";
    testsupport::writeFile(path, "#!/bin/sh\nwhile header=$(head -c 11) && [ -n \"$header\" ]; do\n"
                                 "  printf '%s\\n' \"$header\" >> " +
                                     record +
                                     "\n"
                                     "  head -c $((header)) >> " +
                                     record +
                                     "\n"
                                     "  echo '" +
                                     verdict +
                                     "'\n"
                                     "done\n"
                                     "echo closed > '" +
                                     dir.file("helper.closed") + "'\n");
    // Executable by everyone, so a user the directory is handed to can still run it.
    chmod(path.c_str(), 0755);
    return path;
}

// Overlapping matches count too, since each search resumes one character after the last match.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waits until the file holds at least count occurrences of what.
bool waitForFile(const std::string &path, const std::string &what, size_t count = 1) {
    // Polls every 50 ms for up to 30 s, re-reading the whole file each time; false means the count
    // was never reached.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        // The file may not exist yet while the helper or child has not written it, hence the check
        // before reading.
        if (std::filesystem::exists(path) && occurrences(testsupport::readFile(path), what) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// sentrel-tunnel connect run as nobody (through setpriv, with no groups) against
// sim, alice's password in a file of nobody's own (mode 0600), the recording
// helper, and the test's directory given to nobody; its output in
// DIR/tunnel.log. Nothing when the files could not be given away.
std::unique_ptr<testsupport::ChildProcess> connectAsNobody(const TempDir &dir, const PdpSimProcess &sim,
                                                           const std::vector<std::string> &extra = {}) {
    const std::string file = dir.file("password");
    testsupport::writeFile(file, kPassword + "\n");
    // Mode 0600, and then owned by uid 65534, so only its new owner can read the password.
    chmod(file.c_str(), 0600);
    const std::string helper = recordingHelper(dir);
    // The directory also goes to that uid, with mode 0755, so the process run under setpriv can
    // reach the password and helper inside it.
    chmod(dir.path().c_str(), 0755);
    // chown needs privilege; without it the caller gets nullptr, and both callers skip unless run
    // as root.
    if (chown(file.c_str(), 65534, 65534) != 0 || chown(dir.path().c_str(), 65534, 65534) != 0)
        return nullptr;
    // setpriv switches the real and effective ids and clears supplementary groups, so no inherited
    // group makes the child a member of the exempt group. --fingerprint and --cn trust the
    // simulator outright, so nothing is asked and no known-gateways file is needed.
    std::vector<std::string> argv{"setpriv",
                                  "--reuid",
                                  "nobody",
                                  "--regid",
                                  "nogroup",
                                  "--clear-groups",
                                  tunnelExecutable(),
                                  "connect",
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  std::to_string(sim.port()),
                                  "--fingerprint",
                                  sim.fingerprint(),
                                  "--cn",
                                  sim.cn(),
                                  "--user",
                                  "alice",
                                  "--password-file",
                                  file,
                                  "--helper",
                                  helper};
    // Extra options go last, after --helper.
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Only XDG_CONFIG_HOME is given here, not the fixture's HOME; the child's output lands in
    // DIR/tunnel.log.
    return std::make_unique<testsupport::ChildProcess>(
        argv, dir.file("tunnel.log"),
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", dir.file("config")}});
}

// Runs sentrel-tunnel inside a pseudo-terminal, with its configuration and home pointing into a
// fresh temporary directory, so no test reads or writes the user's own known gateways.
class TunnelCommandLine : public ::testing::Test {
protected:
    std::map<std::string, std::string> environment() const {
        // HOME as well as XDG_CONFIG_HOME, so neither way of finding the configuration leaves the
        // temporary directory.
        return {{"XDG_CONFIG_HOME", dir.file("config")}, {"HOME", dir.path()}};
    }
    // Where the tool keeps approvals under XDG_CONFIG_HOME; tests check whether it exists, its
    // mode and its content.
    std::string knownGateways() const { return dir.file("config/Sentrel/known-gateways"); }

    std::unique_ptr<PtyProcess> start(const PdpSimProcess &sim, const std::string &command,
                                      std::vector<std::string> extra = {}) {
        // Host and port always come first, pointing at the simulator on the loopback address; each
        // test's own options follow.
        std::vector<std::string> argv{tunnelExecutable(), command,  "--host",
                                      "127.0.0.1",        "--port", std::to_string(sim.port())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<PtyProcess>(argv, environment());
    }

    // The known-gateways file as an earlier approval of the simulator leaves it.
    void approve(const PdpSimProcess &sim, const std::string &fingerprint = {}) {
        // One line holding host:port, fingerprint and common name separated by tabs, the layout
        // KnownGateways reads. A non-empty fingerprint replaces the simulator's to stage a changed
        // certificate.
        std::filesystem::create_directories(dir.file("config/Sentrel"));
        testsupport::writeFile(knownGateways(), "127.0.0.1:" + std::to_string(sim.port()) + "\t" +
                                                    (fingerprint.empty() ? sim.fingerprint() : fingerprint) +
                                                    "\t" + sim.cn() + "\n");
    }

    static int exitCode(PtyProcess &process) {
        // Waits up to 60 s; anything but a normal exit, such as death by a signal, gives -1, which
        // matches no expected code.
        const int status = process.waitForExit(std::chrono::seconds(60));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // New for each test, since gtest builds a fresh fixture for every TEST_F.
    TempDir dir;
};

TEST_F(TunnelCommandLine, VerifyAsksOnFirstContactAndRemembersTheAnswer) {
    PdpSimProcess sim(dir.file("sim"), {});
    ASSERT_TRUE(sim.started()) << sim.error();

    // First contact: no known-gateways file exists yet, so verify shows the name and fingerprint
    // and asks.
    auto first = start(sim, "verify");
    ASSERT_TRUE(first->expect("Common name: " + sim.cn())) << first->output();
    ASSERT_TRUE(first->expect("Fingerprint: " + sim.fingerprint())) << first->output();
    ASSERT_TRUE(first->expect("Trust this gateway? (yes/no): ")) << first->output();
    // An answer that is neither yes nor no is asked again, not taken as no.
    first->type("maybe\n");
    ASSERT_TRUE(first->expect("Please type yes or no: ")) << first->output();
    // A capitalised Yes is accepted, and the answer is then written to the known-gateways file.
    first->type("Yes\n");
    EXPECT_EQ(exitCode(*first), 0) << first->output();

    struct stat st {};
    ASSERT_EQ(stat(knownGateways().c_str(), &st), 0);
    // The new file is private to the user, mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(testsupport::readFile(knownGateways()).find(sim.fingerprint()), std::string::npos);

    // The stored fingerprint matches, so the second run neither asks nor fails, yet still shows
    // the fingerprint.
    auto second = start(sim, "verify");
    EXPECT_EQ(exitCode(*second), 0) << second->output();
    EXPECT_EQ(second->output().find("Trust this gateway"), std::string::npos) << second->output();
    EXPECT_NE(second->output().find("Fingerprint: " + sim.fingerprint()), std::string::npos);
    // Verify sends no protocol request: the simulator saw none across both runs.
    EXPECT_TRUE(sim.requestTypes().empty());
}

// A declined gateway and one whose certificate changed get nothing: no login,
// no approval written.
TEST_F(TunnelCommandLine, UnapprovedGatewaysGetNothing) {
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    // Login options and a recording helper are given, so only the approval step can stop the
    // tunnel.
    const std::vector<std::string> login{"--user", "alice", "--helper", recordingHelper(dir)};

    auto declined = start(sim, "connect", login);
    ASSERT_TRUE(declined->expect("Trust this gateway? (yes/no): ")) << declined->output();
    // n counts as no; declining ends with code 4 before anything is written.
    declined->type("n\n");
    EXPECT_EQ(exitCode(*declined), 4) << declined->output();
    EXPECT_FALSE(std::filesystem::exists(knownGateways()));

    // A fingerprint in the same form as the simulator's but different, stored as if approved
    // earlier.
    const std::string other = "ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE";
    approve(sim, other);
    auto changed = start(sim, "connect", login);
    // A mismatch gives code 5, with no question and no password prompt, and the old approval is
    // kept, not overwritten.
    EXPECT_EQ(exitCode(*changed), 5) << changed->output();
    EXPECT_NE(changed->output().find("CERTIFICATE HAS CHANGED"), std::string::npos) << changed->output();
    EXPECT_EQ(changed->output().find("Password"), std::string::npos) << changed->output();
    EXPECT_NE(testsupport::readFile(knownGateways()).find(other), std::string::npos);

    // Neither refusal reached a login or the helper.
    EXPECT_TRUE(sim.requestTypes().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("helper.record")));
}

// The gateway names its certificate: bidi overrides and isolates, zero-width
// characters and line separators in that name reach the terminal as "?", so
// the name cannot show reversed, hide a difference or add lines.
TEST_F(TunnelCommandLine, AGatewaysNameReachesTheTerminalWithoutItsControls) {
    const std::string cn = "gw.\u202Elive.moc\u2028Trust: yes\u2066x\u2069\u200By";
    PdpSimProcess sim(dir.file("sim"), {"--cn", cn});
    ASSERT_TRUE(sim.started()) << sim.error();
    auto verify = start(sim, "verify");
    // The "\r\n" right after the name shows that nothing in it ended or hid a line; the
    // pseudo-terminal writes each line end as CR LF.
    ASSERT_TRUE(verify->expect("Common name: gw.?live.moc?Trust: yes?x??y\r\n")) << verify->output();
    ASSERT_TRUE(verify->expect("Trust this gateway? (yes/no): ")) << verify->output();
    verify->type("no\n");
    EXPECT_EQ(exitCode(*verify), 4) << verify->output();
    // The raw UTF-8 forms must appear nowhere in the output, not only on the name line.
    for (const char *raw : {"\u202E", "\u2028", "\u2066", "\u2069", "\u200B"})
        EXPECT_EQ(verify->output().find(raw), std::string::npos) << verify->output();
}

// A name approved for one gateway, presented with another key by another
// gateway: a changed certificate, refused with the warning naming the gateway
// it was approved for; nothing is asked or sent.
TEST_F(TunnelCommandLine, AKnownNameWithAnotherKeyAtAnotherGatewayIsAChange) {
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    std::filesystem::create_directories(dir.file("config/Sentrel"));
    const std::string other = "ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE";
    // An approval for another host, gw1.example.test:443, with the simulator's common name but
    // another fingerprint.
    testsupport::writeFile(knownGateways(), "gw1.example.test:443\t" + other + "\t" + sim.cn() + "\n");
    auto changed = start(sim, "connect", {"--user", "alice", "--helper", recordingHelper(dir)});
    // The same code 5 as a changed certificate at the same address, and the warning names where
    // the name was approved.
    EXPECT_EQ(exitCode(*changed), 5) << changed->output();
    EXPECT_NE(changed->output().find("CERTIFICATE HAS CHANGED"), std::string::npos) << changed->output();
    EXPECT_NE(changed->output().find("approved for the gateway gw1.example.test:443"), std::string::npos)
        << changed->output();
    EXPECT_EQ(changed->output().find("Trust this gateway"), std::string::npos) << changed->output();
    EXPECT_TRUE(sim.requestTypes().empty());
}

// Password login, the configuration handed to the helper, new keys sent to the
// same helper before the old ones expire, and Ctrl-C closing its input.
TEST_F(TunnelCommandLine, ConnectsWithPasswordRekeysAndStopsOnCtrlC) {
    // A 4-second key lifetime makes the simulator require new keys while the test waits.
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword, "--gw-key-lifetime", "4"});
    ASSERT_TRUE(sim.started()) << sim.error();
    approve(sim);
    auto tunnel = start(sim, "connect", {"--helper", recordingHelper(dir)});
    // With no --user the tool asks for the user name first, then the password.
    ASSERT_TRUE(tunnel->expect("User name: ")) << tunnel->output();
    tunnel->type("alice\n");
    ASSERT_TRUE(tunnel->expect("Password for alice: ")) << tunnel->output();
    tunnel->type(kPassword + "\n");
    ASSERT_TRUE(tunnel->expect("Tunnel up.")) << tunnel->output();

    const std::string record = dir.file("helper.record");
    // Two lifetime= lines mean two configurations reached the same helper: the first, and one
    // after a rekey.
    ASSERT_TRUE(waitForFile(record, "lifetime=", 2)) << tunnel->output();
    // Ctrl-C, byte 0x03, typed on the terminal.
    tunnel->type("\x03");
    ASSERT_TRUE(tunnel->expect("Tunnel stopped.")) << tunnel->output();
    EXPECT_EQ(exitCode(*tunnel), 0) << tunnel->output();
    // Stopping closed the helper's input, so the script's loop ended and it wrote helper.closed.
    EXPECT_TRUE(std::filesystem::exists(dir.file("helper.closed")));

    const std::string conf = testsupport::readFile(record);
    // The record opens with the first configuration's header; its length is below 0x10000, so the
    // first six characters are 0x0000.
    EXPECT_EQ(conf.rfind("0x0000", 0), 0u) << conf;
    EXPECT_NE(conf.find("\nnet-conf=true\nom-addr="), std::string::npos) << conf;
    EXPECT_EQ(tunnel->output().find(kPassword), std::string::npos) << "echoed: " << tunnel->output();
    // As many logins as key exchanges: each key exchange comes with its own UserPass, at least two
    // in all.
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "UserPass"),
              testsupport::countOf(sim.requestTypes(), "KeyManagement"));
    EXPECT_GE(testsupport::countOf(sim.requestTypes(), "KeyManagement"), 2u);
}

// Challenges answered on the terminal, and the real helper (in its dry run,
// which needs no capability) given the configuration: its plan names the
// office-mode address the simulator handed out.
TEST_F(TunnelCommandLine, ConnectsAnsweringTheGatewaysChallenges) {
    // Two challenges, each split at '=' into prompt and answer, and an office network to hand out.
    PdpSimProcess sim(dir.file("sim"), {"--gw-challenge", "Token code:=123456", "--gw-challenge", "PIN=9876",
                                        "--gw-office-network", "10.77.0.0/24"});
    ASSERT_TRUE(sim.started()) << sim.error();
    approve(sim);
    auto tunnel = start(
        sim, "connect",
        {"--auth", "r", "--user", "alice", "--helper", helperExecutable(), "--helper-arg", "--dry-run"});
    // The prompt ends in a single ": " whether or not the challenge text has its own colon, as
    // Token code: and PIN show.
    ASSERT_TRUE(tunnel->expect("The gateway asks: Token code: ")) << tunnel->output();
    tunnel->type("123456\n");
    ASSERT_TRUE(tunnel->expect("The gateway asks: PIN: ")) << tunnel->output();
    tunnel->type("9876\n");
    ASSERT_TRUE(tunnel->expect("add address 10.77.0.")) << tunnel->output();
    ASSERT_TRUE(tunnel->expect("Tunnel up.")) << tunnel->output();
    tunnel->type("\x03");
    ASSERT_TRUE(tunnel->expect("Tunnel stopped.")) << tunnel->output();
    EXPECT_EQ(exitCode(*tunnel), 0) << tunnel->output();
    EXPECT_EQ(tunnel->output().find("123456"), std::string::npos) << "echoed: " << tunnel->output();
    // The exact request order: one MultiChallange per challenge, then settings and a single key
    // exchange.
    EXPECT_EQ(sim.requestTypes(),
              (std::vector<std::string>{"ClientHello", "LocationAwareness", "UserPass", "MultiChallange",
                                        "MultiChallange", "ClientSettings", "KeyManagement"}));
}

// The gateway's desktop policy reaches the helper beside the configuration:
// the real helper's dry run prints the ruleset of the rules for the user's group
// (and "All Users") and, after a rekey that brings a changed policy, the new one;
// --no-desktop-policy hands it nothing.
TEST_F(TunnelCommandLine, HandsTheUsersDesktopPolicyToTheHelperAndItsChanges) {
    const std::string groups = dir.file("groups");
    const std::string policy = dir.file("desktop");
    // alice is in staff, so of the rules below only staff-block and the "All Users" rule apply to
    // her.
    testsupport::writeFile(groups, "alice: staff\nbob: contractors\n");
    // Builds one policy rule in the gateway's text form: a source group, a destination host, a TCP
    // port and an action, with logging.
    const auto rule = [](const std::string &name, const std::string &group, const std::string &host,
                         const std::string &port, const std::string &action) {
        return ":" + name + " ( :src ( :compound ( : (" + group + " :at (Any))))\n" +
               "  :dst ( : (h :type (host) :ipaddr (" + host + ")))\n" + "  :svc ( : (s :type (TCP) :port (" +
               port + ") :src_port ()))\n  :act (" + action + ") :trk (Log))\n";
    };
    // Three rules, one for each group and action; the contractors rule must not reach alice's
    // ruleset.
    testsupport::writeFile(policy, "(policy\n" + rule("staff-block", "staff", "10.20.0.1", "23", "Block") +
                                       rule("others-accept", "contractors", "10.20.0.2", "80", "Accept") +
                                       rule("all-encrypt", "\"All Users\"", "10.20.0.3", "443", "Encrypt") +
                                       ")\n");
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword, "--gw-key-lifetime", "4",
                                        "--gw-user-groups", groups, "--gw-desktop-policy", policy});
    ASSERT_TRUE(sim.started()) << sim.error();
    approve(sim);
    // The password comes from a file, so no prompt gets in the way of the expect calls below.
    testsupport::writeFile(dir.file("password"), kPassword + "\n");
    const std::vector<std::string> login{
        "--user",           "alice",        "--password-file", dir.file("password"), "--helper",
        helperExecutable(), "--helper-arg", "--dry-run"};
    auto tunnel = start(sim, "connect", login);
    ASSERT_TRUE(tunnel->expect("Desktop policy ")) << tunnel->output();
    // The Encrypt rule for "All Users" becomes a match on destination and port with an oifname.
    ASSERT_TRUE(tunnel->expect("ip daddr 10.20.0.3 tcp dport 443 oifname")) << tunnel->output();
    EXPECT_TRUE(tunnel->expect("comment \"2 :all-encrypt encrypt\"")) << tunnel->output();
    const std::string first = tunnel->output();
    // Two rules, staff-block and all-encrypt, with the contractors rule left out.
    EXPECT_NE(first.find("2 rules apply to you"), std::string::npos) << first;
    // A Block rule becomes a logged reject with a TCP reset, its rule name in the log prefix.
    EXPECT_NE(first.find("ip daddr 10.20.0.1 tcp dport 23 log prefix \"sentrel :staff-block block: \" level "
                         "info reject with tcp reset"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("10.20.0.2"), std::string::npos) << "another group's rule: " << first;

    // The gateway changes the policy: the next key exchange brings it along.
    testsupport::writeFile(policy, "(policy\n" +
                                       rule("staff-accept", "staff", "10.20.0.9", "8080", "Accept") + ")\n");
    // The policy file was rewritten while the tunnel runs; the rekey forced by the 4-second
    // lifetime prints the new single rule.
    ASSERT_TRUE(tunnel->expect("ip daddr 10.20.0.9 tcp dport 8080 log prefix")) << tunnel->output();
    EXPECT_NE(tunnel->output().find("1 rules apply to you"), std::string::npos) << tunnel->output();
    tunnel->type("\x03");
    ASSERT_TRUE(tunnel->expect("Tunnel stopped.")) << tunnel->output();
    EXPECT_EQ(exitCode(*tunnel), 0) << tunnel->output();

    // The same login with --no-desktop-policy: the tunnel comes up, the notice says the policy is
    // not enforced, and no ruleset is printed.
    std::vector<std::string> skipping = login;
    skipping.push_back("--no-desktop-policy");
    auto unenforced = start(sim, "connect", skipping);
    ASSERT_TRUE(unenforced->expect("Tunnel up.")) << unenforced->output();
    unenforced->type("\x03");
    ASSERT_TRUE(unenforced->expect("Tunnel stopped.")) << unenforced->output();
    EXPECT_NE(unenforced->output().find("desktop policy is not enforced (--no-desktop-policy)"),
              std::string::npos)
        << unenforced->output();
    EXPECT_EQ(unenforced->output().find("nftables"), std::string::npos) << unenforced->output();
}

// Leaving the policy out is not for every user: anyone outside root and the
// administrator's group is refused before the gateway hears of the tunnel.
TEST_F(TunnelCommandLine, OnlyThoseAllowedMayLeaveTheDesktopPolicyOut) {
    // Running as another user needs root to give files away and setpriv to switch ids.
    if (geteuid() != 0 || !testsupport::haveProgram("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run it as another user";
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    // nobody, with no groups, is neither root nor in the exempt group.
    const auto tunnel = connectAsNobody(dir, sim, {"--no-desktop-policy"});
    ASSERT_NE(tunnel, nullptr);
    const int status = tunnel->wait(std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << status << tunnel->output();
    // Code 2, as for bad arguments, with the group named in the message.
    EXPECT_EQ(WEXITSTATUS(status), 2) << tunnel->output();
    EXPECT_NE(tunnel->output().find("--no-desktop-policy is for root and the members of the group "
                                    "sentrel-policy-exempt"),
              std::string::npos)
        << tunnel->output();
    EXPECT_TRUE(sim.requestTypes().empty()) << "the gateway heard of it";
}

// A certificate from enrollment, renewed in place, then used for both
// certificate logins: from the PKCS#12 file, and as a certificate whose key
// stays in sentrel-tunnel.
TEST_F(TunnelCommandLine, EnrollsRenewsAndLogsInWithTheCertificate) {
    // The openssl program unpacks the PKCS#12 file below.
    if (!testsupport::haveProgram("openssl")) GTEST_SKIP() << "needs the openssl program";
    // Enrollment for alice accepts this registration key.
    PdpSimProcess sim(dir.file("sim"), {"--gw-regkey", "alice=REG-KEY-42"});
    ASSERT_TRUE(sim.started()) << sim.error();
    approve(sim);
    const std::string p12 = dir.file("alice.p12");
    const std::string password = "Tunnel4Me";

    auto enroll = start(sim, "enroll", {"--p12", p12});
    ASSERT_TRUE(enroll->expect("Registration key: ")) << enroll->output();
    enroll->type("REG-KEY-42\n");
    ASSERT_TRUE(enroll->expect("New certificate file password: ")) << enroll->output();
    // A password that fails the strength rule is asked for again.
    enroll->type("weak\n");
    ASSERT_TRUE(enroll->expect("does not meet the rule")) << enroll->output();
    ASSERT_TRUE(enroll->expect("New certificate file password: ")) << enroll->output();
    enroll->type(password + "\n");
    ASSERT_TRUE(enroll->expect("Repeat the password: ")) << enroll->output();
    enroll->type(password + "\n");
    ASSERT_TRUE(enroll->expect("Certificate written to " + p12)) << enroll->output();
    EXPECT_EQ(exitCode(*enroll), 0) << enroll->output();
    EXPECT_EQ(enroll->output().find("REG-KEY-42"), std::string::npos) << "echoed: " << enroll->output();
    const std::string pem = dir.file("alice.pem");
    // -nodes writes the key unencrypted beside the certificate into a PEM file, later given as
    // both --cert and --key; with a wrong password the command fails.
    const std::string unpack =
        "openssl pkcs12 -in '" + p12 + "' -passin pass:" + password + " -nodes -out '" + pem + "'";
    ASSERT_EQ(testsupport::runCommand(unpack), 0);
    const std::string enrolled = testsupport::readFile(p12);

    testsupport::writeFile(dir.file("p12pass"), password + "\n");
    std::string output;
    // renew runs without a terminal: its password comes from a file, the approval file is named
    // directly, and standard input is /dev/null.
    EXPECT_EQ(testsupport::runCommand("'" + tunnelExecutable() + "' renew --host 127.0.0.1 --port " +
                                          std::to_string(sim.port()) + " --p12 '" + p12 +
                                          "' --p12-password-file '" + dir.file("p12pass") +
                                          "' --known-gateways '" + knownGateways() + "' </dev/null",
                                      &output),
              0)
        << output;
    // Renewal rewrites the same file, so its bytes differ from the enrolled ones.
    EXPECT_NE(testsupport::readFile(p12), enrolled);
    // Unpacking again checks that the renewed file opens with the same password, and puts its
    // certificate and key into alice.pem for the login below.
    ASSERT_EQ(testsupport::runCommand(unpack), 0);

    // --auth c logs in from the PKCS#12 file and asks for its password on the terminal.
    auto fromFile = start(sim, "connect", {"--auth", "c", "--p12", p12, "--helper", recordingHelper(dir)});
    ASSERT_TRUE(fromFile->expect("Password of " + p12 + ": ")) << fromFile->output();
    fromFile->type(password + "\n");
    ASSERT_TRUE(fromFile->expect("Tunnel up.")) << fromFile->output();
    fromFile->type("\x03");
    EXPECT_EQ(exitCode(*fromFile), 0) << fromFile->output();

    // --auth t reads the PEM certificate and unencrypted key and asks nothing.
    auto withKey =
        start(sim, "connect", {"--auth", "t", "--cert", pem, "--key", pem, "--helper", recordingHelper(dir)});
    ASSERT_TRUE(withKey->expect("Tunnel up.")) << withKey->output();
    withKey->type("\x03");
    EXPECT_EQ(exitCode(*withKey), 0) << withKey->output();

    // Two certificate logins, each with its own key exchange; enrollment and renewal add neither.
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "CertAuth"), 2u);
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "KeyManagement"), 2u);
}

// Without a terminal nothing is asked: each case ends with its documented code.
TEST_F(TunnelCommandLine, ExitCodesWithoutATerminal) {
    // The codes as the cases below use them: 2 for argument errors, 3 when no credential can be
    // read, 4 for a gateway never approved, 5 for a changed certificate, 6 when the helper fails
    // or is missing, 1 for a wrong password or an unreachable gateway or proxy, and 0 for success.
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    testsupport::writeFile(dir.file("good"), kPassword + "\n");
    testsupport::writeFile(dir.file("bad"), "wrong\n");
    testsupport::writeFile(dir.file("quitter.sh"), "#!/bin/sh\nexit 3\n");
    chmod(dir.file("quitter.sh").c_str(), 0755);
    // No fingerprint, so the gateway is unknown and a run that needs trust cannot get it.
    const std::string gateway = "--host 127.0.0.1 --port " + std::to_string(sim.port());
    // trusted pins the simulator's fingerprint and name, so approval is settled without any file.
    const std::string trusted = gateway + " --fingerprint '" + sim.fingerprint() + "' --cn " + sim.cn();
    const std::string helper = " --helper " + recordingHelper(dir);
    const struct {
        std::string arguments;
        int code;
    } cases[] = {
        {"", 2},
        {"verify", 2},
        {"frobnicate " + gateway, 2},
        {"connect " + gateway + " --password " + kPassword, 2},
        {"connect " + gateway + " --auth x", 2},
        {"verify " + gateway + " --port 70000", 2},
        {"verify " + gateway + " --fingerprint 'ACE ACE'", 2},
        {"renew " + gateway, 2},
        {"verify " + gateway + " --user alice", 2},
        {"verify " + gateway, 4},
        {"connect " + trusted + " --user alice" + helper, 3},
        {"connect " + trusted + helper + " --password-file " + dir.file("good"), 3},
        {"connect " + trusted + " --user alice --password-file " + dir.file("missing") + helper, 3},
        {"connect " + trusted + " --user alice --password-file " + dir.file("bad") + helper, 1},
        {"verify --host 127.0.0.1 --port " + std::to_string(testsupport::freeLoopbackPort()), 1},
        {"verify " + gateway + " --fingerprint 'ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE ACE' --cn " +
             sim.cn(),
         5},
        {"connect " + trusted + " --user alice --password-file " + dir.file("good") + " --helper " +
             dir.file("quitter.sh"),
         6},
        {"connect " + trusted + " --user alice --password-file " + dir.file("good") + " --helper " +
             dir.file("missing"),
         6},
        {"enroll " + gateway + " --p12 " + dir.file("good"), 1},
        // A proxy that is not there: the gateway itself would have answered.
        {"verify " + trusted + " --proxy 127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()), 1},
        {"verify " + trusted, 0},
    };
    for (const auto &c : cases) {
        std::string output;
        // Run through the shell with input from /dev/null and stderr merged in, so a failure shows
        // why.
        const int rc =
            testsupport::runCommand("XDG_CONFIG_HOME='" + dir.file("config") + "' '" + tunnelExecutable() +
                                        "' " + c.arguments + " </dev/null 2>&1",
                                    &output);
        EXPECT_EQ(rc, c.code) << c.arguments << "\n" << output;
    }
    // No case wrote an approval, not even those that trusted the gateway by --fingerprint.
    EXPECT_FALSE(std::filesystem::exists(knownGateways()));
}

// "Tunnel up" only once the helper said the configuration is applied; a
// refusal ends the connect with the helper's reason.
TEST_F(TunnelCommandLine, SaysTunnelUpOnlyOnceTheHelperAppliedIt) {
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    testsupport::writeFile(dir.file("good"), kPassword + "\n");
    // A trusted, non-interactive connect; only the helper varies.
    const std::string command = "XDG_CONFIG_HOME='" + dir.file("config") + "' '" + tunnelExecutable() +
                                "' connect --host 127.0.0.1 --port " + std::to_string(sim.port()) +
                                " --fingerprint '" + sim.fingerprint() + "' --cn " + sim.cn() +
                                " --user alice --password-file " + dir.file("good") + " --helper ";
    std::string output;
    // The recording helper answers "status=refused ...", and the run ends with code 6, the
    // helper's code.
    EXPECT_EQ(testsupport::runCommand(
                  command + recordingHelper(dir, "status=refused configuration refused: no, thanks") +
                      " </dev/null",
                  &output),
              6)
        << output;
    // The reason shown is the verdict's text after "status=".
    EXPECT_NE(output.find(
                  "the tunnel helper did not bring the tunnel up: refused configuration refused: no, thanks"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Tunnel up"), std::string::npos) << output;
    // The tool still closed the helper's input after the refusal; this is waited for because the
    // script writes the file only once its loop ends.
    EXPECT_TRUE(waitForFile(dir.file("helper.closed"), "closed"));
}

// Ctrl-C while the password file is a FIFO that nobody writes yet: the wait in
// open() ends, and the exit status is the one for an interrupt.
TEST_F(TunnelCommandLine, CtrlCWhileAPasswordFifoWaitsForItsWriterExits130) {
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    const std::string fifo = dir.file("password.fifo");
    // Opening a FIFO for reading blocks until a writer appears, and none ever does.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Not on a pseudo-terminal, so the interrupt is sent with kill below.
    testsupport::ChildProcess tunnel({tunnelExecutable(), "connect", "--host", "127.0.0.1", "--port",
                                      std::to_string(sim.port()), "--fingerprint", sim.fingerprint(), "--cn",
                                      sim.cn(), "--user", "alice", "--password-file", fifo, "--helper",
                                      recordingHelper(dir)},
                                     dir.file("tunnel.log"), environment());
    // Blocked in open() of the FIFO: its wait channel says so.
    const std::string wchan = "/proc/" + std::to_string(tunnel.pid()) + "/wchan";
    // Polls /proc/PID/wchan for up to 30 s for either wait-channel name; on time-out the signal is
    // sent all the same.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end &&
           testsupport::readFile(wchan).find("fifo") == std::string::npos &&
           testsupport::readFile(wchan).find("partner") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // SIGINT sent directly, in place of a Ctrl-C typed on a terminal.
    ASSERT_EQ(kill(tunnel.pid(), SIGINT), 0);
    const int status = tunnel.wait(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << tunnel.output();
    // 130 is 128 plus SIGINT's number 2, the shell's convention for death by that signal, here
    // reached by a normal exit.
    EXPECT_EQ(WEXITSTATUS(status), 130) << tunnel.output();
    EXPECT_NE(tunnel.output().find("sentrel-tunnel: interrupted"), std::string::npos) << tunnel.output();
    // The interruption is reported as such, not as a failed open with EINTR's message.
    EXPECT_EQ(tunnel.output().find("Interrupted system call"), std::string::npos) << tunnel.output();
}

// A password file other users can read is used with a warning, or refused with
// --strict-secret-files, as ssh treats a key file.
TEST_F(TunnelCommandLine, WarnsOfOrRefusesASecretFileOthersCanRead) {
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    const std::string file = dir.file("password");
    testsupport::writeFile(file, kPassword + "\n");
    // Readable by the group, so users other than the owner can read it.
    chmod(file.c_str(), 0640);
    const std::string command = "XDG_CONFIG_HOME='" + dir.file("config") + "' '" + tunnelExecutable() +
                                "' connect --host 127.0.0.1 --port " + std::to_string(sim.port()) +
                                " --fingerprint '" + sim.fingerprint() + "' --cn " + sim.cn() +
                                " --user alice --password-file " + file + " --helper " + recordingHelper(dir);
    // The full warning printed when the file is used all the same, with the mode and a chmod
    // command.
    const std::string warning = "warning: " + file +
                                " holds a secret and other users can read it (mode 0640); "
                                "make it private with: chmod 600 " +
                                file;
    std::string output;
    // With --strict-secret-files the run ends with code 3 and the same text as an error, without
    // the warning prefix.
    EXPECT_EQ(testsupport::runCommand(command + " --strict-secret-files </dev/null", &output), 3) << output;
    EXPECT_NE(output.find(file + " holds a secret and other users can read it (mode 0640)"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;
    EXPECT_EQ(testsupport::countOf(sim.requestTypes(), "UserPass"), 0u) << "refused before the login";

    // Used all the same without the option.
    testsupport::ChildProcess tunnel({"/bin/sh", "-c", command + " </dev/null"}, dir.file("tunnel.log"));
    // The key exchange reached the simulator, and the log then shows the tunnel up along with the
    // warning.
    ASSERT_TRUE(sim.waitForRequests("KeyManagement", 1)) << tunnel.output();
    ASSERT_TRUE(waitForFile(dir.file("tunnel.log"), "Tunnel up.")) << tunnel.output();
    EXPECT_NE(tunnel.output().find(warning), std::string::npos) << tunnel.output();
}

// While connected the process holds the password: it makes no core file and
// other processes of the same user cannot read its memory (its /proc files
// belong to root, not to the user, once it is not dumpable).
TEST_F(TunnelCommandLine, HoldsItsSecretsOutOfCoreFilesAndOtherProcesses) {
    if (geteuid() != 0 || !testsupport::haveProgram("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run it as another user";
    PdpSimProcess sim(dir.file("sim"), {"--user", "alice:" + kPassword});
    ASSERT_TRUE(sim.started()) << sim.error();
    // Run as nobody, so the owner of its /proc files shows whether the process is dumpable.
    const auto started = connectAsNobody(dir, sim);
    ASSERT_NE(started, nullptr);
    testsupport::ChildProcess &tunnel = *started;
    ASSERT_TRUE(waitForFile(dir.file("tunnel.log"), "Tunnel up.")) << tunnel.output();
    const std::string proc = "/proc/" + std::to_string(tunnel.pid());
    struct stat st {};
    // environ owned by uid 0, not by the process's own user, means it made itself not dumpable.
    ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's files belong to its user";
    // Soft and hard core file sizes are both 0, so no core file can be written.
    EXPECT_NE(
        testsupport::readFile(proc + "/limits").find("Max core file size        0                    0"),
        std::string::npos);
}

} // namespace

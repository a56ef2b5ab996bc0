// The sentrel-pdp-sim program as a tester (or another test) runs it: command
// line, first start, the words it prints, faults by occurrence and at run time,
// the request record, and a clean stop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "ccc/ccc.h"

using testsupport::ChildProcess;
using testsupport::TempDir;

namespace {

// Location of the simulator binary inside the build tree, built from the SENTREL_BINARY_DIR macro.
const std::string kSim = std::string(SENTREL_BINARY_DIR) + "/tools/pdp-sim/sentrel-pdp-sim";

// Waits for the "listening" line and returns what the program printed by then.
std::string waitForListening(ChildProcess &child, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    // Polls the child's output every 20 ms until the listening line appears, the child exits, or
    // the deadline passes (60 seconds by default). On failure it records a test failure with the
    // output and returns an empty string, so the callers' lineAfter parses also come back empty.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        std::string out = child.output();
        if (out.find("listening on ") != std::string::npos) return out;
        if (!child.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no listening line:\n" << child.output();
    return {};
}

// Returns the rest of the first line that starts with prefix, either at the very start of out or
// just after a newline. It returns empty when no line starts that way. Example: for out "a\ncn:
// x\n" and prefix "cn: ", the match is at 1, the start becomes 6, and the result is "x". A prefix
// found in the middle of a line is not matched, so "listening on" does not pick up "proxy
// listening on".
std::string lineAfter(const std::string &out, const std::string &prefix) {
    auto at = out.find("\n" + prefix);
    // rfind(prefix, 0) == 0 is true only when out itself begins with prefix.
    size_t start = at == std::string::npos ? (out.rfind(prefix, 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (start == std::string::npos) return {};
    start += prefix.size();
    return out.substr(start, out.find('\n', start) - start);
}

// Reads the PEM certificate and takes its SHA-1 digest. It converts bytes 0-7 and 8-15 with btoe
// and joins the two results with a space; the last 4 digest bytes are not used. It returns empty
// if the file cannot be opened. The result is compared with the simulator's printed fingerprint
// line.
std::string wordsOfCaCertificate(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return {};
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), digest, &len);
    X509_free(cert);
    char first[32] = {0}, second[32] = {0};
    btoe(first, digest);
    btoe(second, digest + 8);
    return std::string(first) + " " + second;
}

struct Session {
    explicit Session(int port, const std::string &fingerprint, const std::string &cn) {
        // The static's initializer runs on the first construction only, so the library is
        // initialised once per process however many sessions a test makes.
        static bool started = (ccc_lib_init(), true);
        (void)started;
        s = ccc_nac_init("127.0.0.1", port, 5, fingerprint.c_str(), cn.c_str(), "1.0.0");
    }
    ~Session() { ccc_destroy(s); }
    // Runs hello, then the methods query, and expects CCC_I_AUTH next. It then sends the
    // credentials for method 0 and finishes the configuration. Any other return at any step gives
    // false.
    bool establish(const std::string &user, const std::string &password) {
        if (ccc_nac_iter(s) != CCC_I_CONTINUE || ccc_nac_iter(s) != CCC_I_CONTINUE ||
            ccc_nac_iter(s) != CCC_I_AUTH)
            return false;
        // Embedded '\0' characters are kept by std::string, so c_str() yields user and password
        // each NUL-terminated in one block.
        std::string credentials = user + '\0' + password + '\0';
        return ccc_nac_auth_step(s, 0, credentials.c_str(), nullptr) == 0 && ccc_nac_iter(s) == CCC_I_DONE;
    }
    ccc_session *s;
};

TEST(PdpSimProgram, HelpDocumentsTheFaultsAndBadArgumentsAreRefused) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(kSim + " --help", &out), 0);
    // Every listed option and rule form must appear somewhere in the help text.
    for (const char *text : {"--state-dir", "--user NAME:PASSWORD", "--fault RULE", "TYPE[:WHICH]=ACTION",
                             "return:N", "header:N", "omit:PATH", "fill:PATH=N", "silence", "no-length",
                             "listening on ADDRESS:PORT", "--record FILE", "--fault-file FILE"})
        EXPECT_NE(out.find(text), std::string::npos) << text;

    // Each bad command line must exit with status 2 and print its message. This includes a missing
    // state directory, a port above 65535, and occurrence 0 in a fault rule.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"", "give --state-dir DIR"},
        {"--state-dir /tmp/x --frobnicate", "unknown option --frobnicate"},
        {"--state-dir /tmp/x --port 70000", "expected a port"},
        {"--state-dir /tmp/x --user nobody", "expected NAME:PASSWORD"},
        {"--state-dir /tmp/x --fault NACKeepAlive:0=return:1", "bad fault rule 'NACKeepAlive:0=return:1'"},
        {"--state-dir /tmp/x --users-file /nonexistent/users", "cannot read /nonexistent/users"},
        {"--state-dir /tmp/x --tls-max 1.1", "expected 1.2 or 1.3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(testsupport::runCommand(kSim + " " + c.args, &out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << " -> " << out;
    }
}

TEST(PdpSimProgram, FirstStartCreatesItsCaAndPrintsWhatTheAgentWillShow) {
    TempDir dir;
    const std::string state = dir.file("state");
    const int port = testsupport::freeLoopbackPort();
    std::string fingerprint;
    {
        // An inner scope, so this child is stopped before the same state directory is reused
        // below.
        ChildProcess sim(
            {kSim, "--state-dir", state, "--port", std::to_string(port), "--cn", "pdp.sentrel.test"},
            dir.file("out1"));
        std::string out = waitForListening(sim);
        EXPECT_NE(out.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
        fingerprint = lineAfter(out, "fingerprint: ");
        EXPECT_EQ(fingerprint, wordsOfCaCertificate(state + "/ca.crt")) << "the words of the root's SHA-1";
        EXPECT_EQ(lineAfter(out, "cn: "), "pdp.sentrel.test");

        // Private keys must be mode 0600 and the state directory 0700.
        struct stat st {};
        for (const char *key : {"/ca.key", "/server.key", "/auth.key"}) {
            ASSERT_EQ(::stat((state + key).c_str(), &st), 0) << key;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
        }
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // The agent's capturing connection sees exactly the printed words and name.
        Session session(port, "", "");
        char words[64] = {0}, cn[256] = {0};
        ASSERT_EQ(ccc_verify(session.s, words, cn), 0) << ccc_error_msg(session.s);
        EXPECT_EQ(fingerprint, words);
        EXPECT_STREQ(cn, "pdp.sentrel.test");

        // A normal exit with status 0 and a "stopped" line shows the simulator handled the
        // termination itself.
        int status = sim.stop();
        ASSERT_TRUE(WIFEXITED(status)) << "stopped by its own hand on SIGTERM";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(sim.output().find("stopped"), std::string::npos);
    }
    // Port 0 lets the simulator choose; the printed listening line must still carry a port.
    ChildProcess again({kSim, "--state-dir", state, "--port", "0"}, dir.file("out2"));
    std::string out = waitForListening(again);
    EXPECT_EQ(lineAfter(out, "fingerprint: "), fingerprint) << "the state directory is reused";
    EXPECT_EQ(lineAfter(out, "listening on 127.0.0.1:").empty(), false);

    // Given an explicit certificate and key, the printed words belong to the chain's last
    // certificate. These equal the first run's fingerprint.
    ChildProcess given({kSim, "--cert", state + "/server.crt", "--key", state + "/server.key", "--port", "0"},
                       dir.file("out3"));
    out = waitForListening(given);
    EXPECT_EQ(lineAfter(out, "fingerprint: "), fingerprint)
        << "a given chain: the words of its last certificate";
    EXPECT_EQ(lineAfter(out, "cn: "), "pdp.sentrel.test");
}

TEST(PdpSimProgram, TlsMaxCapsTheVersionItAccepts) {
    TempDir dir;
    const std::string state = dir.file("state");
    struct Case {
        const char *cap;
        int version;
    };
    // Each cap gets a fresh child on the same state directory. The version actually negotiated
    // must equal the cap.
    for (const Case &c : {Case{"1.2", TLS1_2_VERSION}, Case{"1.3", TLS1_3_VERSION}}) {
        SCOPED_TRACE(c.cap);
        ChildProcess sim({kSim, "--state-dir", state, "--port", "0", "--tls-max", c.cap},
                         dir.file(std::string("out-") + c.cap));
        const std::string out = waitForListening(sim);
        Session session(std::stoi(lineAfter(out, "listening on 127.0.0.1:")), lineAfter(out, "fingerprint: "),
                        lineAfter(out, "cn: "));
        ASSERT_EQ(ssl_connect(session.s, 0), 0) << ccc_error_msg(session.s);
        EXPECT_EQ(SSL_version(session.s->ssl), c.version);
        ssl_close(session.s);
    }
}

TEST(PdpSimProgram, FaultsByOccurrenceAtRunTimeAndTheRecord) {
    TempDir dir;
    const int port = testsupport::freeLoopbackPort();
    // Comment and blank lines are skipped. Only the first colon separates name from password, so
    // alice's password keeps its colons.
    testsupport::writeFile(dir.file("users"), "# test users\nalice:pass:with:colons\n\nbob:x\n");
    // "NACKeepAlive:2" applies only to the second keep-alive. The fault file starts missing and is
    // read again while the simulator runs.
    ChildProcess sim({kSim, "--state-dir", dir.file("state"), "--port", std::to_string(port), "--users-file",
                      dir.file("users"), "--fault", "NACKeepAlive:2=return:1703", "--fault-file",
                      dir.file("faults"), "--record", dir.file("record.jsonl")},
                     dir.file("out"));
    std::string out = waitForListening(sim);
    Session session(port, lineAfter(out, "fingerprint: "), lineAfter(out, "cn: "));
    ASSERT_TRUE(session.establish("alice", "pass:with:colons")) << ccc_error_msg(session.s);

    EXPECT_EQ(ccc_nac_send_keepalive(session.s), 0);
    // Return code 1703 maps to CCC_E_NAC_KEEPALIVE.
    EXPECT_EQ(ccc_nac_send_keepalive(session.s), -1) << "the second keep-alive";
    EXPECT_EQ(ccc_error(session.s), CCC_E_NAC_KEEPALIVE);
    // The third keep-alive succeeds because the rule named only the second occurrence.
    EXPECT_EQ(ccc_nac_send_keepalive(session.s), 0);

    // Rewriting the file takes effect on the next request. Return code 200 maps to
    // CCC_E_NAC_IP_CHANGED on every keep-alive until the file is emptied.
    testsupport::writeFile(dir.file("faults"), "# switched on while running\nNACKeepAlive=return:200\n");
    EXPECT_EQ(ccc_nac_send_keepalive(session.s), -1);
    EXPECT_EQ(ccc_error(session.s), CCC_E_NAC_IP_CHANGED);
    testsupport::writeFile(dir.file("faults"), "");
    EXPECT_EQ(ccc_nac_send_keepalive(session.s), 0);
    EXPECT_EQ(ccc_nac_logout(session.s), 0);

    std::istringstream record(testsupport::readFile(dir.file("record.jsonl")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(record, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_NE(lines[0].find("\"type\":\"NACHello\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"id\":\"0\""), std::string::npos);
    EXPECT_NE(lines[2].find("\"type\":\"NACuserNpassAuth\""), std::string::npos);
    EXPECT_NE(lines[2].find(":password (<redacted>)"), std::string::npos);
    EXPECT_NE(lines[2].find("\"password\":{\"decrypted\":true,\"token_matched\":true,\"matched\":true"),
              std::string::npos);
    EXPECT_NE(lines[5].find("\"faults\":[\"NACKeepAlive:2=return:1703\"]"), std::string::npos);
    EXPECT_NE(lines[5].find("\"return_code\":1703"), std::string::npos);
    EXPECT_NE(lines[7].find("\"faults\":[\"NACKeepAlive=return:200\"]"), std::string::npos);
    EXPECT_NE(lines[9].find("\"type\":\"NacLogOut\""), std::string::npos);
    // The body is stored as a JSON string, so its tabs and newlines appear as \t and \n escapes.
    EXPECT_NE(lines[9].find("\\t\\t:log_out_type (FullLogout)\\n"), std::string::npos)
        << "the raw body, escaped";
}

TEST(PdpSimProgram, DocumentsAndChecksTheGatewayOptions) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(kSim + " --help", &out), 0);
    for (const char *text : {"--gw-challenge P=A", "--gw-ranges FILE", "--gw-desktop-policy FILE",
                             "--gw-client-ca FILE", "--proxy-port N", "ClientSettings, KeyManagement"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
    // Each bad gateway value, or an option missing its value, must exit with status 2 and its
    // message.
    const struct {
        std::string args, message;
    } cases[] = {
        {"--gw-challenge nothing", "expected PROMPT=ANSWER"},
        {"--gw-office-network 10.0.0.0/31", "expected ADDRESS/BITS"},
        {"--gw-dns 10.0.0", "expected an IPv4 address"},
        {"--gw-natt-port 65536", "expected a port"},
        {"--gw-cert-path clients", "expected a path from /"},
        {"--proxy-port", "needs a value"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(testsupport::runCommand(kSim + " --state-dir /tmp/x " + c.args, &out), 2) << c.args;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.args << " -> " << out;
    }
}

TEST(PdpSimProgram, ServesATunnelClientThroughItsProxyWithARecordThatKeepsSecretsOut) {
    TempDir dir;
    testsupport::writeFile(dir.file("users"), "alice:s3cret-pass\n");
    testsupport::writeFile(dir.file("ranges"), "10.8.0.0 10.8.255.255\n");
    testsupport::writeFile(dir.file("groups"), "alice: Staff\n");
    // The first KeyManagement reply gets two comma-separated actions: om_addr is dropped and
    // error_code is set to 2013.
    ChildProcess sim({kSim, "--state-dir", dir.file("state"), "--port", "0", "--users-file",
                      dir.file("users"), "--gw-ranges", dir.file("ranges"), "--gw-user-groups",
                      dir.file("groups"), "--gw-challenge", "One-time code:=424242", "--proxy-port", "0",
                      "--fault", "KeyManagement:1=omit:ResponseData/om_addr,set:ResponseData/error_code=2013",
                      "--record", dir.file("record.jsonl")},
                     dir.file("out"));
    std::string out = waitForListening(sim);
    // The proxy's port is read from its own line; the plain listening prefix below cannot match
    // it, because lineAfter only matches at line starts.
    const std::string proxy = lineAfter(out, "proxy listening on 127.0.0.1:");
    ASSERT_FALSE(proxy.empty()) << out;
    const int port = std::stoi(lineAfter(out, "listening on 127.0.0.1:"));

    ccc_lib_init();
    ccc_session *s = ccc_init("127.0.0.1", port, 5, lineAfter(out, "fingerprint: ").c_str(),
                              lineAfter(out, "cn: ").c_str(), "1.0");
    // Routes the session through the simulator's proxy instead of connecting directly.
    ccc_proxy(s, "127.0.0.1", std::stoi(proxy));
    // Three iterations: client hello, location awareness, then the stop for authentication,
    // matching the first two and third record types.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    ASSERT_EQ(ccc_iter(s), CCC_I_AUTH) << ccc_error_msg(s);
    char *prompt = nullptr;
    // Sending the user name returns the prompt configured by --gw-challenge. Answering it with the
    // code leaves no further prompt.
    ASSERT_EQ(ccc_auth_step(s, 2, "alice\0", &prompt), 0) << ccc_error_msg(s);
    EXPECT_STREQ(prompt, "One-time code:");
    ASSERT_EQ(ccc_auth_step(s, 3, "424242\0", &prompt), 0) << ccc_error_msg(s);
    EXPECT_EQ(prompt, nullptr);
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    // The refused first key request reports the message for error 2013. The next iteration repeats
    // KeyManagement and completes with one subnet from the ranges file.
    EXPECT_EQ(ccc_iter(s), -1) << "the first key request is refused";
    EXPECT_STREQ(ccc_error_msg(s), "The user is not a member of the office mode group");
    ASSERT_EQ(ccc_iter(s), CCC_I_DONE) << ccc_error_msg(s);
    EXPECT_EQ(s->subnet_count, 1);
    ccc_destroy(s);
    sim.stop();

    const std::string record = testsupport::readFile(dir.file("record.jsonl"));
    std::istringstream lines(record);
    std::vector<std::string> types;
    for (std::string line; std::getline(lines, line);)
        types.push_back(line.substr(line.find("\"type\":"), line.find(",\"id\"") - line.find("\"type\":")));
    EXPECT_EQ(types, (std::vector<std::string>{"\"type\":\"ClientHello\"", "\"type\":\"LocationAwareness\"",
                                               "\"type\":\"UserPass\"", "\"type\":\"MultiChallange\"",
                                               "\"type\":\"ClientSettings\"", "\"type\":\"KeyManagement\"",
                                               "\"type\":\"KeyManagement\""}));
    EXPECT_NE(record.find(":user_input (<redacted>)"), std::string::npos);
    EXPECT_NE(record.find("\"user\":\"alice\""), std::string::npos);
    EXPECT_NE(record.find("\"faults\":[\"KeyManagement:1=omit:ResponseData/om_addr,"), std::string::npos);
    // The challenge answer must appear in neither the record nor the simulator's output.
    for (const std::string &text : {record, sim.output()})
        EXPECT_EQ(text.find("424242"), std::string::npos) << "the answer stays out of the record and the log";
    EXPECT_NE(sim.output().find("MultiChallange user alice -> return_code 600 done"), std::string::npos)
        << sim.output();
}

} // namespace

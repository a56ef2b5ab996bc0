// Rule-base server selection against this machine's real interface addresses:
// veth interfaces with known addresses in a private network namespace, and
// simulators on three loopback addresses for moving from one server to the next.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdlib>

#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "platform/Directories.h"
#include "platform/OperationQueue.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"
#include "support/TestEngine.h"

using namespace sentrel;
using enginetest::EngineEvent;
using enginetest::RecordingDelegate;
using enginetest::TestEngine;
using enginetest::waitUntil;
using testsupport::PdpSimProcess;

namespace {

// An ASSERT here returns only from this helper, so a caller that must stop when the command fails
// wraps the call in ASSERT_NO_FATAL_FAILURE.
void ip(const std::string &args) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("ip " + args, &out), 0) << "ip " << args << ": " << out;
}

// The machine of the address tests: 10.20.30.40/8 and 2001:db8::40 on d0,
// 192.168.1.5/24 on its peer d1, and the loopback.
void buildMachine() {
    ip("link set lo up");
    // A veth pair gives two interfaces in one namespace, so the addresses on both d0 and d1 count
    // as this machine's own.
    ip("link add d0 type veth peer name d1");
    ip("addr add 10.20.30.40/8 dev d0");
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative.
    ip("addr add 2001:db8::40/64 dev d0 nodad");
    ip("addr add 192.168.1.5/24 dev d1");
    ip("link set d0 up");
    ip("link set d1 up");
}

// Outside a private namespace, the macro reruns this same test inside one and takes that run's
// exit status as the result, then returns from the host-side body; a negative status means no
// namespace could be made, so the test is skipped. Inside, it builds the machine before the body
// goes on.
#define RUN_IN_NAMESPACE()                                                                                   \
    do {                                                                                                     \
        if (!testsupport::inPrivateNetworkNamespace()) {                                                     \
            std::string output;                                                                              \
            const int rc = testsupport::rerunCurrentTestInNetworkNamespace(&output);                         \
            if (rc < 0) GTEST_SKIP() << "needs a network namespace: " << output;                             \
            EXPECT_EQ(rc, 0) << output;                                                                      \
            return;                                                                                          \
        }                                                                                                    \
        ASSERT_NO_FATAL_FAILURE(buildMachine());                                                             \
    } while (0)

// Mode 1 with advanced mode on is the only combination under which selection changes the server
// (see the last loop of the second test). Text that is not valid JSON becomes a null document, and
// that is what gets stored.
void useRuleBase(const char *json, int serverMode = 1, bool advanced = true) {
    platform::Settings &settings = platform::Settings::standard();
    settings.setInteger(serverMode, kServerMode);
    settings.setBool(advanced, kAdvancedMode);
    settings.setObject(QJsonDocument::fromJson(json).toVariant(), kPDPRuleBase);
}

// Prints "none" for an empty host, so a row can tell a cleared selection apart from the stale
// server planted before it.
std::string server(const Engine &engine) {
    return engine.host().isEmpty() ? "none"
                                   : engine.host().toStdString() + ":" + std::to_string(engine.port());
}

std::string logFile() {
    return enginetest::applicationSupportDirectory() + "/Sentrel.log";
}

TEST(RuleBaseIntegrationTest, TheFirstMatchingRuleOrTheLastDefaultRuleNamesTheServer) {
    RUN_IN_NAMESPACE();
    const struct {
        const char *rules;
        const char *server;
    } cases[] = {
        {R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0.0","PDPList":[{"address":"a.test","port":1001,"priority":1}]}])",
         "a.test:1001"},
        // No IPv4 rule matches: the default rule, being last, does.
        {R"([{"type":0,"source_ip":"172.16.0.0","source_net_mask":"255.240.0.0","PDPList":[{"address":"x.test","port":1}]},
             {"type":1,"source_ip":"","source_net_mask":"","PDPList":[{"address":"default.test","port":1002}]}])",
         "default.test:1002"},
        // Both match: the earlier one wins, whatever its mask.
        {R"([{"type":0,"source_ip":"192.168.1.0","source_net_mask":"255.255.255.0","PDPList":[{"address":"first.test","port":1}]},
             {"type":0,"source_ip":"10.20.30.40","source_net_mask":"255.255.255.255","PDPList":[{"address":"second.test","port":2}]}])",
         "first.test:1"},
        // A default rule that is not last is never used.
        {R"([{"type":1,"PDPList":[{"address":"default.test","port":1}]},
             {"type":0,"source_ip":"172.16.0.0","source_net_mask":"255.240.0.0","PDPList":[{"address":"x.test","port":1}]}])",
         "none"},
        {R"([{"type":0,"source_ip":"1.2.3.4","source_net_mask":"0.0.0.0","PDPList":[{"address":"any.test","port":1003}]}])",
         "any.test:1003"},
        // Malformed mask, malformed address: those rules are passed over.
        {R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0","PDPList":[{"address":"bad1.test","port":1}]},
             {"type":0,"source_ip":"10.0.0.0.","source_net_mask":"0.0.0.0","PDPList":[{"address":"bad2.test","port":1}]},
             {"type":0,"source_ip":"192.168.1.5","source_net_mask":"255.255.255.255","PDPList":[{"address":"good.test","port":1004}]}])",
         "good.test:1004"},
        {R"([{"type":0,"source_ip":"192.168.1.6","source_net_mask":"255.255.255.255","PDPList":[{"address":"x.test","port":1}]}])",
         "none"},
        {R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0.0","PDPList":[{"address":"zero.test","port":0}]}])",
         "zero.test:443"},
        {R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0.0","PDPList":[]}])", "none"},
        {R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0.0","PDPList":[{"address":"","port":1},{"address":"next.test","port":1005}]}])",
         "next.test:1005"},
        // A port beyond 16 bits (a hand-edited file) is passed over, never wrapped.
        {R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0.0","PDPList":[{"address":"wrap.test","port":70000},{"address":"next.test","port":1006}]}])",
         "next.test:1006"},
        {"[]", "none"},
    };
    Engine engine;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rules);
        useRuleBase(c.rules);
        // Makes the engine drop its copy of the rule base and read the one just written; without
        // it the first row's rules would stay.
        engine.resetPdpRuleBase();
        // Planted so that a row expecting "none" proves the selection cleared the host rather than
        // leaving the last one.
        engine.setServerHost(QStringLiteral("stale.test"), 9);
        engine.getPdpFromRuleBase();
        EXPECT_EQ(server(engine), c.server);
    }
    const std::string log = testsupport::readFile(logFile());
    // Every family, loopback included, in the kernel's order.
    const size_t addresses = log.find("machine addresses [");
    ASSERT_NE(addresses, std::string::npos);
    // Cuts out just that log line, so each address is looked for in the logged list and not
    // elsewhere in the log.
    const std::string line = log.substr(addresses, log.find('\n', addresses) - addresses);
    for (const char *address :
         {"\"127.0.0.1\"", "\"10.20.30.40\"", "\"192.168.1.5\"", "\"::1\"", "\"2001:db8::40\""})
        EXPECT_NE(line.find(address), std::string::npos) << address << " in " << line;
    // The machine's IPv6 address is offered to the IPv4 parse and logged as rejected, as is the
    // three-part mask of the malformed-rule row.
    EXPECT_NE(log.find("invalid IPv4 format - 2001:db8::40"), std::string::npos);
    EXPECT_NE(log.find("invalid IPv4 format - 255.0.0"), std::string::npos);
    EXPECT_NE(log.find("No default rule configured"), std::string::npos);
    // "0" is the server's place in its rule's list and "p1" its priority, both from the first row.
    EXPECT_NE(log.find("Selected server: 0 a.test:1001 p1"), std::string::npos);
    EXPECT_NE(log.find("server 0 has the port 70000, out of range (1 to 65535) - skipped"),
              std::string::npos);
}

TEST(RuleBaseIntegrationTest, TheServerIndexLivesAsLongAsTheSameRuleMatches) {
    RUN_IN_NAMESPACE();
    useRuleBase(R"([{"type":0,"source_ip":"10.0.0.0","source_net_mask":"255.0.0.0",
                     "PDPList":[{"address":"127.0.0.1","port":1},{"address":"127.0.0.1","port":2},{"address":"127.0.0.1","port":3}]},
                    {"type":1,"PDPList":[{"address":"127.0.0.1","port":4}]}])");
    TestEngine engine;
    engine.resetPdpRuleBase();
    // A session that failed: checkCCC moves on to the rule's next server.
    auto fail = [&] {
        ASSERT_TRUE(engine.initialize(false));
        ccc_error_set(engine.session(), CCC_E_SSL_FINGERPRINT);
        bool result = false;
        engine.addOperation("checkCCC", [&] { result = engine.checkCCC(); });
        engine.operationQueue().waitUntilAllOperationsAreFinished();
        EXPECT_TRUE(result);
        EXPECT_FALSE(engine.hasSession());
    };
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:1");
    ASSERT_NO_FATAL_FAILURE(fail());
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:2");

    // Another rule matches once the address is gone: its list starts at 0.
    ip("addr del 10.20.30.40/8 dev d0");
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:4");
    ip("addr add 10.20.30.40/8 dev d0");
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:1");

    // Three failures from index 0 pass ports 1, 2 and 3, so the next selection runs off the end
    // and clears the host; the selection after that starts from 0.
    ASSERT_NO_FATAL_FAILURE(fail());
    ASSERT_NO_FATAL_FAILURE(fail());
    ASSERT_NO_FATAL_FAILURE(fail());
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "none") << "the list has ended";
    EXPECT_EQ(engine.lastRuleBaseSelection().result, RuleBaseSelection::Result::ListEnded);
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:1") << "and starts over";

    // The engine keeps its copy until it is told to drop it.
    useRuleBase(R"([{"type":1,"PDPList":[{"address":"127.0.0.1","port":5}]}])");
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:1");
    engine.resetPdpRuleBase();
    engine.getPdpFromRuleBase();
    EXPECT_EQ(server(engine), "127.0.0.1:5");

    // Outside manual mode with advanced mode the selection changes nothing.
    for (auto [mode, advanced] : {std::pair{0, true}, std::pair{1, false}}) {
        useRuleBase(R"([{"type":1,"PDPList":[{"address":"127.0.0.1","port":6}]}])", mode, advanced);
        engine.resetPdpRuleBase();
        engine.setServerHost(QStringLiteral("fixed.test"), 7);
        engine.getPdpFromRuleBase();
        EXPECT_EQ(server(engine), "fixed.test:7");
    }
}

// Three servers in one rule: nothing listens on the first, the user rejects the
// second's certificate, and the third's only at the second round. The engine
// moves on after each failure, finds no server after the third, and the
// reconnect starts over with the first.
TEST(RuleBaseIntegrationTest, AFailedServerHandsOverToTheNextOneOfTheRule) {
    testsupport::TempDir state;
    const int port = testsupport::freeLoopbackPort();
    PdpSimProcess rejected(state.file("b"), {"--listen", "127.0.0.3", "--user", "alice:pw"}, port);
    PdpSimProcess third(state.file("c"), {"--listen", "127.0.0.4", "--user", "alice:pw"}, port);
    ASSERT_TRUE(rejected.started()) << rejected.error();
    ASSERT_TRUE(third.started()) << third.error();
    const std::string servers = "[{\"address\":\"127.0.0.2\",\"port\":" + std::to_string(port) +
                                "},{\"address\":\"127.0.0.3\",\"port\":" + std::to_string(port) +
                                "},{\"address\":\"127.0.0.4\",\"port\":" + std::to_string(port) + "}]";
    useRuleBase(("[{\"type\":0,\"source_ip\":\"127.0.0.0\",\"source_net_mask\":\"255.0.0.0\",\"PDPList\":" +
                 servers + "}]")
                    .c_str());
    // Only log lines written after this offset are searched, so output from earlier tests cannot
    // satisfy the order check.
    const size_t logStart = testsupport::readFile(logFile()).size();

    RecordingDelegate delegate;
    TestEngine engine;
    engine.setDelegate(&delegate);
    // One second between rounds keeps the second round within the 60-second wait.
    engine.setReconnectInterval(1.0);
    std::vector<std::string> asked;
    delegate.onEvent = [&](const EngineEvent &event) {
        // Both rejections hold until the user asks to be asked again, as
        // here once the list has ended.
        if (event.kind == EngineEvent::Failure &&
            event.failure.kind == ConnectionFailure::Kind::CertificateRejected)
            engine.forgetRejectedCertificate();
        if (event.kind == EngineEvent::Fingerprint) {
            asked.push_back(event.fingerprint.toStdString());
            // Trace: 1st ask is the rejected server, 2nd the third server, still refused because
            // asked.size() is 2. The round restarts, the 3rd ask refuses the rejected server
            // again, and at the 4th ask (size 4) the third server is trusted.
            const bool trust = event.fingerprint.toStdString() == third.fingerprint() && asked.size() > 2;
            engine.verifyResponse(trust ? 1 : 0, event.fingerprint, event.cn);
        }
        // The credentials match the --user both simulators were started with.
        if (event.kind == EngineEvent::State && event.state == kQVStateNeedCredentials)
            engine.useUsername(QStringLiteral("alice"), platform::SecretText("pw"), false);
    };
    engine.resetPdpRuleBase();
    engine.run();
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) == 1; }, 60000));
    EXPECT_EQ(engine.host(), QStringLiteral("127.0.0.4"));
    EXPECT_EQ(asked, (std::vector<std::string>{rejected.fingerprint(), third.fingerprint(),
                                               rejected.fingerprint(), third.fingerprint()}));
    // Refusing its certificate sent nothing to the rejected server, in either round.
    EXPECT_TRUE(rejected.requestTypes().empty());
    EXPECT_EQ(third.requestTypes().front(), "NACHello");

    const std::string log = testsupport::readFile(logFile()).substr(logStart);
    const std::string p = std::to_string(port);
    // Each search starts where the previous line was found, so the lines must appear in exactly
    // this order.
    size_t at = 0;
    for (const std::string &line :
         {"Selected server: 0 127.0.0.2:" + p, "Selected server: 1 127.0.0.3:" + p,
          "Selected server: 2 127.0.0.4:" + p, std::string("Servers list ended - restarting"),
          std::string("Failed retrieving server"), "Selected server: 0 127.0.0.2:" + p,
          "Selected server: 1 127.0.0.3:" + p, "Selected server: 2 127.0.0.4:" + p}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << log;
    }
    engine.stop();
    // Stopping a connected engine logs out of the third server, exactly once.
    EXPECT_TRUE(waitUntil([&] { return testsupport::countOf(third.requestTypes(), "NacLogOut") == 1; }));
}

} // namespace

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    // No secret service: nothing here saves a password.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // Registers the settings defaults before any test reads or overrides them with useRuleBase.
    platform::registerAgentDefaults(platform::Settings::standard(), platform::findOrCreateDirectory());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The server-configuration step: each server mode points the engine where the
// settings say, and saved preferences stop, reconfigure and reconnect only when
// they changed the server configuration.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "TestSupport.h"
#include "engine/Engine.h"
#include "engine/ServerConfiguration.h"
#include "platform/Directories.h"
#include "platform/ResolverConfiguration.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"

using namespace sentrel;
using enginetest::RecordingDelegate;
using Source = ServerConfiguration::Source;

namespace {

// Each test builds a ServerConfiguration over the fixture's Engine and the shared settings, writes
// server keys, calls applyPreferences, and checks the chosen source, the engine's host and port,
// the text that explains a missing server, the log, and the events the RecordingDelegate saw.
// SetUp points the resolver configuration at a resolv.conf in a temporary directory, clears every
// server key, and only then creates the Engine with its delegate. TearDown destroys the Engine,
// delivers the events that leaves queued, and resets the resolver path.
class ServerConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No DNS domain: discovery asks nobody.
        testsupport::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
        platform::ResolverConfiguration::setPath(QString::fromStdString(dir.file("resolv.conf")));
        // kPDPRuleBase is cleared here as well, since the second test saves a rule base into the
        // same standard settings store.
        for (const QString &key : {kServerMode, kServerAddress, kServerPort, kAdvancedMode, kPDPRuleBase})
            settings.removeObjectForKey(key);
        engine = std::make_unique<Engine>();
        engine->setDelegate(&delegate);
    }
    void TearDown() override {
        engine.reset();
        QCoreApplication::processEvents();
        platform::ResolverConfiguration::setPath(QString());
    }

    // Formats the engine's target as host:port, for example "pdp.test:8443"; a row with no usable
    // server shows ":443".
    std::string server() const { return engine->host().toStdString() + ":" + std::to_string(engine->port()); }
    std::string log() const {
        return testsupport::readFile(enginetest::applicationSupportDirectory() + "/Sentrel.log");
    }

    testsupport::TempDir dir;
    platform::Settings &settings = platform::Settings::standard();
    RecordingDelegate delegate;
    std::unique_ptr<Engine> engine;
};

TEST_F(ServerConfigurationTest, EachServerModePointsTheEngine) {
    const struct {
        const char *settings;
        Source source;
        const char *server;
        // A row passes when this text appears anywhere in missingServerText(); an empty string is
        // found at position 0, so such rows always pass this check.
        const char *why; // part of missingServerText(), "" when a server is set
    } cases[] = {
        {R"({"Server Mode": 1, "Server Address": " pdp.test ", "Server Port": 8443})", Source::FixedAddress,
         "pdp.test:8443", ""},
        {R"({"Server Mode": 1, "Server Address": "pdp.test"})", Source::FixedAddress, "pdp.test:443", ""},
        {R"({"Server Mode": 1})", Source::FixedAddress, ":443", "No \"Server Address\""},
        // A hand-edited port beyond 16 bits is refused, not wrapped to 4464.
        {R"({"Server Mode": 1, "Server Address": "pdp.test", "Server Port": 70000})", Source::FixedAddress,
         ":443", "\"Server Port\" 70000 in "},
        {R"({"Server Mode": 1, "Server Address": "pdp.test", "Server Port": -1})", Source::FixedAddress,
         ":443", "is not a port: use a number from 1 to 65535"},
        {R"({"Server Mode": 1, "Advanced Mode": true, "Server Address": "pdp.test"})", Source::RuleBase,
         ":443", "no server has been chosen yet"},
        {R"({"Server Mode": 0, "Server Address": "pdp.test"})", Source::Discovery, ":443", "no DNS domain"},
        {R"({})", Source::Discovery, ":443", "no DNS domain"},
        // An unknown mode leaves the engine as it was.
        {R"({"Server Mode": 7})", Source::UnknownMode, "before.test:1", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        // The row's keys are removed first, so values from the previous row cannot carry over into
        // this one.
        for (const QString &key : {kServerMode, kServerAddress, kServerPort, kAdvancedMode})
            settings.removeObjectForKey(key);
        const QVariantMap values = QJsonDocument::fromJson(c.settings).toVariant().toMap();
        for (auto it = values.begin(); it != values.end(); ++it)
            settings.setObject(it.value(), it.key());
        // Setting a known target before each row lets the UnknownMode row show that
        // applyPreferences left the engine untouched.
        engine->setServerHost(QStringLiteral("before.test"), 1);
        ServerConfiguration configuration(*engine, settings);
        // std::nullopt is the launch case; the end of this test checks that it stopped and
        // reconnected nothing.
        configuration.applyPreferences(std::nullopt);
        EXPECT_EQ(configuration.source(), c.source);
        EXPECT_EQ(server(), c.server);
        EXPECT_NE(configuration.missingServerText().toStdString().find(c.why), std::string::npos)
            << configuration.missingServerText().toStdString();
    }
    // The search text matches the log line exactly as the engine writes it.
    EXPECT_NE(log().find("Unkown server option 7"), std::string::npos);
    EXPECT_NE(log().find("advanced mode enabled"), std::string::npos);
    // At launch nothing is stopped or reconnected.
    enginetest::spin(50);
    EXPECT_TRUE(delegate.events().empty());
}

TEST_F(ServerConfigurationTest, SavedPreferencesReconnectOnlyWhenTheServerChanged) {
    settings.setInteger(1, kServerMode);
    settings.setObject(QStringLiteral("127.0.0.1"), kServerAddress);
    settings.setInteger(testsupport::freeLoopbackPort(), kServerPort);
    ServerConfiguration configuration(*engine, settings);
    configuration.applyPreferences(std::nullopt);

    settings.setObject(QStringLiteral("127.0.0.2"), kServerAddress);
    // With false, the address saved just before is not applied; after 100 ms the host is unchanged
    // and the delegate saw nothing.
    configuration.applyPreferences(false);
    enginetest::spin(100);
    EXPECT_EQ(engine->host(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(delegate.events().empty());

    // A rule-base selection made before is forgotten with the change.
    settings.setBool(true, kAdvancedMode);
    // A rule base holding one server; while advanced mode is on, getPdpFromRuleBase selects it.
    settings.setObject(
        QJsonDocument::fromJson(R"([{"type":1,"PDPList":[{"address":"127.0.0.3","port":1}]}])").toVariant(),
        kPDPRuleBase);
    engine->getPdpFromRuleBase();
    ASSERT_EQ(engine->lastRuleBaseSelection().result, RuleBaseSelection::Result::Server);
    settings.setBool(false, kAdvancedMode);
    configuration.applyPreferences(true);
    EXPECT_EQ(engine->lastRuleBaseSelection().result, RuleBaseSelection::Result::NotInForce);
    EXPECT_EQ(engine->host(), QStringLiteral("127.0.0.2"));
    // stop reports the disconnect; the reconnect sets up a session for the new server.
    ASSERT_TRUE(enginetest::waitUntil([&] { return delegate.count(kQVStateConnecting) >= 1; }, 10000));
    // Disconnected coming first shows the stop ran before the reconnect reached Connecting.
    EXPECT_EQ(delegate.states().front(), kQVStateDisconnected);
}

} // namespace

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    // Defaults are registered after the private XDG directories are set up, so the tests never
    // touch the user's own settings.
    platform::registerAgentDefaults(platform::Settings::standard(), platform::findOrCreateDirectory());
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

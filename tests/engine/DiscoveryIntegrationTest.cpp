// DNS SRV discovery against a real DNS server: dnsmasq on the loopback of a
// named network namespace made for each test, serving the records below. The
// resolver configuration the engine reads is a file of the test's own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "DnsmasqProcess.h"
#include "FaultyDnsServer.h"
#include "TestSupport.h"
#include "engine/Engine.h"
#include "engine/SRVResolver.h"
#include "engine/ServerConfiguration.h"
#include "platform/Directories.h"
#include "platform/ResolverConfiguration.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/EngineTestEnvironment.h"
#include "support/RecordingDelegate.h"

using namespace sentrel;
using testsupport::DnsmasqProcess;

namespace {

const std::string kLabel = "QUORVIN_NAC_SERVER._tcp.";

// dnsmasq turns the records of one name round from one answer to the next, so
// two.test answers priority 10 first every other time.
const std::vector<std::string> kRecords = {
    "--srv-host=" + kLabel + "first.test,pdp.first.test,8443,0,0",
    "--srv-host=" + kLabel + "second.test,pdp.second.test,9443,0,0",
    "--srv-host=" + kLabel + "only.test,pdp.only.test,7443,0,0",
    "--srv-host=" + kLabel + "two.test,last.two.test,2222,0,0",
    "--srv-host=" + kLabel + "two.test,first.two.test,1111,10,5",
    "--srv-host=" + kLabel + "zero.test,pdp.zero.test,0,0,0",
    // No target: the root name, which says the service is not offered.
    "--srv-host=" + kLabel + "closed.test",
    "--local=/nx.test/",
    "--local=/nodata.test/",
    "--txt-record=" + kLabel + "nodata.test,not an SRV record",
};

class DiscoveryIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::handedToNamedNetworkNamespace("nameserver 127.0.0.1\n")) {
            skipBody = true;
            return;
        }
        std::string out;
        ASSERT_EQ(testsupport::runCommand("ip link set lo up", &out), 0) << out;
        dns = std::make_unique<DnsmasqProcess>(kRecords);
        ASSERT_TRUE(dns->started()) << dns->error();
        platform::registerAgentDefaults(platform::Settings::standard(), platform::findOrCreateDirectory());
        engine = std::make_unique<Engine>();
    }

    void TearDown() override {
        engine.reset();
        platform::ResolverConfiguration::setPath(QString());
    }

    // Points the agent's resolver configuration at a file holding text.
    void resolverConfiguration(const std::string &text) {
        testsupport::writeFile(dir.file("resolv.conf"), text);
        platform::ResolverConfiguration::setPath(QString::fromStdString(dir.file("resolv.conf")));
    }

    std::string log() const {
        return testsupport::readFile(enginetest::applicationSupportDirectory() + "/Sentrel.log");
    }

    // One discovery, waited for with the event loop running as the agent's does.
    DiscoveryOutcome discover() {
        std::optional<DiscoveryOutcome> outcome;
        engine->resolveNacSRV([&](const DiscoveryOutcome &o) { outcome = o; });
        EXPECT_TRUE(enginetest::waitUntil([&] { return outcome.has_value(); }, 10000));
        return outcome.value_or(DiscoveryOutcome());
    }

    bool skipBody = false;
    testsupport::TempDir dir;
    std::unique_ptr<DnsmasqProcess> dns;
    std::unique_ptr<Engine> engine;
};

#define SKIP_OUTSIDE_NAMESPACE()                                                                             \
    if (skipBody) return

TEST_F(DiscoveryIntegrationTest, TheLastRecordInTheMachinesDomainBecomesTheServer) {
    SKIP_OUTSIDE_NAMESPACE();
    const struct {
        const char *resolvConf;
        const char *host; // "" for none
        int port;
        std::optional<int> error;
        int records;
    } cases[] = {
        {"nameserver 127.0.0.1\nsearch first.test second.test\n", "pdp.first.test", 8443, {}, 1},
        {"nameserver 127.0.0.1\ndomain only.test\n", "pdp.only.test", 7443, {}, 1},
        {"nameserver 127.0.0.1\nsearch zero.test\n", "pdp.zero.test", 443, {}, 1},
        {"nameserver 127.0.0.1\nsearch first.test.\n", "pdp.first.test", 8443, {}, 1},
        {"nameserver 127.0.0.1\nsearch nx.test\n", "", 443, kSRVErrorNoSuchName, 0},
        {"nameserver 127.0.0.1\nsearch nodata.test\n", "", 443, kSRVErrorNoSuchRecord, 0},
        {"nameserver 127.0.0.1\nsearch refused.test\n", "", 443, kSRVErrorRefused, 0},
        {"nameserver 127.0.0.1\nsearch closed.test\n", "", 443, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resolvConf);
        resolverConfiguration(c.resolvConf);
        // As the server configuration does before discovery.
        engine->setServerHost(QString(), 0);
        const DiscoveryOutcome outcome = discover();
        EXPECT_EQ(engine->host().toStdString(), c.host);
        EXPECT_EQ(engine->port(), c.port);
        EXPECT_TRUE(outcome.answered);
        EXPECT_EQ(outcome.error ? std::optional<int>(outcome.error->code) : std::nullopt, c.error);
        EXPECT_EQ(outcome.records.size(), c.records);
    }
    // Only the first search domain was asked for.
    EXPECT_EQ(dns->queries("SRV", kLabel + "first.test"), 2);
    EXPECT_EQ(dns->queries("SRV", kLabel + "second.test"), 0);

    // Both records of two.test arrive, in either order: the last one received
    // is taken whatever its priority.
    resolverConfiguration("nameserver 127.0.0.1\nsearch two.test\n");
    std::set<uint> chosenPriorities;
    for (int round = 0; round < 2; ++round) {
        const DiscoveryOutcome two = discover();
        ASSERT_EQ(two.records.size(), 2);
        const QVariantMap last = two.records[1].toMap();
        EXPECT_EQ(engine->host(), last.value(kSRVResolverTarget).toString());
        EXPECT_EQ(engine->port(), last.value(kSRVResolverPort).toInt());
        chosenPriorities.insert(last.value(kSRVResolverPriority).toUInt());
        for (const QVariant &record : two.records) {
            const QVariantMap r = record.toMap();
            if (r.value(kSRVResolverTarget) != QVariant(QStringLiteral("first.two.test"))) continue;
            EXPECT_EQ(r.value(kSRVResolverPriority), QVariant(10u));
            EXPECT_EQ(r.value(kSRVResolverWeight), QVariant(5u));
            EXPECT_EQ(r.value(kSRVResolverPort), QVariant(1111u));
        }
    }
    EXPECT_EQ(chosenPriorities, (std::set<uint>{0, 10}));

    const std::string text = log();
    EXPECT_NE(text.find("dns query: " + kLabel + "first.test\n"), std::string::npos);
    EXPECT_NE(text.find("error = Error Domain=kSRVResolverErrorDomain Code=-65538"), std::string::npos);
    EXPECT_NE(text.find("      10        5 first.two.test:1111"), std::string::npos);
}

TEST_F(DiscoveryIntegrationTest, WithoutADomainNothingIsAsked) {
    SKIP_OUTSIDE_NAMESPACE();
    resolverConfiguration("nameserver 127.0.0.1\n");
    engine->setServerHost(QString(), 0);
    const DiscoveryOutcome outcome = discover();
    EXPECT_TRUE(engine->host().isEmpty());
    EXPECT_TRUE(outcome.domain.isEmpty());
    EXPECT_NE(log().find("failed retrieving domain name"), std::string::npos);
    QCoreApplication::processEvents();
    EXPECT_EQ(dns->log().find("query["), std::string::npos) << dns->log();
}

// A name server that takes the query and never answers: the wait ends after its
// bound with what arrived so far (nothing), not with the resolver's own time-out
// error, and the event loop kept running meanwhile.
TEST_F(DiscoveryIntegrationTest, ASilentServerEndsTheWaitWithTheRecordsSoFar) {
    SKIP_OUTSIDE_NAMESPACE();
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    resolverConfiguration("nameserver 127.0.0.2\nsearch first.test\n");

    bool timerRan = false;
    QTimer::singleShot(100, [&] { timerRan = true; });
    engine->setServerHost(QString(), 0);
    const DiscoveryOutcome outcome = discover();
    EXPECT_FALSE(outcome.answered);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.records.isEmpty());
    EXPECT_TRUE(engine->host().isEmpty());
    EXPECT_TRUE(timerRan);
    char buffer[512];
    EXPECT_GT(recv(silent, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "the query reached the silent server";
    close(silent);
}

TEST_F(DiscoveryIntegrationTest, ConfigurationAsksAgainUntilDiscoveryFindsAServer) {
    SKIP_OUTSIDE_NAMESPACE();
    platform::Settings &settings = platform::Settings::standard();
    settings.setInteger(0, kServerMode);
    resolverConfiguration("nameserver 127.0.0.1\nsearch nx.test\n");
    engine->setServerHost(QStringLiteral("stale.test"), 1);

    ServerConfiguration configuration(*engine, settings);
    configuration.setRetryInterval(0.2);
    int retries = 0;
    QObject::connect(&configuration, &ServerConfiguration::discoveryRetried, [&] { ++retries; });
    configuration.applyPreferences(std::nullopt);
    EXPECT_EQ(configuration.source(), ServerConfiguration::Source::Discovery);
    EXPECT_TRUE(engine->host().isEmpty()) << "the server of an earlier configuration is cleared";
    ASSERT_TRUE(enginetest::waitUntil([&] { return !configuration.isDiscovering(); }, 10000));
    const QString why = configuration.missingServerText();
    EXPECT_TRUE(why.contains(QStringLiteral("\"Server Mode\" 0"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QString::fromStdString(kLabel + "nx.test"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("NXDOMAIN"))) << why.toStdString();

    ASSERT_TRUE(enginetest::waitUntil([&] { return retries >= 1; }, 10000));
    EXPECT_TRUE(engine->host().isEmpty());
    resolverConfiguration("nameserver 127.0.0.1\nsearch first.test\n");
    ASSERT_TRUE(enginetest::waitUntil([&] { return !engine->host().isEmpty(); }, 10000));
    EXPECT_EQ(engine->host(), QStringLiteral("pdp.first.test"));
    EXPECT_EQ(engine->port(), 8443);
    EXPECT_TRUE(configuration.missingServerText().isEmpty());
    // Once found, nobody asks again.
    const int retriesWhenFound = retries;
    enginetest::spin(1000);
    EXPECT_EQ(retries, retriesWhenFound);
    EXPECT_EQ(dns->queries("SRV", kLabel + "first.test"), 1);
}

// The user saves a fixed server while discovery waits for a slow DNS server:
// the answer that arrives afterwards is for a configuration no longer in force
// and changes nothing.
TEST_F(DiscoveryIntegrationTest, ASaveDuringDiscoveryIsKept) {
    SKIP_OUTSIDE_NAMESPACE();
    testsupport::FaultyDnsServer late(testsupport::FaultyDnsServer::Answer::Late, "127.0.0.3");
    ASSERT_TRUE(late.ok()) << late.error();
    resolverConfiguration("nameserver 127.0.0.3\nsearch first.test\n");
    platform::Settings &settings = platform::Settings::standard();
    settings.setInteger(0, kServerMode);
    settings.setBool(false, kAdvancedMode);
    ServerConfiguration configuration(*engine, settings);
    configuration.applyPreferences(std::nullopt);
    ASSERT_TRUE(configuration.isDiscovering()) << "discovery held the caller";

    // The preferences window's Save, from the event loop, while DNS is asked.
    bool saved = false;
    QTimer::singleShot(200, [&] {
        settings.setInteger(1, kServerMode);
        settings.setObject(QStringLiteral("fixed.test"), kServerAddress);
        settings.setInteger(8443, kServerPort);
        configuration.applyPreferences(true);
        saved = true;
    });
    ASSERT_TRUE(enginetest::waitUntil([&] { return saved && late.queries() >= 1; }, 10000));
    enginetest::spin(2500); // the late answer arrives and is dropped
    EXPECT_EQ(configuration.source(), ServerConfiguration::Source::FixedAddress);
    EXPECT_EQ(engine->host(), QStringLiteral("fixed.test"));
    EXPECT_EQ(engine->port(), 8443);
    EXPECT_NE(log().find("its answer is not used"), std::string::npos);
    settings.setInteger(0, kServerMode);
    settings.removeObjectForKey(kServerAddress);
    settings.removeObjectForKey(kServerPort);
}

} // namespace

int main(int argc, char **argv) {
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The agent when the network between it and its policy server fails, one way
// per row: the HTTP proxy it goes through refuses TCP or demands
// authentication; the DNS server it discovers its server with never answers
// or answers with something it must not take. Every row starts from a
// connection that worked once, so an approved fingerprint, a saved password and
// a settings file are on disk; each checks what the user is told, that none of
// those is lost or overwritten, that the agent waits between attempts, and that
// it comes back by itself once the fault passes.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>

#include "DnsmasqProcess.h"
#include "FaultyDnsServer.h"
#include "PdpSimProcess.h"
#include "TestSupport.h"
#include "Tinyproxy.h"
#include "ccc/ccc.h"
#include "engine/Engine.h"
#include "engine/ServerConfiguration.h"
#include "platform/Directories.h"
#include "platform/ResolverConfiguration.h"
#include "platform/Settings.h"
#include "platform/SettingsKeys.h"
#include "support/FaultSuite.h"
#include "terminal/TerminalMessages.h"

using namespace sentrel;
using enginetest::spin;
using enginetest::StoredState;
using enginetest::TestEngine;
using enginetest::waitUntil;
using testsupport::FaultyDnsServer;
using testsupport::PdpSimProcess;
using testsupport::Tinyproxy;

namespace {

// How long a row watches a fault that stays, counting the attempts meanwhile;
// with reconnects a second apart a handful fit in, a loop that does not wait
// makes hundreds.
constexpr int kWatchMs = 3000;
constexpr int kMostAttemptsWhileWatched = 10;

// ---- The HTTP proxy ----

enum class ProxyFailure {
    Gone,                  // nothing listens on the proxy's port any more
    DemandsAuthentication, // the proxy answers 407 to a CONNECT without credentials
};

struct ProxyFault {
    const char *name;
    ProxyFailure failure;
    int code;         // the library's error the user is told
    const char *told; // what the terminal's text says about it
};

const ProxyFault kProxyFaults[] = {
    {"RefusesTcp", ProxyFailure::Gone, CCC_E_NETWORK_CONNECT, "the proxy refused the connection (error 204)"},
    {"Answers407", ProxyFailure::DemandsAuthentication, CCC_E_SSL_CONNECT,
     "the proxy refused to open a tunnel to the server (HTTP status 407, Proxy Authentication Required"},
};

class ProxyFaultsIntegrationTest : public ::testing::TestWithParam<ProxyFault>,
                                   protected enginetest::FaultSuite {
protected:
    void SetUp() override {
        if (!testsupport::haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
        if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override { stopEngine(); }

    std::unique_ptr<Tinyproxy> startProxy(int allowedPort, int port, bool demandAuthentication) {
        Tinyproxy::Options options;
        options.port = port;
        if (demandAuthentication) {
            options.authUser = "proxyuser";
            options.authPassword = "proxysecret";
        }
        auto proxy = std::make_unique<Tinyproxy>(state.path(), allowedPort, options);
        EXPECT_TRUE(proxy->ready()) << proxy->output();
        return proxy;
    }
};

TEST_P(ProxyFaultsIntegrationTest, TellsTheUserKeepsWhatIsStoredAndComesBackWithTheProxy) {
    const ProxyFault &row = GetParam();
    auto sim = startSim({}, state.file("pdp"));
    const int simPort = sim->port();
    auto proxy = startProxy(simPort, 0, false);
    const int proxyPort = proxy->port();
    const auto throughTheProxy = [&](TestEngine &e) {
        e.setServerHost(QStringLiteral("127.0.0.1"), simPort);
        e.setProxy(QStringLiteral("127.0.0.1"), proxyPort);
    };

    ASSERT_TRUE(connectOnce(throughTheProxy));
    ASSERT_GE(proxy->connectRequests(), 1) << "the first connection went around the proxy";
    const StoredState before = StoredState::now();
    ASSERT_NE(before.database.find(sim->fingerprint()), std::string::npos);
    ASSERT_EQ(before.password, enginetest::kFaultPassword);
    ASSERT_FALSE(before.settings.empty());

    proxy.reset();
    if (row.failure == ProxyFailure::DemandsAuthentication) proxy = startProxy(simPort, proxyPort, true);
    const size_t helloesBefore = testsupport::countOf(sim->requestTypes(), "NACHello");

    startEngine(false);
    throughTheProxy(*engine);
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return !delegate.failures().empty(); }, 30000));
    const ConnectionFailure failure = delegate.failures().front();
    EXPECT_EQ(failure.kind, ConnectionFailure::Kind::Connection);
    EXPECT_EQ(failure.code, row.code) << failure.message.toStdString();
    EXPECT_GT(failure.nextAttemptSeconds, 0) << "no wait before the next attempt";
    const QString told = failureText(failure, {});
    EXPECT_TRUE(told.contains(QString::fromUtf8(row.told))) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("through the HTTP proxy 127.0.0.1:%1").arg(proxyPort)))
        << told.toStdString();
    EXPECT_FALSE(told.contains(QStringLiteral("SSL error"))) << told.toStdString();

    // The fault stays: the agent keeps trying, a reconnect interval apart.
    const size_t failuresBefore = delegate.failures().size();
    const int requestsBefore = proxy ? proxy->connectRequests() : 0;
    spin(kWatchMs);
    const size_t failuresWatched = delegate.failures().size() - failuresBefore;
    EXPECT_GE(failuresWatched, 1u) << "the agent gave up";
    EXPECT_LE(failuresWatched, size_t(kMostAttemptsWhileWatched));
    if (proxy) {
        const int requestsWatched = proxy->connectRequests() - requestsBefore;
        EXPECT_GE(requestsWatched, 1);
        EXPECT_LE(requestsWatched, kMostAttemptsWhileWatched) << proxy->output();
    }
    EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
    EXPECT_EQ(testsupport::countOf(sim->requestTypes(), "NACHello"), helloesBefore)
        << "a request reached the server past a proxy that let nothing through";

    // The proxy works again: the agent gets through on what is stored.
    proxy.reset();
    proxy = startProxy(simPort, proxyPort, false);
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }, 30000));
    EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 0u);
    EXPECT_EQ(delegate.fingerprintRequests(), 0u);
    stopEngine();
    EXPECT_EQ(StoredState::now(), before) << "a failing proxy changed what the user had stored";
}

INSTANTIATE_TEST_SUITE_P(Faults, ProxyFaultsIntegrationTest, ::testing::ValuesIn(kProxyFaults),
                         [](const ::testing::TestParamInfo<ProxyFault> &info) { return info.param.name; });

// ---- DNS SRV discovery ----

const std::string kDomain = "corp.test";
const std::string kSrvName = "QUORVIN_NAC_SERVER._tcp." + kDomain;
const char *const kGoodDns = "127.0.0.1";
const char *const kFaultyDns = "127.0.0.2";

struct DnsFault {
    const char *name;
    FaultyDnsServer::Answer answer;
    const char *told; // what the user is told about the failed discovery
};

const DnsFault kDnsFaults[] = {
    {"TimesOut", FaultyDnsServer::Answer::None, "got no answer within 2 seconds"},
    {"AnswersUnderAnotherId", FaultyDnsServer::Answer::AnotherId, "got no answer within 2 seconds"},
    {"AnswersJunk", FaultyDnsServer::Answer::Junk, "got no answer within 2 seconds"},
    {"AnswersATruncatedRecord", FaultyDnsServer::Answer::TruncatedSrv, "the DNS answer was malformed"},
};

// Discovery asks the name server of the agent's resolver configuration, on
// port 53: each row runs in a network namespace of its own, with dnsmasq as the
// good server and the faulty one on another loopback address.
class DnsFaultsIntegrationTest : public ::testing::TestWithParam<DnsFault>, protected enginetest::FaultSuite {
protected:
    void SetUp() override {
        if (testsupport::handedToNamedNetworkNamespace("nameserver 127.0.0.1\n")) {
            skipBody = true;
            return;
        }
        if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
        std::string out;
        ASSERT_EQ(testsupport::runCommand("ip link set lo up", &out), 0) << out;
        platform::registerAgentDefaults(platform::Settings::standard(), platform::findOrCreateDirectory());
    }

    void TearDown() override {
        configuration.reset();
        stopEngine();
        platform::ResolverConfiguration::setPath(QString());
    }

    // The agent's resolver configuration: the machine's domain and one name server.
    void useNameServer(const char *address) {
        testsupport::writeFile(state.file("resolv.conf"),
                               std::string("nameserver ") + address + "\nsearch " + kDomain + "\n");
        platform::ResolverConfiguration::setPath(QString::fromStdString(state.file("resolv.conf")));
    }

    bool skipBody = false;
    std::unique_ptr<ServerConfiguration> configuration;
};

TEST_P(DnsFaultsIntegrationTest, TellsTheUserKeepsWhatIsStoredAndComesBackWhenDnsAnswers) {
    if (skipBody) return;
    const DnsFault &row = GetParam();
    auto sim = startSim({}, state.file("pdp"));
    const int simPort = sim->port();
    testsupport::DnsmasqProcess dns(
        {"--srv-host=" + kSrvName + ",localhost," + std::to_string(simPort) + ",0,0",
         "--local=/" + kDomain + "/"},
        kGoodDns);
    ASSERT_TRUE(dns.started()) << dns.error();
    FaultyDnsServer faulty(row.answer, kFaultyDns);
    ASSERT_TRUE(faulty.ok()) << faulty.error();

    // The user chose discovery, and it found the server once.
    platform::Settings &settings = platform::Settings::standard();
    settings.setInteger(0, kServerMode);
    useNameServer(kGoodDns);
    ASSERT_TRUE(connectOnce([&](TestEngine &e) {
        e.setServerHost(QString(), 0);
        bool answered = false;
        e.resolveNacSRV([&](const DiscoveryOutcome &) { answered = true; });
        EXPECT_TRUE(waitUntil([&] { return answered; }, 10000));
        EXPECT_EQ(e.host(), QStringLiteral("localhost"));
    }));
    const StoredState before = StoredState::now();
    ASSERT_NE(before.database.find(sim->fingerprint()), std::string::npos);
    ASSERT_EQ(before.password, enginetest::kFaultPassword);
    ASSERT_NE(before.settings.find("Server Mode"), std::string::npos);

    // Started as the front ends start it, with DNS failing.
    useNameServer(kFaultyDns);
    startEngine(false);
    configuration = std::make_unique<ServerConfiguration>(*engine, settings);
    configuration->setRetryInterval(1.0);
    int retries = 0;
    QObject::connect(configuration.get(), &ServerConfiguration::discoveryRetried, [&] { ++retries; });
    configuration->applyPreferences(std::nullopt);
    engine->initialize(true);
    engine->run();
    ASSERT_TRUE(waitUntil([&] { return !configuration->isDiscovering(); }, 10000));

    EXPECT_GE(faulty.queries(), 1) << "the query never reached the faulty server";
    EXPECT_TRUE(engine->host().isEmpty()) << engine->host().toStdString();
    const QString told = configuration->missingServerText();
    EXPECT_TRUE(told.contains(QString::fromUtf8(row.told))) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromStdString(kSrvName))) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("Asking again every 1 seconds"))) << told.toStdString();

    // The fault stays: discovery asks again, a retry interval apart.
    const int retriesBefore = retries;
    const int queriesBefore = faulty.queries();
    // A retry is counted once its answer (or the two seconds' bound) is in.
    spin(kWatchMs + 1000);
    const int retriesWatched = retries - retriesBefore;
    EXPECT_GE(retriesWatched, 1) << "discovery gave up";
    EXPECT_LE(retriesWatched, kMostAttemptsWhileWatched);
    // c-ares sends each query at most three times.
    EXPECT_LE(faulty.queries() - queriesBefore, 3 * (retriesWatched + 1));
    EXPECT_TRUE(engine->host().isEmpty()) << engine->host().toStdString();
    EXPECT_EQ(delegate.count(kQVStateConnected), 0u);
    EXPECT_EQ(delegate.fingerprintRequests(), 0u);

    // DNS answers again: the agent finds its server and gets through on what
    // is stored.
    useNameServer(kGoodDns);
    ASSERT_TRUE(waitUntil([&] { return delegate.count(kQVStateConnected) >= 1; }, 30000));
    EXPECT_EQ(engine->host(), QStringLiteral("localhost"));
    EXPECT_TRUE(configuration->missingServerText().isEmpty());
    EXPECT_EQ(delegate.count(kQVStateNeedCredentials), 0u);
    EXPECT_EQ(delegate.fingerprintRequests(), 0u);
    configuration.reset();
    stopEngine();
    EXPECT_EQ(StoredState::now(), before) << "a failing DNS server changed what the user had stored";
}

INSTANTIATE_TEST_SUITE_P(Faults, DnsFaultsIntegrationTest, ::testing::ValuesIn(kDnsFaults),
                         [](const ::testing::TestParamInfo<DnsFault> &info) { return info.param.name; });

} // namespace

int main(int argc, char **argv) {
    return enginetest::runFaultSuite(argc, argv);
}

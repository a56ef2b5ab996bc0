// sentrel-soak: the engine against the policy-server simulator for a long time,
// with keep-alives every second, a re-authentication every five seconds and the
// route to the server lost and regained every flap interval. The process's RSS,
// descriptors and threads are taken once the engine has settled (after the
// warm-up, connected) and again at the end (connected again); any growth fails.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "PdpSimProcess.h"
#include "ProcessFigures.h"
#include "RequestCounter.h"
#include "SoakDelegate.h"
#include "TestSupport.h"
#include "engine/Engine.h"
#include "platform/Reachability.h"
#include "support/EngineTestEnvironment.h"

using namespace sentrel;
using Clock = std::chrono::steady_clock;

namespace {

const char *const kUser = "soak";
const char *const kPassword = "soak password";

struct Options {
    int seconds = 3600;
    int flap = 30;   // seconds between losses of the route
    int down = 3;    // seconds the route stays away
    int warmup = 40; // seconds before the start figures are taken
    int sample = 60; // seconds between progress lines
    long rssAllowanceKiB = 4096;
    std::string figuresFile;
};

void usage() {
    std::fprintf(stderr, "usage: sentrel-soak [--seconds N] [--flap N] [--down N] [--warmup N] [--sample N]\n"
                         "                    [--rss-allowance KIB] [--figures FILE]\n");
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char *value = argv[++i];
        char *end = nullptr;
        const long n = std::strtol(value, &end, 10);
        const bool number = *value != '\0' && *end == '\0' && n >= 0;
        if (arg == "--figures")
            o->figuresFile = value;
        else if (!number)
            return false;
        else if (arg == "--seconds")
            o->seconds = static_cast<int>(n);
        else if (arg == "--flap")
            o->flap = static_cast<int>(n);
        else if (arg == "--down")
            o->down = static_cast<int>(n);
        else if (arg == "--warmup")
            o->warmup = static_cast<int>(n);
        else if (arg == "--sample")
            o->sample = static_cast<int>(n);
        else if (arg == "--rss-allowance")
            o->rssAllowanceKiB = n;
        else
            return false;
    }
    return o->flap == 0 || o->down < o->flap;
}

class SoakEngine : public Engine {
public:
    using Engine::Engine;
    using Engine::reachabilityChanged;
    using Engine::setReconnectInterval;
};

// Runs the event loop until the condition holds or the time is up.
bool spinUntil(const std::function<bool()> &condition, int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    QEventLoop loop;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        // The agent's top-level loop deletes what deleteLater handed it; loops
        // nested like these do not reach the objects posted from the same level.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void spinFor(int milliseconds) {
    spinUntil([] { return false; }, milliseconds);
}

class Report {
public:
    explicit Report(const std::string &file) {
        if (!file.empty()) out_.open(file, std::ios::app);
    }
    void line(const std::string &text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (out_.is_open()) out_ << text << std::endl;
    }

private:
    std::ofstream out_;
};

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        usage();
        return 2;
    }
    enginetest::usePrivateXdgDirectories();
    QCoreApplication app(argc, argv);
    Report report(options.figuresFile);

    // A keyring of its own, so that the re-authentications use a saved password
    // as a user's agent would; without one the delegate types it each time.
    testsupport::PrivateSecretService keyring;
    const bool save = keyring.ok();
    if (!save) report.line("soak: no private secret service (" + keyring.error() + "); credentials typed");

    testsupport::TempDir state;
    testsupport::PdpSimProcess sim(state.file("pdp"), {"--keepalive-interval", "1", "--keepalive-duration",
                                                       "0", "--reauth-interval", "5", "--reauth-duration",
                                                       "0", "--user", std::string(kUser) + ":" + kPassword});
    if (!sim.started()) {
        report.line("soak: the simulator did not start: " + sim.error());
        return 2;
    }

    soak::SoakDelegate delegate;
    SoakEngine engine;
    engine.setReconnectInterval(2);
    engine.setDelegate(&delegate);
    engine.setServerHost(QStringLiteral("127.0.0.1"), sim.port());
    delegate.onFingerprint = [&](const QString &fingerprint, const QString &cn) {
        engine.verifyResponse(1, fingerprint, cn);
    };
    delegate.onCredentials = [&](bool maySave) {
        engine.useUsername(QString::fromLatin1(kUser), platform::SecretText(std::string(kPassword)),
                           save && maySave);
    };

    // The route goes away and comes back, as the reachability monitor reports it.
    unsigned long flaps = 0;
    QTimer flapTimer;
    QObject::connect(&flapTimer, &QTimer::timeout, [&] {
        ++flaps;
        engine.reachabilityChanged(0);
        QTimer::singleShot(options.down * 1000, &engine, [&] {
            engine.reachabilityChanged(platform::kReachabilityFlagsReachable |
                                       platform::kReachabilityFlagsIsDirect);
        });
    });

    const auto connectedNow = [&] { return delegate.lastState() == kQVStateConnected; };
    const auto started = Clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    };
    soak::RequestCounter requests(sim.recordFile());
    const auto progress = [&](const char *label, const soak::ProcessFigures &figures) {
        requests.update();
        char text[512];
        std::snprintf(text, sizeof text,
                      "soak: %s t=%llds %s connected=%lu disconnected=%lu flaps=%lu keepalives=%zu auths=%zu "
                      "hellos=%zu notifications=%lu engine_children=%lld",
                      label, static_cast<long long>(elapsed()), figures.text().c_str(),
                      delegate.count(kQVStateConnected), delegate.count(kQVStateDisconnected), flaps,
                      requests.count("NACKeepAlive"), requests.count("NACuserNpassAuth"),
                      requests.count("NACHello"), delegate.notifications(),
                      static_cast<long long>(engine.findChildren<QObject *>().size()));
        report.line(text);
    };

    engine.run();
    if (!spinUntil(connectedNow, 30000)) {
        report.line("soak: the engine never connected");
        return 1;
    }
    if (options.flap > 0) flapTimer.start(options.flap * 1000);
    report.line("soak: connected; warming up for " + std::to_string(options.warmup) + " s");
    spinFor(options.warmup * 1000);

    // Figures are compared at the same point of the cycle: connected, between
    // exchanges.
    if (!spinUntil(connectedNow, 30000)) {
        report.line("soak: not connected after the warm-up");
        return 1;
    }
    spinFor(300);
    const soak::ProcessFigures start = soak::ProcessFigures::current();
    progress("start", start);
    const unsigned long connectedAtStart = delegate.count(kQVStateConnected);

    const auto end = started + std::chrono::seconds(options.warmup + options.seconds);
    while (Clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        spinFor(static_cast<int>(std::min<long long>(left, options.sample * 1000LL)));
        if (Clock::now() < end) progress("running", soak::ProcessFigures::current());
    }
    flapTimer.stop();
    // Let a flap in progress end and the engine reconnect.
    if (!spinUntil(connectedNow, 60000)) {
        report.line("soak: FAIL: not connected at the end");
        return 1;
    }
    spinFor(300);
    const soak::ProcessFigures last = soak::ProcessFigures::current();
    progress("end", last);

    int status = 0;
    std::string why;
    if (soak::grew(start, last, options.rssAllowanceKiB, &why)) {
        report.line("soak: FAIL: growth: " + why);
        status = 1;
    }
    // A run in which the engine stopped reconnecting proves nothing.
    const unsigned long reconnects = delegate.count(kQVStateConnected) - connectedAtStart;
    const unsigned long expected =
        options.flap > 0 ? static_cast<unsigned long>(options.seconds / options.flap) : 0;
    if (reconnects < expected / 2) {
        report.line("soak: FAIL: only " + std::to_string(reconnects) +
                    " connections in the run, expected about " + std::to_string(expected));
        status = 1;
    }
    if (status == 0) report.line("soak: PASS");

    engine.stopForGood();
    engine.waitUntilIdle(10000);
    return status;
}

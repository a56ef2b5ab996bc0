// sentrel-pdp-sim: a local policy server for tests and demonstrations.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "pdp-sim/PdpSimulator.h"
#include "pdp-sim/SimLog.h"

using namespace sentrel::pdpsim;

int main(int argc, char **argv) {
    SimOptions options;
    std::string message;
    bool wantHelp = false;
    if (!SimOptions::parse(argc, argv, &options, &message, &wantHelp)) {
        std::fputs((message + "\n").c_str(), wantHelp ? stdout : stderr);
        return wantHelp ? 0 : 2;
    }
    // Requests are recorded only to the --record file: nothing here reads records().
    options.keepRecords = false;

    // Signals are taken by one thread with sigwait, so the handler needs nothing
    // that is unsafe in a signal context; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1); // the ESP counters, to the log
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    PdpSimulator simulator(std::move(options));
    std::string error;
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "sentrel-pdp-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("fingerprint: %s\ncn: %s\nlistening on %s:%d\n", simulator.fingerprint().c_str(),
                simulator.cn().c_str(), simulator.options().listenAddress.c_str(), simulator.port());
    if (simulator.proxy())
        std::printf("proxy listening on %s:%d\n", simulator.options().listenAddress.c_str(),
                    simulator.proxy()->port());
    std::fflush(stdout);
    simLog("listening on %s:%d with %zu user(s), %zu fault rule(s)",
           simulator.options().listenAddress.c_str(), simulator.port(), simulator.options().users.size(),
           simulator.options().faults.size());

    std::atomic<bool> signalled{false};
    std::thread signalWaiter([&] {
        int received = 0;
        while (sigwait(&stopSignals, &received) == 0 && received == SIGUSR1)
            if (simulator.esp()) simLog("ESP counters: %s", simulator.esp()->report().c_str());
        signalled = true;
        simLog("stopping on signal %d", received);
        simulator.stop();
    });
    simulator.run();
    // run() also ends when polling fails; then the waiter needs a signal to finish.
    if (!signalled) kill(getpid(), SIGTERM);
    signalWaiter.join();
    simLog("stopped");
    return 0;
}

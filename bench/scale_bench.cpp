// Scale of the simulator: how many whole agent sessions per second it serves when
// many agents talk to it at once, each a thread with a session of its own going
// through the library's requests (verify connection, hello, methods, user
// authentication, session configuration, logout). Run with 1 to 200 concurrent
// agents to show where it saturates; prints sessions and exchanges per second, the
// simulator's CPU per session and the slowest session.
//
//   sentrel-bench-scale [--seconds=S] [--agents=N,N,...] [--sim=PATH] [benchmark flags]
#include "ccc/ccc.h"
#include "support/BenchSim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One session makes six connections: the verify connection and five requests.
constexpr int kExchangesPerSession = 6;
// Seconds each run keeps its agents going; set by --seconds=.
double g_seconds = 10;
// --agents= replaces this list; each value is registered as a separate benchmark argument.
std::vector<int> g_agents = {1, 10, 50, 200};
std::string g_simProgram;
std::string g_workDir;
// One simulator shared by every run; created in main before registration and reset before the work
// directory is removed.
std::unique_ptr<bench::BenchSim> g_sim;

int quiet(const char *, unsigned long, const char *, ...) {
    return 0;
}

// One whole agent session; false with the reason when a step fails.
bool oneSession(std::string *why) {
    ccc_session *s = ccc_nac_init("127.0.0.1", g_sim->port(), 30, g_sim->fingerprint().c_str(),
                                  g_sim->cn().c_str(), "1.0");
    if (!s) {
        *why = "no session";
        return false;
    }
    static const char credentials[] = "bench\0bench-password";
    char fingerprint[CCC_FINGERPRINT_LEN], cn[CCC_CN_LEN];
    const bool ok = ccc_verify(s, fingerprint, cn) == 0 && ccc_nac_iter(s) == CCC_I_CONTINUE &&
                    ccc_nac_iter(s) == CCC_I_CONTINUE && ccc_nac_iter(s) == CCC_I_AUTH &&
                    ccc_nac_auth_step(s, 0, credentials, nullptr) == 0 && ccc_nac_iter(s) == CCC_I_DONE &&
                    ccc_nac_logout(s) == 0;
    if (!ok) *why = ccc_error_msg(s);
    ccc_destroy(s);
    return ok;
}

// Every agent thread runs sessions back to back until stop is set; the per-session results are
// combined only after all threads have joined.
void runAgents(benchmark::State &state) {
    const int agents = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::atomic<long> sessions{0}, failures{0};
        std::atomic<bool> stop{false};
        // One slot per thread, so each thread writes only its own element and needs no lock.
        std::vector<double> slowest(static_cast<size_t>(agents), 0);
        std::string firstFailure;
        // test_and_set lets only the first failing thread write firstFailure; it is read after the
        // joins.
        std::atomic_flag failureTaken = ATOMIC_FLAG_INIT;
        const double simStart = g_sim->cpuSeconds();
        const double start = bench::monotonicSeconds();
        std::vector<std::thread> threads;
        for (int i = 0; i < agents; ++i) {
            threads.emplace_back([&, i] {
                // stop is checked only between sessions, so a session already running finishes;
                // wall is measured after the joins and includes that overrun.
                while (!stop) {
                    const double begin = bench::monotonicSeconds();
                    std::string why;
                    if (oneSession(&why)) {
                        ++sessions;
                    } else {
                        ++failures;
                        if (!failureTaken.test_and_set()) firstFailure = why;
                    }
                    slowest[static_cast<size_t>(i)] =
                        std::max(slowest[static_cast<size_t>(i)], bench::monotonicSeconds() - begin);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(g_seconds));
        stop = true;
        for (auto &t : threads)
            t.join();
        const double wall = bench::monotonicSeconds() - start;
        const double simCpu = g_sim->cpuSeconds() - simStart;
        state.SetIterationTime(wall);
        // Example: 1200 sessions in 10.2 s give 117.6 sessions/s and 705.9 exchanges/s;
        // sim_cpu_share of 1.5 means the simulator used about one and a half cores.
        const double done = static_cast<double>(sessions.load());
        state.counters["sessions/s"] = done / wall;
        state.counters["exchanges/s"] = done * kExchangesPerSession / wall;
        state.counters["sim_cpu_ms/session"] = done > 0 ? simCpu * 1000 / done : 0;
        state.counters["sim_cpu_share"] = simCpu / wall;
        state.counters["slowest_s"] = *std::max_element(slowest.begin(), slowest.end());
        state.counters["failures"] = static_cast<double>(failures.load());
        if (failures > 0) state.SetLabel("first failure: " + firstFailure);
    }
}

} // namespace

// The custom flags are taken out before benchmark::Initialize; std::stod and std::stoi throw on
// values that are not numbers.
int main(int argc, char **argv) {
    g_simProgram = bench::buildDir() + "/../tools/pdp-sim/sentrel-pdp-sim";
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--seconds=", 0) == 0) {
            g_seconds = std::stod(arg.substr(10));
        } else if (arg.rfind("--agents=", 0) == 0) {
            g_agents.clear();
            std::istringstream list(arg.substr(9));
            for (std::string n; std::getline(list, n, ',');)
                g_agents.push_back(std::stoi(n));
        } else if (arg.rfind("--sim=", 0) == 0) {
            g_simProgram = arg.substr(6);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    char scratch[] = "/tmp/sentrel-bench-XXXXXX";
    g_workDir = mkdtemp(scratch);
    setLogfunc(quiet);
    ccc_lib_init();
    g_sim = std::make_unique<bench::BenchSim>(
        g_simProgram, g_workDir + "/sim",
        std::vector<std::string>{"--user", "bench:bench-password", "--keepalive-interval", "3600"});
    // Every agent count runs three times, each a single manually timed iteration.
    for (const int agents : g_agents)
        benchmark::RegisterBenchmark("scale/agents", runAgents)
            ->Arg(agents)
            ->Iterations(1)
            ->Repetitions(3)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    g_sim.reset();
    std::filesystem::remove_all(g_workDir);
    benchmark::Shutdown();
    return 0;
}

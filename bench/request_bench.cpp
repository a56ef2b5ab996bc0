// Request exchange: N sequential keep-alives through the library's `request` path
// against the simulator (each a new TCP connection and a resumed TLS session),
// side by side with the same N POSTs made by a plain OpenSSL client, by curl in one
// process (HTTP/1.0, TLS session reuse) and by `openssl s_time -reuse` as the floor,
// under TLS 1.3 and TLS 1.2. Prints requests per second, client CPU per request,
// the simulator's CPU per request and the exchanges that stalled, then the ratios.
//
//   sentrel-bench-request [--requests=N] [--rounds=N] [--sim=PATH] [benchmark flags]
#include "ccc/ccc.h"
#include "support/BenchSim.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Any exchange whose wall time exceeds this, 30 ms, counts as one stall in timedExchanges; the
// summary's column heading and its last line also say 30 ms.
constexpr double kStallSeconds = 0.030;
// Exchanges per timed run, set by --requests=; it divides every per-request figure and sets how
// many transfers curl's config lists.
int g_requests = 500;
// Each contender is registered this many times per TLS version; main clamps --rounds= to at least
// 1, so every contender runs at least once.
int g_rounds = 3;
std::string g_simProgram;
// Scratch directory from mkdtemp in main; it holds the simulators' state, the child output file
// and curl's body and config files, and is removed at exit.
std::string g_workDir;

// One run's results. Because median picks each field on its own, a summary row may combine values
// from different runs.
struct Figures {
    double requestsPerSecond = 0;
    double cpuMsPerRequest = 0;
    double simCpuMsPerRequest = 0;
    // Kept as a double so it can be written to a benchmark counter and sorted by the same code as
    // the other fields.
    double stalls = 0;
};
// Keyed "<version>/<contender>", for example "tls1.3/curl", with one entry appended per round;
// printSummary looks the keys up by the same scheme.
std::map<std::string, std::vector<Figures>> g_results;

struct Version {
    const char *name;
    int protocol; // TLS1_2_VERSION or TLS1_3_VERSION
};
// This order sets both the registration order in main and the section order of the summary.
const Version kVersions[] = {{"tls1.3", TLS1_3_VERSION}, {"tls1.2", TLS1_2_VERSION}};

// The last request body the library logged, so that the other clients post the
// very bytes the library posts.
std::string g_lastRequestBody;
// Log sink that drops every message; installed before ccc_lib_init and again right after the
// keep-alive body has been captured.
int quiet(const char *, unsigned long, const char *, ...) {
    return 0;
}
// Only a call whose format string is exactly the one compared here is kept; its first variadic
// argument is read as a C string and copied, so the text outlives the call.
int captureRequest(const char *, unsigned long, const char *format, ...) {
    if (strcmp(format, "Reaquest: \n%s\n") != 0) return 0;
    va_list args;
    va_start(args, format);
    g_lastRequestBody = va_arg(args, const char *);
    va_end(args);
    return 0;
}

// One simulator and one connected agent session per TLS version, for the whole run.
struct Target {
    std::unique_ptr<bench::BenchSim> sim;
    ccc_session *session = nullptr;
    // The request body of one library keep-alive, posted unchanged by the plain client and by
    // curl.
    std::string keepAliveBody;
};
// Keyed by the protocol constant; an entry is created lazily by target() and torn down at the end
// of main.
std::map<int, Target> g_targets;

// Setting both bounds to one value leaves the handshake only that version; applied to the
// library's context and to the plain client's context.
void capVersion(SSL_CTX *ctx, int protocol) {
    SSL_CTX_set_min_proto_version(ctx, protocol);
    SSL_CTX_set_max_proto_version(ctx, protocol);
}

// Starts the version's simulator and logs one session in on first use; later calls return the
// cached Target. The login must follow exactly verify, CONTINUE, CONTINUE, AUTH, one auth step,
// DONE; any other result throws, and the benchmark is aborted.
Target &target(const Version &version) {
    Target &t = g_targets[version.protocol];
    if (t.session) return t;
    // One state directory per version keeps the two simulators apart.
    const std::string state = g_workDir + "/sim-" + version.name;
    t.sim = std::make_unique<bench::BenchSim>(
        g_simProgram, state,
        std::vector<std::string>{"--user", "bench:bench-password", "--keepalive-interval", "3600"});
    ccc_session *s = ccc_nac_init("127.0.0.1", t.sim->port(), 10, t.sim->fingerprint().c_str(),
                                  t.sim->cn().c_str(), "1.0");
    // Capped before ccc_verify, so even the first connection uses the measured version.
    capVersion(s->ssl_ctx, version.protocol);
    // User name and password in one array separated by a NUL, matching the --user pair given to
    // the simulator.
    static const char credentials[] = "bench\0bench-password";
    char fingerprint[CCC_FINGERPRINT_LEN], cn[CCC_CN_LEN];
    if (ccc_verify(s, fingerprint, cn) != 0 || ccc_nac_iter(s) != CCC_I_CONTINUE ||
        ccc_nac_iter(s) != CCC_I_CONTINUE || ccc_nac_iter(s) != CCC_I_AUTH ||
        ccc_nac_auth_step(s, 0, credentials, nullptr) != 0 || ccc_nac_iter(s) != CCC_I_DONE)
        throw std::runtime_error(std::string("cannot connect to the simulator: ") + ccc_error_msg(s));
    // For this one untimed keep-alive the capturing sink replaces quiet, so g_lastRequestBody
    // holds exactly what the library sent.
    setLogfunc(captureRequest);
    ccc_nac_send_keepalive(s);
    t.keepAliveBody = g_lastRequestBody;
    // The library is measured without a log sink, as the other clients run.
    setLogfunc(quiet);
    // Set only after every step has succeeded, so a Target whose setup threw is built again on its
    // next use.
    t.session = s;
    return t;
}

// The counters show up in the benchmark's own output; the copy in g_results feeds the medians in
// printSummary.
void record(benchmark::State &state, const std::string &key, const Figures &f) {
    state.counters["req/s"] = f.requestsPerSecond;
    state.counters["cpu_ms/req"] = f.cpuMsPerRequest;
    state.counters["sim_cpu_ms/req"] = f.simCpuMsPerRequest;
    state.counters["stalls"] = f.stalls;
    g_results[key].push_back(f);
}

// Runs g_requests exchanges in this thread, `exchange` returning the failure text
// of one (empty on success), and records the figures under `key`.
template <typename Exchange>
void timedExchanges(benchmark::State &state, const Target &t, const std::string &key, Exchange exchange) {
    // main registers each benchmark with Iterations(1), so this body runs once per registration.
    for (auto _ : state) {
        int stalls = 0;
        // Three clocks are read: the simulator's CPU, this thread's CPU and wall time. The thread
        // clock leaves out other threads of the process.
        const double simStart = t.sim->cpuSeconds();
        const double cpuStart = bench::threadCpuSeconds();
        const double start = bench::monotonicSeconds();
        for (int i = 0; i < g_requests; ++i) {
            const double begin = bench::monotonicSeconds();
            const std::string failure = exchange();
            // A failed exchange ends the run without calling record, so partial runs never enter
            // the medians.
            if (!failure.empty()) {
                state.SkipWithError(failure.c_str());
                return;
            }
            if (bench::monotonicSeconds() - begin > kStallSeconds) ++stalls;
        }
        const double wall = bench::monotonicSeconds() - start;
        // Needed because the benchmarks are registered with UseManualTime.
        state.SetIterationTime(wall);
        // For example, 500 requests in 2.0 s of wall time with 0.9 s of thread CPU give 250 req/s
        // and 1.8 cpu_ms/req.
        record(state, key,
               {g_requests / wall, (bench::threadCpuSeconds() - cpuStart) * 1000 / g_requests,
                (t.sim->cpuSeconds() - simStart) * 1000 / g_requests, static_cast<double>(stalls)});
    }
}

void runLibrary(benchmark::State &state, const Version &version) {
    Target &t = target(version);
    timedExchanges(state, t, std::string(version.name) + "/library", [&]() -> std::string {
        return ccc_nac_send_keepalive(t.session) == 0 ? "" : ccc_error_msg(t.session);
    });
}

// What a straightforward OpenSSL client does for one POST: a new TCP connection,
// the saved TLS session offered, the request in one write, the reply read to its
// declared length, one close_notify and close.
bool plainExchange(SSL_CTX *ctx, int port, const std::string &request, SSL_SESSION **saved) {
    // The fd is used unchecked, and each call opens and closes its own socket.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Disables Nagle, so the single request write leaves at once; the summary compares the
    // library's stalls against this client's count.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    SSL *ssl = nullptr;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // On the first call nothing is saved, so a full handshake is made.
        if (*saved) SSL_set_session(ssl, *saved);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            std::string reply;
            char chunk[16384];
            // Stays -1 until the header has been seen, then holds the total reply length that is
            // expected.
            long needed = -1;
            int got;
            // Reads until the expected length has arrived or SSL_read returns 0 or less (peer
            // closed or an error).
            while ((needed < 0 || static_cast<long>(reply.size()) < needed) &&
                   (got = SSL_read(ssl, chunk, sizeof chunk)) > 0) {
                reply.append(chunk, static_cast<size_t>(got));
                // Content-length is matched case-sensitively and only before the blank line.
                // Example: if the blank line starts at 96 and the body is declared as 250, needed
                // = 100 + 250 = 350. If no such header is found, reading continues until the peer
                // closes, and ok stays false.
                const size_t end = reply.find("\r\n\r\n");
                const size_t length = reply.find("Content-length: ");
                if (needed < 0 && end != std::string::npos && length < end)
                    needed = static_cast<long>(end + 4) + strtol(reply.c_str() + length + 16, nullptr, 10);
            }
            ok = needed >= 0 && static_cast<long>(reply.size()) >= needed;
            // Taken after the reply has been read, because under TLS 1.3 the server's ticket comes
            // after the handshake and is processed inside SSL_read. get1 adds a reference; that
            // reference is either kept in *saved or freed.
            SSL_SESSION *session = SSL_get1_session(ssl);
            if (session && SSL_SESSION_is_resumable(session)) {
                // Releases the previously saved session; freeing a null session is a no-op in
                // OpenSSL.
                SSL_SESSION_free(*saved);
                *saved = session;
            } else {
                SSL_SESSION_free(session);
            }
            // Sends one close_notify and does not wait for the peer's.
            SSL_shutdown(ssl);
        }
    }
    // Reached on every path; SSL_free accepts null when the connect failed.
    SSL_free(ssl);
    close(fd);
    // Clears this thread's OpenSSL error queue, so errors left by one exchange do not carry into
    // the next exchange or the library's calls.
    ERR_clear_error();
    return ok;
}

void runPlain(benchmark::State &state, const Version &version) {
    Target &t = target(version);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    capVersion(ctx, version.protocol);
    // HTTP/1.0 with bare \n line ends, and the same body and declared length the library posted.
    const std::string request =
        "POST /_SentrelAgent/ccc HTTP/1.0\nContent-length: " + std::to_string(t.keepAliveBody.size()) +
        "\n\n" + t.keepAliveBody;
    SSL_SESSION *saved = nullptr;
    // If this warm-up fails, nothing is saved and the first timed exchange makes the full
    // handshake instead.
    plainExchange(ctx, t.sim->port(), request, &saved); // a full handshake, outside the count
    timedExchanges(state, t, std::string(version.name) + "/plain-openssl", [&]() -> std::string {
        return plainExchange(ctx, t.sim->port(), request, &saved) ? "" : "plain client exchange failed";
    });
    SSL_SESSION_free(saved);
    SSL_CTX_free(ctx);
}

// status starts at -1 and is then set to the raw wait status from wait4, so 0 means the child
// exited normally with code 0.
struct ChildRun {
    double wall = 0;
    double cpu = 0;
    int status = -1;
    std::string output;
};

// Runs argv to its end; its wall time, its CPU time (user and system) and output.
ChildRun runChild(const std::vector<std::string> &argv) {
    // A single file, truncated and rewritten by each child.
    const std::string outFile = g_workDir + "/child.out";
    ChildRun run;
    const double start = bench::monotonicSeconds();
    const pid_t pid = fork();
    // In the child, stdout and stderr both go to the file; a failed exec exits with 127, which the
    // callers then see as a nonzero status.
    if (pid == 0) {
        FILE *out = fopen(outFile.c_str(), "w");
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(out), STDERR_FILENO);
        std::vector<char *> raw;
        for (const auto &a : argv)
            raw.push_back(const_cast<char *>(a.c_str()));
        raw.push_back(nullptr);
        execvp(raw[0], raw.data());
        _exit(127);
    }
    rusage usage{};
    // wait4 returns the usage of this one child only.
    wait4(pid, &run.status, 0, &usage);
    run.wall = bench::monotonicSeconds() - start;
    // Seconds and microseconds are summed separately. Example: user {1, 400000} and system {0,
    // 700000} give 1 + 1.1 = 2.1 s.
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ifstream in(outFile);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// A single curl process makes all g_requests transfers, because the config lists one url/output
// pair per request; so the wall and CPU times include one process start.
void runCurl(benchmark::State &state, const Version &version) {
    Target &t = target(version);
    const std::string body = g_workDir + "/keepalive.body";
    const std::string config = g_workDir + "/curl-" + version.name + ".cfg";
    // Posted byte for byte through --data-binary @file.
    std::ofstream(body) << t.keepAliveBody;
    {
        std::ofstream out(config);
        for (int i = 0; i < g_requests; ++i)
            out << "url = \"https://" << t.sim->cn() << ":" << t.sim->port() << "/_SentrelAgent/ccc\"\n"
                << "output = \"/dev/null\"\n";
    }
    const bool v13 = version.protocol == TLS1_3_VERSION;
    const std::vector<std::string> argv = {"curl",
                                           "--silent",
                                           "--show-error",
                                           "--fail",
                                           "--http1.0",
                                           v13 ? "--tlsv1.3" : "--tlsv1.2",
                                           "--tls-max",
                                           v13 ? "1.3" : "1.2",
                                           "--cacert",
                                           t.sim->caFile(),
                                           "--resolve",
                                           t.sim->cn() + ":" + std::to_string(t.sim->port()) + ":127.0.0.1",
                                           "-H",
                                           "Content-Type:",
                                           "-H",
                                           "Accept:",
                                           "-H",
                                           "User-Agent:",
                                           "--data-binary",
                                           "@" + body,
                                           "--config",
                                           config};
    for (auto _ : state) {
        const double simStart = t.sim->cpuSeconds();
        const ChildRun run = runChild(argv);
        if (run.status != 0) {
            state.SkipWithError(("curl failed: " + run.output.substr(0, 200)).c_str());
            return;
        }
        // Stalls are recorded as 0 because curl's individual exchange times are not visible here.
        state.SetIterationTime(run.wall);
        record(state, std::string(version.name) + "/curl",
               {g_requests / run.wall, run.cpu * 1000 / g_requests,
                (t.sim->cpuSeconds() - simStart) * 1000 / g_requests, 0});
    }
}

// s_time runs for a fixed kSeconds and reports how many connections it completed; the rate divides
// that count by kSeconds, not by the measured wall time.
void runSTime(benchmark::State &state, const Version &version) {
    Target &t = target(version);
    constexpr int kSeconds = 5;
    const std::vector<std::string> argv = {"openssl",
                                           "s_time",
                                           "-connect",
                                           "127.0.0.1:" + std::to_string(t.sim->port()),
                                           "-reuse",
                                           "-time",
                                           std::to_string(kSeconds),
                                           version.protocol == TLS1_3_VERSION ? "-tls1_3" : "-tls1_2",
                                           "-www",
                                           "/_SentrelAgent/ccc"};
    for (auto _ : state) {
        const double simStart = t.sim->cpuSeconds();
        const ChildRun run = runChild(argv);
        // "N connections in T real seconds": the loop's own count.
        long connections = 0;
        // Takes the last such line and reads the number at its start. Example: "2400 connections
        // in 4.9 real seconds" gives 2400, and 2400 / 5 = 480 req/s.
        const size_t at = run.output.rfind(" connections in ");
        if (at != std::string::npos) {
            size_t begin = run.output.rfind('\n', at);
            connections =
                strtol(run.output.c_str() + (begin == std::string::npos ? 0 : begin + 1), nullptr, 10);
        }
        // A run fails if the exit status is nonzero or no positive count could be parsed.
        if (run.status != 0 || connections <= 0) {
            state.SkipWithError(("s_time failed: " + run.output.substr(0, 300)).c_str());
            return;
        }
        state.SetIterationTime(run.wall);
        record(state, std::string(version.name) + "/openssl-s_time",
               {connections / static_cast<double>(kSeconds), run.cpu * 1000 / connections,
                (t.sim->cpuSeconds() - simStart) * 1000 / connections, 0});
    }
}

// Takes the vector by value, so sorting leaves g_results unchanged. Each field is sorted
// separately and element size/2 is taken: with 3 runs the second smallest, with 4 the third.
Figures median(std::vector<Figures> runs) {
    Figures m;
    auto pick = [&](auto field) {
        std::sort(runs.begin(), runs.end(),
                  [&](const Figures &a, const Figures &b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    m.requestsPerSecond = pick(&Figures::requestsPerSecond);
    m.cpuMsPerRequest = pick(&Figures::cpuMsPerRequest);
    m.simCpuMsPerRequest = pick(&Figures::simCpuMsPerRequest);
    m.stalls = pick(&Figures::stalls);
    return m;
}

// For each version, prints one row per contender that has results, then each ratio only when both
// sides are present; the target figures are printed, never checked.
void printSummary() {
    printf("\nRequest exchange, %d requests per run, medians of the runs above\n", g_requests);
    for (const Version &version : kVersions) {
        printf("\n%s           req/s  cpu ms/req  sim cpu ms/req  stalls>30ms\n", version.name);
        std::map<std::string, Figures> m;
        for (const char *who : {"library", "plain-openssl", "curl", "openssl-s_time"}) {
            const auto found = g_results.find(std::string(version.name) + "/" + who);
            if (found == g_results.end() || found->second.empty()) continue;
            m[who] = median(found->second);
            printf("  %-16s %8.0f  %10.3f  %14.3f  %11.0f\n", who, m[who].requestsPerSecond,
                   m[who].cpuMsPerRequest, m[who].simCpuMsPerRequest, m[who].stalls);
        }
        if (m.count("library") && m.count("curl"))
            printf("  library / curl, requests per second: %.2fx (target at least 1.5x)\n",
                   m["library"].requestsPerSecond / m["curl"].requestsPerSecond);
        if (m.count("library") && m.count("plain-openssl"))
            printf("  library / plain OpenSSL client, CPU per request: %.2fx (target at most 1.2x)\n",
                   m["library"].cpuMsPerRequest / m["plain-openssl"].cpuMsPerRequest);
        if (m.count("library") && m.count("openssl-s_time"))
            printf("  library / openssl s_time -reuse, requests per second: %.2fx\n",
                   m["library"].requestsPerSecond / m["openssl-s_time"].requestsPerSecond);
        // A Nagle stall shows as exchanges of the library beyond those of the plain
        // client, which sets TCP_NODELAY: the plain client's count is what the
        // machine's scheduling alone causes.
        if (m.count("library") && m.count("plain-openssl"))
            printf("  exchanges over 30 ms: library %.0f, plain OpenSSL client %.0f (scheduling alone)\n",
                   m["library"].stalls, m["plain-openssl"].stalls);
    }
}

} // namespace

// The custom flags are removed before benchmark::Initialize sees the rest; argv[0] stays because
// the loop starts at 0. std::stoi throws on a value that is not a number.
int main(int argc, char **argv) {
    g_simProgram = bench::buildDir() + "/../tools/pdp-sim/sentrel-pdp-sim";
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--requests=", 0) == 0)
            g_requests = std::stoi(arg.substr(11));
        else if (arg.rfind("--rounds=", 0) == 0)
            g_rounds = std::max(1, std::stoi(arg.substr(9)));
        else if (arg.rfind("--sim=", 0) == 0)
            g_simProgram = arg.substr(6);
        else
            rest.push_back(argv[i]);
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    // mkdtemp fills in the XXXXXX in place in scratch.
    char scratch[] = "/tmp/sentrel-bench-XXXXXX";
    g_workDir = mkdtemp(scratch);
    // Installed before ccc_lib_init, so the library runs without a log sink from the start.
    setLogfunc(quiet);
    ccc_lib_init();
    for (const Version &version : kVersions) {
        using Runner = void (*)(benchmark::State &, const Version &);
        const std::pair<const char *, Runner> contenders[] = {{"library", runLibrary},
                                                              {"plain-openssl", runPlain},
                                                              {"curl", runCurl},
                                                              {"openssl-s_time", runSTime}};
        // Rounds of one run each rather than repetitions of one contender in a row:
        // on a shared machine the load changes over a minute, and each contender
        // should meet the same share of it. The summary takes the medians.
        for (int round = 1; round <= g_rounds; ++round) {
            for (const auto &[name, runner] : contenders) {
                // Names look like "request/tls1.3/curl/round:2". Iterations(1) makes each
                // registration one timed run, and UseManualTime reports the time set by
                // SetIterationTime.
                benchmark::RegisterBenchmark(
                    (std::string("request/") + version.name + "/" + name + "/round:" + std::to_string(round))
                        .c_str(),
                    runner, version)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    // The summary is printed after all registered runs have finished.
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    // Only versions whose Target was created are listed; each session logs out before the
    // simulator is stopped.
    for (auto &[protocol, t] : g_targets) {
        ccc_nac_logout(t.session);
        ccc_destroy(t.session);
        t.sim.reset();
    }
    // Removed after the simulators are stopped, since their state directories live inside it.
    std::filesystem::remove_all(g_workDir);
    benchmark::Shutdown();
    return 0;
}

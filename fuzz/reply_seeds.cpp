// Writes the reply fuzzer's seed corpus from real traffic: runs the simulator in
// this process, walks the agent's operations through the library against it
// (plainly and with the simulator's faults), and keeps every reply the library
// read, prefixed with its operation's number and the simulator's header.
//
//   reply_seeds DIR      (DIR is created if missing; files are replaced)
#include "ccc/ccc.h"
#include "pdp-sim/PdpSimulator.h"
#include "pdp-sim/SimLog.h"
#include "reply_operations.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sentrel::pdpsim::FaultPlan;
using sentrel::pdpsim::FaultRule;
using sentrel::pdpsim::PdpSimulator;
using sentrel::pdpsim::SimOptions;

const char *const kNames[kOperations] = {"request", "hello",  "methods",   "config",
                                         "auth",    "reauth", "keepalive", "logout"};

ReplyOperation g_operation = kRequest;
std::vector<std::pair<ReplyOperation, std::string>> g_replies;

// Keeps the body of every "Response" line the library logs.
int captureHook(const char *, unsigned long, const char *format, ...) {
    if (strcmp(format, "Response: \n%.*s\n") != 0) return 0;
    va_list args;
    va_start(args, format);
    const int length = va_arg(args, int);
    const char *body = va_arg(args, const char *);
    va_end(args);
    g_replies.emplace_back(g_operation, std::string(body, static_cast<size_t>(length)));
    return 0;
}

// Hello, methods, authentication, configuration, keep-alive, re-authentication
// and logout, each reply kept under the operation that read it.
void walk(PdpSimulator &sim, const char *credentials) {
    ccc_session *s =
        ccc_nac_init("127.0.0.1", sim.port(), 5, sim.fingerprint().c_str(), sim.cn().c_str(), "1.0");
    g_operation = kHello;
    ccc_nac_iter(s);
    g_operation = kMethods;
    ccc_nac_iter(s);
    ccc_nac_iter(s); // hands the authentication to the caller
    g_operation = kAuth;
    ccc_nac_auth_step(s, 0, credentials, nullptr);
    g_operation = kSessionConfig;
    ccc_nac_iter(s);
    g_operation = kKeepAlive;
    ccc_nac_send_keepalive(s);
    g_operation = kReauth;
    ccc_nac_start_reauth(s);
    g_operation = kLogout;
    ccc_nac_logout(s);
    ccc_destroy(s);
}

bool setFaults(PdpSimulator &sim, const std::vector<std::string> &texts) {
    std::vector<FaultRule> rules;
    for (const std::string &text : texts) {
        FaultRule rule;
        std::string error;
        if (!FaultPlan::parse(text, &rule, &error)) {
            fprintf(stderr, "reply_seeds: %s\n", error.c_str());
            return false;
        }
        rules.push_back(rule);
    }
    sim.protocol().setRuntimeFaults(std::move(rules));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: reply_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const std::filesystem::path state = std::filesystem::temp_directory_path() / "sentrel-reply-seeds";

    sentrel::pdpsim::setSimLogEnabled(false);
    setLogfunc(captureHook);
    ccc_lib_init();
    SimOptions options;
    options.stateDir = state.string();
    options.users = {{"user", "password"}};
    options.portals = {"portal-a", "portal-b"};
    options.authKeyBits = 1024;
    PdpSimulator sim(options);
    std::string error;
    if (!sim.startInBackground(&error)) {
        fprintf(stderr, "reply_seeds: simulator: %s\n", error.c_str());
        return 1;
    }

    static const char good[] = "user\0password";
    static const char wrong[] = "user\0wrong";
    walk(sim, good);
    walk(sim, wrong);
    const std::vector<std::vector<std::string>> faults = {
        {"NACKeepAlive=return:1703", "NACSessionConfig=return:202", "NacLogOut=return:2"},
        {"NACKeepAlive=return:202", "NACuserNpassAuth=header:601"},
        {"NACHello=fill:ResponseHeader/session_id=128", "NacGetSupportedAuthenticationMethods=return:1"},
        {"NACKeepAlive=return:2", "NACSessionConfig=omit:ResponseData/ServerConfig"},
    };
    for (const auto &rules : faults) {
        if (!setFaults(sim, rules)) return 1;
        walk(sim, good);
    }
    sim.stop();

    // The bare exchange gets the first reply of each operation, with the shortest
    // header a server may send: line feeds only and the length alone.
    const size_t walked = g_replies.size();
    for (size_t i = 0; i < walked && i < kOperations; ++i)
        g_replies.emplace_back(kRequest, g_replies[i].second);

    int written = 0;
    for (size_t i = 0; i < g_replies.size(); ++i) {
        const auto &[operation, body] = g_replies[i];
        const std::string length = std::to_string(body.size());
        const std::string header =
            operation == kRequest
                ? "HTTP/1.0 200 OK\nContent-length: " + length + "\n\n"
                : "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-length: " + length + "\r\n\r\n";
        std::ofstream file(out / (std::string(kNames[operation]) + "-" + std::to_string(i)),
                           std::ios::binary);
        file << static_cast<char>(operation) << header << body;
        ++written;
    }
    std::filesystem::remove_all(state);
    printf("%d seeds in %s\n", written, out.c_str());
    return 0;
}

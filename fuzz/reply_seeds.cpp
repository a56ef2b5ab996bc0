// Writes the reply fuzzer's seed corpus from real traffic: runs the simulator in
// this process, walks the agent's operations and the tunnel client's through the
// library against it (plainly and with the simulator's faults), and keeps every
// reply the library read, prefixed with its operation's number and the
// simulator's header. Replies the library keeps out of its log (keys,
// certificates) are asked of the simulator's gateway directly.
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
#include <iterator>
#include <string>
#include <vector>

namespace {

using sentrel::pdpsim::FaultPlan;
using sentrel::pdpsim::FaultRule;
using sentrel::pdpsim::PdpSimulator;
using sentrel::pdpsim::Reply;
using sentrel::pdpsim::SimOptions;

const char *const kNames[kOperations] = {"request",      "hello",           "methods",     "config",
                                         "auth",         "reauth",          "keepalive",   "logout",
                                         "tunnel-hello", "tunnel-location", "tunnel-auth", "tunnel-settings",
                                         "tunnel-keys",  "enroll",          "renew"};

// The gateway's desktop policy: a rule for every user and one for a group, with
// hosts, networks, services and both actions.
const char kDesktopPolicy[] =
    "(policy\n"
    "  :web ( :src ( :compound ( : (\"All Users\" :at (Any))))\n"
    "    :dst ( : (h1 :type (host) :ipaddr (10.1.2.3)))\n"
    "    :svc ( : (https :type (TCP) :port (443) :src_port ()))\n"
    "    :act (Accept) :trk (Log))\n"
    "  :eng ( :src ( : (n :type (network) :ipaddr (10.9.0.0) :netmask (255.255.0.0)))\n"
    "    :dst ( :compound ( : (staff :at (Any))))\n"
    "    :svc ( : (dns :type (UDP) :port (53) :src_port (1024-65535)))\n"
    "    :act (Block) :trk (Alert))\n"
    ")\n";
const char kTunnelPassword[] = "Seed1Password";
const char kRegKey[] = "seed-registration-key";
const char kSecondRegKey[] = "second-registration-key";

ReplyOperation g_operation = kRequest;
std::vector<std::pair<ReplyOperation, std::string>> g_replies;
std::vector<std::string> g_keyRequests;

// Keeps the body of every "Response" line the library logs, and the key
// management requests, whose replies stay out of the log.
int captureHook(const char *, unsigned long, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (strcmp(format, "Response: \n%.*s\n") == 0) {
        const int length = va_arg(args, int);
        const char *body = va_arg(args, const char *);
        g_replies.emplace_back(g_operation, std::string(body, static_cast<size_t>(length)));
    } else if (strcmp(format, "Reaquest: \n%s\n") == 0 && g_operation == kTunnelKeys) {
        g_keyRequests.emplace_back(va_arg(args, const char *));
    }
    va_end(args);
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

// Hello, location, authentication, settings and key management of the tunnel
// client; the key management replies come from the gateway afterwards.
void walkTunnel(PdpSimulator &sim, const char *credentials) {
    ccc_session *s = ccc_init("127.0.0.1", sim.port(), 5, sim.fingerprint().c_str(), sim.cn().c_str(), "1.0");
    g_operation = kTunnelHello;
    ccc_iter(s);
    g_operation = kTunnelLocation;
    ccc_iter(s);
    ccc_iter(s); // asks for the user
    g_operation = kTunnelAuth;
    ccc_auth_step(s, 0, credentials, nullptr);
    g_operation = kTunnelSettings;
    ccc_iter(s);
    g_operation = kTunnelKeys;
    ccc_iter(s);
    g_operation = kRequest;
    ccc_destroy(s);
    for (const std::string &body : g_keyRequests)
        g_replies.emplace_back(kTunnelKeys,
                               sim.gateway().handle("/clients/", body, "127.0.0.1:1", nullptr).body);
    g_keyRequests.clear();
}

// A text as the tunnel client scrambles its secrets.
std::string scrambled(const std::string &text) {
    std::string field(text.size() * 2 + 1, '\0');
    memcpy(field.data(), text.data(), text.size());
    e(reinterpret_cast<unsigned char *>(field.data()), static_cast<int32_t>(text.size()));
    field.resize(text.size() * 2);
    return field;
}

// Bytes as the gateway carries a file: hexadecimal, last byte first.
std::string wireHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const auto byte = static_cast<unsigned char>(*it);
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::string certificateRequest(const char *type, const std::string &data) {
    return std::string(
               "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (5)\n\t\t:session_id ()\n\t\t:type (") +
           type + ")\n\t\t:protocol_version (100)\n\t)\n\t:RequestData (\n" + data + "\t)\n)\n";
}

// An enrollment, and a renewal of the file it issued.
void walkCertificates(PdpSimulator &sim) {
    const std::string password = "\t\t:password (" + scrambled(kTunnelPassword) + ")\n";
    const Reply enrolled = sim.gateway().handle(
        "/clients/",
        certificateRequest("CertEnrollmentRequest", "\t\t:regkey (" + scrambled(kRegKey) + ")\n" + password),
        "127.0.0.1:1", nullptr);
    g_replies.emplace_back(kEnroll, enrolled.body);

    ccc_session *s = ccc_init("127.0.0.1", sim.port(), 5, sim.fingerprint().c_str(), sim.cn().c_str(), "1.0");
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "sentrel-reply-seeds.p12";
    std::filesystem::remove(file);
    const bool issued = ccc_enroll(s, kSecondRegKey, file.c_str(), kTunnelPassword) == 0;
    ccc_destroy(s);
    if (!issued) return;
    std::ifstream in(file, std::ios::binary);
    const std::string p12((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    const Reply renewed = sim.gateway().handle(
        "/clients/",
        certificateRequest("CertRenewalRequest", "\t\t:binary (" + wireHex(p12) + ")\n" + password),
        "127.0.0.1:1", nullptr);
    g_replies.emplace_back(kRenew, renewed.body);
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
    // Two registration keys: one for the library's enrollment, one asked directly.
    options.gateway.regKeys = {{"user", kRegKey}, {"user", kSecondRegKey}};
    const std::filesystem::path policies = state / "policies";
    std::filesystem::create_directories(policies);
    options.gateway.rangesFile = (policies / "ranges").string();
    options.gateway.userGroupsFile = (policies / "groups").string();
    options.gateway.desktopPolicyFile = (policies / "desktop").string();
    std::ofstream(options.gateway.rangesFile) << "10.0.0.0 10.255.255.255\n192.168.1.0 192.168.1.255\n";
    std::ofstream(options.gateway.userGroupsFile) << "user: staff, admins\n*: everyone\n";
    std::ofstream(options.gateway.desktopPolicyFile) << kDesktopPolicy;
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
    static const char tunnelGood[] = "user\0password\0";
    static const char tunnelWrong[] = "user\0wrong\0";
    walkTunnel(sim, tunnelGood);
    walkTunnel(sim, tunnelWrong);
    walkCertificates(sim);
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
    const std::vector<std::vector<std::string>> tunnelFaults = {
        {"ClientHello=set:ResponseData/upgrade_info/upgrade_mode=force_upgrade",
         "LocationAwareness=set:ResponseData/location=IN"},
        {"UserPass=set:ResponseData/authn_status=continue",
         "ClientSettings=omit:ResponseData/updated_policies/desktop"},
    };
    for (const auto &rules : tunnelFaults) {
        if (!setFaults(sim, rules)) return 1;
        walkTunnel(sim, tunnelGood);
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

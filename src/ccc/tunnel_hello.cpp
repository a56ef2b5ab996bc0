// The tunnel client's hello, which learns the gateway's upgrade policy and the
// path of certificate logins, and its location check.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "setlite_values.h"
#include "tunnel_internal.h"

namespace {

// The client version is cut at 128 characters by %.128s, and snprintf keeps the whole body within
// kHelloBufferLen.
const char kHelloTemplate[] = "(CCCclientRequest\n"
                              "    :RequestHeader (\n"
                              "        :id (0)\n"
                              "        :type (ClientHello)\n"
                              "    )\n"
                              "    :RequestData (\n"
                              "        :client_info (\n"
                              "            :client_type (SYMBIAN)\n"
                              "            :client_version (%.128s)\n"
                              "        )\n"
                              "    )\n"
                              ")\n";

// Filled with the four bytes of the session's local address, most significant byte first.
const char kLocationTemplate[] = "(CCCclientRequest\n"
                                 "\t :RequestHeader (\n"
                                 "\t\t :id (6)\n"
                                 "\t\t :session_id ()\n"
                                 "\t\t :type (LocationAwareness)\n"
                                 "\t\t :protocol_version (100)\n"
                                 "\t )\n"
                                 "\t :RequestData (\n"
                                 "\t\t:source_ip (%u.%u.%u.%u)\n"
                                 "\t )\n"
                                 ")\n";

constexpr size_t kHelloBufferLen = 350;
constexpr size_t kLocationBufferLen = 256;
constexpr size_t kUpgradeModeLen = 32;
constexpr size_t kLocationLen = 32;

// Whether the offered version is newer than the client's. A client version that
// cannot be read is taken as outdated, an offer that cannot be read as no news.
bool upgradeDue(const ccc_session *s) {
    const char *logname = "compare_version";
    if (ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: '%.128s' '%.128s'", logname, s->client_version,
                            s->upgrade_version);
    // read_version's negative result marks text it cannot read. Otherwise the two results are
    // compared as plain integers at the return.
    const int client = read_version(s->client_version);
    if (client < 0) {
        g_loggingFunctionln(logname, __LINE__, "bad client version '%.128s'", s->client_version);
        return true;
    }
    const int offered = read_version(s->upgrade_version);
    if (offered < 0) {
        g_loggingFunctionln(logname, __LINE__, "bad expected version '%.128s'", s->upgrade_version);
        return false;
    }
    return client < offered;
}

// Sets upgrade_mode to 0 for none, 1 for ask_user and 2 for force_upgrade. When no upgrade is due,
// the mode text is never examined, so an unknown mode fails only when the offered version is
// newer. On the 0 path the version and URL are emptied, so the session holds no offer whenever
// upgrade_mode is 0.
int decideUpgrade(ccc_session *s, const char *mode) {
    if (strcmp(mode, "no_upgrade") == 0 || !upgradeDue(s)) {
        s->upgrade_mode = 0;
        s->upgrade_version[0] = '\0';
        s->upgrade_url[0] = '\0';
        return 0;
    }
    if (strcmp(mode, "ask_user") == 0) {
        s->upgrade_mode = 1;
    } else if (strcmp(mode, "force_upgrade") == 0) {
        s->upgrade_mode = 2;
    } else {
        // The mode is printed with a bound of kUpgradeModeLen, the size of the buffer it was read
        // into.
        g_loggingFunctionln("hello", __LINE__, "bad upgrade status %.*s", static_cast<int>(kUpgradeModeLen),
                            mode);
        s->error = CCC_E_UPGRADE_STATUS;
        return -1;
    }
    return 0;
}

// Reads cert_url first and then the three upgrade values, stopping at the first that fails. A
// later failure leaves cert_url, and possibly upgrade_version, already overwritten in the session.
// The mode goes into a local buffer because only decideUpgrade needs it.
int readHello(ccc_session *s, setlite_child *root) {
    const char *logname = "hello";
    setlite_child *data = sv_child(s, logname, root, ":ResponseData");
    setlite_child *connectivity = sv_child(s, logname, data, ":connectivity_info");
    if (sv_text(s, logname, connectivity, ":connect_with_certificate_url", s->cert_url, sizeof s->cert_url) !=
        0)
        return -1;
    setlite_child *upgrade = sv_child(s, logname, data, ":upgrade_configuration");
    char mode[kUpgradeModeLen];
    if (sv_text(s, logname, upgrade, ":upgrade_mode", mode, sizeof mode) != 0 ||
        sv_text(s, logname, upgrade, ":available_client_version", s->upgrade_version,
                sizeof s->upgrade_version) != 0 ||
        sv_text(s, logname, upgrade, ":client_upgrade_url", s->upgrade_url, sizeof s->upgrade_url) != 0)
        return -1;
    return decideUpgrade(s, mode);
}

} // namespace

extern "C" {

// First step of a cycle. It clears net_changed and policy_changed, which the settings and
// key-management steps then raise, so they report changes since this hello. On success the state
// moves to CCC_TUNNEL_LOCATION, and the return tells whether an upgrade is offered.
int tunnel_hello(ccc_session *s) {
    const char *logname = "hello";
    s->net_changed = 0;
    s->policy_changed = 0;
    if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "===%s===", logname);

    char body[kHelloBufferLen];
    snprintf(body, sizeof body, kHelloTemplate, s->client_version);
    nac_reply reply = {NULL, NULL, 0};
    if (tunnel_send(s, body, sizeof body, 0, &reply) != 0) {
        g_loggingFunctionln(logname, __LINE__, "ClientHello failed ccc->error %d", s->error);
        // A generic code 1 left by the exchange becomes CCC_E_HELLO.
        tunnel_own_code(s, CCC_E_HELLO);
        nac_release(&reply);
        return -1;
    }
    const int rc = readHello(s, reply.root);
    // The reply is released before rc is checked, because readHello has already copied everything
    // it keeps into the session.
    nac_release(&reply);
    if (rc != 0) return -1;
    s->state = CCC_TUNNEL_LOCATION;
    s->error = CCC_E_NONE;
    return s->upgrade_mode != 0 ? CCC_I_UPGRADE : CCC_I_CONTINUE;
}

// Asks the gateway whether the local address is inside its network. Only OUT lets the session
// advance to CCC_TUNNEL_AUTH_CHECK. IN ends with CCC_E_LOCATION_INSIDE, and any other answer ends
// with CCC_E_LOCATION_PARSE.
int tunnel_location(ccc_session *s) {
    const char *logname = "location_awareness";
    // A zero address is refused before any exchange, and s->error is left as it was.
    if (s->local_addr == 0) {
        g_loggingFunctionln(logname, __LINE__, "%s: local address not set", logname);
        return -1;
    }
    char body[kLocationBufferLen];
    const uint32_t a = s->local_addr;
    // For example, local_addr 0xC0A80105 is sent as 192.168.1.5.
    snprintf(body, sizeof body, kLocationTemplate, (a >> 24) & 255u, (a >> 16) & 255u, (a >> 8) & 255u,
             a & 255u);
    nac_reply reply = {NULL, NULL, 0};
    if (tunnel_send(s, body, sizeof body, 0, &reply) != 0) {
        g_loggingFunctionln(logname, __LINE__, "%s failed ccc->error %d", logname, s->error);
        tunnel_own_code(s, CCC_E_LOCATION);
        nac_release(&reply);
        return -1;
    }
    char location[kLocationLen];
    setlite_child *data = sv_child(s, logname, reply.root, ":ResponseData");
    // The answer is copied out of the reply, so the tree can be released before the text is
    // compared.
    const int read = sv_text(s, logname, data, ":location", location, sizeof location);
    nac_release(&reply);
    if (read != 0) return -1;

    if (strcmp(location, "IN") == 0) {
        if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "%s: IN", logname);
        s->location_inside = 1;
    } else if (strcmp(location, "OUT") == 0) {
        if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "%s: OUT", logname);
        s->location_inside = 0;
    } else {
        if (ccc_debug_level != 0)
            g_loggingFunctionln(logname, __LINE__, "%s: unexpected %s", logname, location);
        s->error = CCC_E_LOCATION_PARSE;
        return -1;
    }
    // IN leaves location_inside at 1 for the caller but still fails the step.
    if (s->location_inside) {
        s->error = CCC_E_LOCATION_INSIDE;
        return -1;
    }
    s->state = CCC_TUNNEL_AUTH_CHECK;
    s->error = CCC_E_NONE;
    return CCC_I_CONTINUE;
}

} // extern "C"

// The agent session's steps: hello, authentication methods, session configuration,
// and the state machine that runs them one per call.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "nac_reply.h"
#include "setlite_values.h"

namespace {

// The hello indents with four blanks; every other agent request with tabs.
const char kHelloTemplate[] = "(CCCclientRequest\n"
                              "    :RequestHeader (\n"
                              "        :id (%d)\n"
                              "        :session_id (%.128s)\n"
                              "        :type (NACHello)\n"
                              "        :protocol_version (100)\n"
                              "    )\n"
                              "    :RequestData (\n"
                              "        :ClientIP (%u.%u.%u.%u)\n"
                              "        :BatchMode (Start)\n"
                              "        :ClientVersion (%.128s)\n"
                              "        :ClientOS (MacOS)\n"
                              "        :isSentrel (3)\n"
                              "    )\n"
                              ")\n";

// The header's closing parenthesis and :RequestData share one line, as the PDP
// has always received them.
const char kMethodsTemplate[] = "(CCCclientRequest\n"
                                "\t:RequestHeader (\n"
                                "\t\t:id (%d)\n"
                                "\t\t:session_id (%.128s)\n"
                                "\t\t:type (NacGetSupportedAuthenticationMethods)\n"
                                "\t\t:protocol_version (100)\n"
                                "\t)\t:RequestData (\n"
                                "\t\t:ClientType (QvnNacAgent)\n"
                                "\t)\n"
                                ")\n";

// Ends the batch that the hello's :BatchMode (Start) opened.
const char kSessionConfigTemplate[] = "(CCCclientRequest\n"
                                      "\t:RequestHeader (\n"
                                      "\t\t:id (%d)\n"
                                      "\t\t:session_id (%.128s)\n"
                                      "\t\t:type (NACSessionConfig)\n"
                                      "\t\t:protocol_version (100)\n"
                                      "\t)\n"
                                      "\t:RequestData (\n"
                                      "\t\t:BatchMode (End)\n"
                                      "\t)\n"
                                      ")\n";

// Larger than kRequestBufferLen to hold the client address and a client version of up to 128
// characters.
constexpr size_t kHelloBufferLen = 600;
constexpr size_t kRequestBufferLen = 512;
// The hex characters allowed for :publicKey. They decode to at most 512 bytes, which fits the key
// buffer of 513.
constexpr int32_t kPublicKeyHexLimit = 1025;
// The only method type that nac_handle_user_auth_methods looks for.
const char kUserPass[] = "userNpass";

// Counts the non-empty entries of the portal list and, when at most 30, replaces
// the stored list with them in one block owned by the first entry.
void handle_portal_list(ccc_session *s, setlite_child *list) {
    ccc_nac_configuration *nac = &s->nac;
    CCC_TRACE("iterating all attributes...\n");
    uint32_t count = 0;
    size_t total = 0;
    // The first pass only measures. total counts each name plus a NUL: for example names "a" and
    // "bc" give 2 + 3 = 5 bytes, laid out as "a\0bc\0".
    for (setlite_child *c = setlite_first(list, NULL, 0); c; c = setlite_next(c, NULL, 0)) {
        if (c->name_len == 0) continue;
        CCC_TRACE("\"%.*s\"\n", static_cast<int>(c->name_len), c->name);
        ++count;
        total += c->name_len + 1;
    }
    // When there are too many names, the stored list stays as it was.
    if (count > CCC_NAC_MAX_PORTALS) {
        CCC_LOG("there are too many user portals (%u)", count);
        return;
    }
    // All entries point into the one block owned by portals[0], so one free releases the old list.
    free(nac->portals[0]);
    memset(nac->portals, 0, sizeof nac->portals);
    nac->portal_count = 0;
    if (total == 0) {
        CCC_TRACE("skip allocate portals array (%u)", static_cast<unsigned>(total));
        return;
    }
    char *block = static_cast<char *>(calloc(total, 1));
    // The old list is already cleared, so a failed allocation leaves no portals at all.
    if (!block) {
        CCC_LOG("failed to allocate portals array (%u)", static_cast<unsigned>(total));
        return;
    }
    CCC_TRACE("portals: %u", count);
    char *place = block;
    for (setlite_child *c = setlite_first(list, NULL, 0); c; c = setlite_next(c, NULL, 0)) {
        if (c->name_len == 0) continue;
        const char *nul = static_cast<const char *>(memchr(c->name, '\0', c->name_len));
        // A name with an embedded NUL is cut there. place still moves by name_len + 1, so the
        // second pass uses exactly the space the first pass counted.
        const size_t copy = nul ? static_cast<size_t>(nul - c->name) : c->name_len;
        memcpy(place, c->name, copy);
        place[copy] = '\0';
        nac->portals[nac->portal_count++] = place;
        CCC_TRACE("  %s", place);
        place += c->name_len + 1;
    }
}

int nac_hello(ccc_session *s) {
    // Set before connecting so that the request in nac_send uses this connection and does not open
    // its own.
    s->hold_connection = 1;
    if (ssl_connect(s, 0) != 0) {
        CCC_LOG("%s: SSL connect failed", __func__);
        // A failed hello must not leave the flag behind: a later request on this
        // session would then skip opening its own connection and write to none.
        s->hold_connection = 0;
        return -1;
    }
    CCC_TRACE("===%s===", __func__);

    int rc = -1;
    nac_reply reply = {NULL, NULL, 0};
    // The hello must report the client's address, so an unset (zero) address fails the step.
    if (s->local_addr == 0) {
        CCC_LOG("%s: local address not set", __func__);
    } else {
        // Cleared so the hello goes out with an empty id; the reply's header then brings the new
        // session id.
        s->session_id[0] = '\0';
        char body[kHelloBufferLen];
        const uint32_t a = s->local_addr;
        // local_addr is printed highest byte first: for example 0xC0A80001 gives 192.168.0.1.
        snprintf(body, sizeof body, kHelloTemplate, s->request_id++, s->session_id, (a >> 24) & 255u,
                 (a >> 16) & 255u, (a >> 8) & 255u, a & 255u, s->client_version);
        if (nac_send(s, __func__, body, 0, CCC_E_NAC_HELLO, &reply) == 0 &&
            nac_response_header(s, __func__, reply.root)) {
            setlite_child *data = sv_child(s, __func__, reply.root, ":ResponseData");
            if (data) {
                int32_t wait = 0;
                // :ClusterWaitTime and :portal_list are optional. Only a missing :ResponseData
                // fails the hello.
                if (sv_int(s, __func__, data, ":ClusterWaitTime", &wait) == 0)
                    s->nac.cluster_wait_time = wait;
                setlite_child *list = sv_child(s, "handle_portal_list", data, ":portal_list");
                if (list) handle_portal_list(s, list);
                rc = 0;
            }
        }
    }
    nac_release(&reply);
    // The connection is closed after the hello whether it succeeded or not. Later requests open
    // their own.
    ssl_close(s);
    s->hold_connection = 0;
    if (rc != 0) {
        CCC_LOG("%s: NAC hello failed", __func__);
        return -1;
    }
    s->state = CCC_NAC_AUTH_METHODS;
    CCC_TRACE("%s: Done, new state: %d", __func__, s->state);
    s->error = CCC_E_NONE;
    // On success, the next ccc_nac_iter asks for the authentication methods.
    return CCC_I_CONTINUE;
}

// Reads the first userNpass entry of the method list; -1 when there is none or it
// is unusable.
int nac_handle_user_auth_methods(ccc_session *s, setlite_child *methods) {
    ccc_nac_configuration *nac = &s->nac;
    CCC_TRACE("iterating all attributes...\n");
    setlite_child *entry = setlite_first(methods, NULL, 0);
    for (; entry; entry = setlite_next(entry, NULL, 0)) {
        // Every entry before the userNpass one must have a readable :type, or the scan stops with
        // -1. auth_type keeps the last type that was read.
        if (sv_text(s, __func__, entry, ":type", nac->auth_type, sizeof nac->auth_type) != 0) return -1;
        CCC_TRACE("\"%s\"\n", nac->auth_type);
        if (strcmp(nac->auth_type, kUserPass) == 0) break;
    }
    if (!entry) return -1;

    if (sv_int(s, __func__, entry, ":supported", &nac->auth_supported) != 0) return -1;
    if (nac->auth_supported == 0) {
        CCC_LOG("user/pass auth is not supported");
        s->error = CCC_E_NAC_AUTH_METHOD_UNSUPPORTED;
        return -1;
    }
    setlite_child *params = sv_child(s, __func__, entry, ":params");
    if (!params) return -1;
    unsigned char key[kPublicKeyHexLimit / 2 + 1];
    int32_t key_len = 0;
    // sv_ostring decodes the hex text into key, at most kPublicKeyHexLimit characters. A longer
    // text fails with CCC_E_RESP_BUFFER.
    if (sv_ostring(s, __func__, params, ":publicKey", key, kPublicKeyHexLimit, CCC_E_RESP_BUFFER, &key_len) !=
        0)
        return -1;
    // The wire carries the key's bytes last to first.
    std::reverse(key, key + key_len);
    memcpy(nac->public_key, key, static_cast<size_t>(key_len));
    nac->public_key_len = key_len;
    if (sv_int(s, __func__, params, ":agentAllowSavePassword", &nac->allow_save_password) != 0) return -1;
    CCC_TRACE("supported(%d) allow_save_password(%d)\n", nac->auth_supported, nac->allow_save_password);
    // The login token is read last. qvRSA_public_encrypt's caller puts it before the password.
    return sv_text(s, __func__, params, ":LoginToken", nac->login_token, sizeof nac->login_token);
}

} // namespace

extern "C" {

// Asks the PDP which authentication methods it offers and stores the userNpass entry's public key,
// save-password flag and login token in s->nac.
int nac_get_auth_methods(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    CCC_TRACE("===%s===", __func__);
    char body[kRequestBufferLen];
    snprintf(body, sizeof body, kMethodsTemplate, s->request_id++, s->session_id);
    nac_reply reply;
    int rc = -1;
    if (nac_send(s, __func__, body, 0, CCC_E_NAC_AUTH_METHODS, &reply) == 0 &&
        nac_response_header(s, __func__, reply.root)) {
        setlite_child *data = sv_child(s, __func__, reply.root, ":ResponseData");
        setlite_child *methods = data ? sv_child(s, __func__, data, ":UserAuthMethods") : NULL;
        if (methods) rc = nac_handle_user_auth_methods(s, methods);
    }
    nac_release(&reply);
    return rc;
}

int nac_get_session_config(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    CCC_TRACE("===%s===", __func__);
    char body[kRequestBufferLen];
    snprintf(body, sizeof body, kSessionConfigTemplate, s->request_id++, s->session_id);
    nac_reply reply;
    if (nac_send(s, __func__, body, 0, CCC_E_NAC_SETTINGS, &reply) != 0) {
        nac_release(&reply);
        return -1;
    }
    ccc_nac_configuration *nac = &s->nac;
    int rc = -1;
    int32_t value = 0;
    int32_t code = 0;
    setlite_child *data = NULL;
    // The server configuration and the global properties must all be present before :ReturnCode is
    // even read. If any is missing, the step fails with the sv_ helpers' code.
    if (!nac_response_header(s, __func__, reply.root)) goto done;
    data = sv_child(s, __func__, reply.root, ":ResponseData");
    if (!data) goto done;
    {
        setlite_child *server = sv_child(s, __func__, data, ":ServerConfig");
        if (!server || sv_int(s, __func__, server, ":KeepAliveInterval", &value) != 0) goto done;
        // The keep-alive interval is kept in milliseconds. The two expected durations are stored
        // as they arrived.
        nac->keepalive_interval = nac_seconds_to_ms(value);
        setlite_child *props = sv_child(s, __func__, data, ":AgentGlobalProps");
        if (!props ||
            sv_int(s, __func__, props, ":nac_agent_expected_keep_alive_duration", &nac->keepalive_duration) !=
                0 ||
            sv_int(s, __func__, props, ":nac_agent_expected_reauthenticate_duration",
                   &nac->reauth_duration) != 0)
            goto done;
    }
    if (sv_int(s, __func__, data, ":ReturnCode", &code) != 0) goto done;
    if (code == NAC_RC_OK) {
        rc = 0;
        goto done;
    }
    nac_take_error_desc(s, __func__, data);
    // CCC_E_NAC_UPGRADE_REQUIRED makes ccc_nac_iter return CCC_I_UPGRADE instead of -1.
    if (code == NAC_RC_UPGRADE) {
        s->error = CCC_E_NAC_UPGRADE_REQUIRED;
        nac_take_upgrade_url(s, __func__, data);
    } else if (code == NAC_RC_SESSION_UNKNOWN) {
        s->error = CCC_E_NAC_SESSION_UNKNOWN;
        s->state = CCC_NAC_START;
    } else {
        s->error = CCC_E_NAC_SETTINGS;
    }
    CCC_LOG("%s:  failed: %s", __func__, s->error_desc);
done:
    nac_release(&reply);
    return rc;
}

// Runs one step of the agent session per call. On a failed step the state stays, so the next call
// retries it; only an unknown session sends it back to CCC_NAC_START.
int ccc_nac_iter(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    CCC_TRACE("%s: Called with state %d", __func__, s->state);
    switch (s->state) {
    case CCC_NAC_START:
        // The state is moved to CCC_NAC_HELLO before the attempt, so a failed hello is retried by
        // CCC_NAC_HELLO on the next call.
        s->state = CCC_NAC_HELLO;
        return nac_hello(s);
    case CCC_NAC_HELLO:
        return nac_hello(s);
    case CCC_NAC_AUTH_METHODS:
        if (nac_get_auth_methods(s) != 0) {
            CCC_LOG("%s: nac get auth methods failed", __func__);
            return -1;
        }
        s->state = CCC_NAC_AUTH;
        CCC_TRACE("%s: Done, new state: %d", __func__, s->state);
        s->error = CCC_E_NONE;
        return CCC_I_CONTINUE;
    // No request is sent here: the state moves on and CCC_I_AUTH tells the host to call
    // ccc_nac_auth_step before calling this again.
    case CCC_NAC_AUTH:
        s->state = CCC_NAC_SESSION_CONFIG;
        s->error = CCC_E_NONE;
        return CCC_I_AUTH;
    case CCC_NAC_SESSION_CONFIG:
        if (nac_get_session_config(s) == 0) {
            s->state = CCC_NAC_CONNECTED;
            s->error = CCC_E_NONE;
            return CCC_I_DONE;
        }
        if (s->error == CCC_E_NAC_UPGRADE_REQUIRED) return CCC_I_UPGRADE;
        CCC_LOG("%s: nac session configuration failed", __func__);
        return -1;
    // Calling again once connected changes nothing and reports CCC_I_DONE again.
    case CCC_NAC_CONNECTED:
        CCC_LOG("%s: Already connected - nothing to do", __func__);
        s->error = CCC_E_NONE;
        return CCC_I_DONE;
    default:
        CCC_LOG("%s: Unknown state: %d", __func__, s->state);
        return -1;
    }
}

} // extern "C"

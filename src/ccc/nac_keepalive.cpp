// Keeping an established agent session alive, and ending it.
#include <cstdio>

#include "internal.h"
#include "nac_reply.h"
#include "setlite_values.h"

namespace {

// The %.128s limit on the session id keeps the formatted request inside kRequestBufferLen.
const char kKeepAliveTemplate[] = "(CCCclientRequest\n"
                                  "\t:RequestHeader (\n"
                                  "\t\t:id (%d)\n"
                                  "\t\t:session_id (%.128s)\n"
                                  "\t\t:type (NACKeepAlive)\n"
                                  "\t\t:protocol_version (100)\n"
                                  "\t)\n"
                                  "\t:RequestData ()\n"
                                  ")\n";

// The logout request states that the user started it and asks for a full logout.
const char kLogoutTemplate[] = "(CCCclientRequest\n"
                               "\t:RequestHeader (\n"
                               "\t\t:id (%d)\n"
                               "\t\t:session_id (%.128s)\n"
                               "\t\t:type (NacLogOut)\n"
                               "\t\t:protocol_version (100)\n"
                               "\t)\n"
                               "\t:RequestData (\n"
                               "\t\t:NacLogOutInitiator (NacLogOutUserInitiated)\n"
                               "\t\t:log_out_type (FullLogout)\n"
                               "\t)\n"
                               ")\n";

// Enough for either template with its id and a session id of at most 128 characters.
constexpr size_t kRequestBufferLen = 512;

// Maps a refusing :ReturnCode of a keep-alive to the session's error code.
void keepalive_refused(ccc_session *s, setlite_child *data, int32_t code) {
    // The error description and the final log line appear under the keep-alive sender's name.
    const char *logname = "nac_send_keepalive";
    // Taken before the switch, so the log line at the end shows the PDP's text whatever the code.
    nac_take_error_desc(s, logname, data);
    switch (code) {
    case NAC_RC_SESSION_UNKNOWN:
        s->error = CCC_E_NAC_SESSION_UNKNOWN;
        // As for authentication, an unknown session restarts the state machine from the hello.
        s->state = CCC_NAC_START;
        break;
    case NAC_RC_IP_CHANGED:
        s->error = CCC_E_NAC_IP_CHANGED;
        break;
    case NAC_RC_CONFIG_CHANGED:
        s->error = CCC_E_NAC_CONFIG_CHANGED;
        break;
    case NAC_RC_UPGRADE:
        s->error = CCC_E_NAC_UPGRADE_REQUIRED;
        // On upgrade, the download URL goes into s->upgrade_url for the host. If the URL is
        // missing, the upgrade error is kept.
        nac_take_upgrade_url(s, logname, data);
        break;
    default:
        s->error = CCC_E_NAC_KEEPALIVE;
        break;
    }
    g_loggingFunctionln(logname, __LINE__, "%s:  failed: %s", logname, s->error_desc);
}

int nac_send_keepalive(ccc_session *s) {
    CCC_TRACE("===%s===", __func__);
    char body[kRequestBufferLen];
    snprintf(body, sizeof body, kKeepAliveTemplate, s->request_id++, s->session_id);
    nac_reply reply;
    // own_code is 0, so nac_send leaves a code still at CCC_E_GENERAL for the check below.
    // ccc_nac_send_keepalive sets that code just before this call.
    if (nac_send(s, __func__, body, 0, 0, &reply) != 0) {
        // Only a failure without a cause of its own sends the session back to a
        // new hello; a transport or reply error keeps its code and the state.
        if (s->error == CCC_E_GENERAL) {
            s->error = CCC_E_NAC_KEEPALIVE;
            s->state = CCC_NAC_START;
        }
        nac_release(&reply);
        return -1;
    }
    int rc = -1;
    int32_t code = 0;
    setlite_child *data = NULL;
    // The header is required so that the reply's :session_id updates the session. A missing
    // header, data or code returns -1 with the code the sv_ helpers set.
    if (nac_response_header(s, __func__, reply.root) &&
        (data = sv_child(s, __func__, reply.root, ":ResponseData")) &&
        sv_int(s, __func__, data, ":ReturnCode", &code) == 0) {
        if (code == NAC_RC_OK) {
            s->error = CCC_E_NONE;
            s->error_desc[0] = '\0';
            rc = 0;
        } else {
            keepalive_refused(s, data, code);
        }
    }
    nac_release(&reply);
    return rc;
}

int nac_send_logout(ccc_session *s) {
    CCC_TRACE("===%s===", __func__);
    // States whose value is not above CCC_NAC_HELLO have no session with the PDP yet, so no logout
    // is sent.
    if (s->state <= CCC_NAC_HELLO) {
        CCC_LOG("CCC is already destroyed or disconnected");
        return -1;
    }
    char body[kRequestBufferLen];
    snprintf(body, sizeof body, kLogoutTemplate, s->request_id++, s->session_id);
    nac_reply reply;
    if (nac_send(s, __func__, body, 0, CCC_E_NAC_LOGOUT, &reply) != 0) {
        nac_release(&reply);
        return -1;
    }
    // The logout reply's header is not read: the session id stays as it is.
    int rc = -1;
    int32_t code = 0;
    setlite_child *data = sv_child(s, __func__, reply.root, ":ResponseData");
    if (data && sv_int(s, __func__, data, ":ReturnCode", &code) == 0) {
        // A successful logout leaves s->state as it is.
        if (code == NAC_RC_OK) {
            s->error = CCC_E_NONE;
            s->error_desc[0] = '\0';
            rc = 0;
        } else {
            nac_take_error_desc(s, __func__, data);
            CCC_LOG("%s: logout failed: %s", __func__, s->error_desc);
            s->error = CCC_E_NAC_LOGOUT;
        }
    }
    nac_release(&reply);
    return rc;
}

} // namespace

extern "C" {

int ccc_nac_send_keepalive(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    // This reset to CCC_E_GENERAL is what nac_send_keepalive uses to tell a failure with no cause
    // of its own.
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    if (nac_send_keepalive(s) == 0) return 0;
    // Logged under the inner function's name, not this one.
    g_loggingFunctionln("nac_send_keepalive", __LINE__, "nac_send_keepalive failed");
    return -1;
}

int ccc_nac_logout(ccc_session *s) {
    if (!s) {
        CCC_LOG("%s: null object", __func__);
        return -1;
    }
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    if (nac_send_logout(s) == 0) return 0;
    g_loggingFunctionln("nac_send_logout", __LINE__, "nac_send_logout failed");
    return -1;
}

} // extern "C"

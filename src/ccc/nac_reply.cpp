// The parts of an agent exchange that every operation shares.
#include "nac_reply.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "setlite_values.h"

extern "C" {

// reply is emptied first, so nac_release is correct on every path, even when request_ex returns
// nothing. body must be writable and NUL-terminated, because it is wiped by strlen whether or not
// the request succeeded.
int nac_send(ccc_session *s, const char *logname, char *body, int quiet, int32_t own_code, nac_reply *reply) {
    reply->root = NULL;
    reply->buffer = NULL;
    reply->length = 0;
    reply->root = request_ex(s, body, 0, &reply->buffer, &reply->length, quiet ? CCC_REQ_QUIET_BODY : 0);
    OPENSSL_cleanse(body, strlen(body));
    if (reply->root) return 0;
    g_loggingFunctionln(logname, __LINE__, "%s failed ccc->error %d", logname, s->error);
    // Only a code still at CCC_E_GENERAL is replaced. A more exact code set by the transport or
    // the parser stays.
    if (own_code != 0 && s->error == CCC_E_GENERAL) s->error = own_code;
    return -1;
}

// Leaves all three fields empty, so a second call does nothing.
void nac_release(nac_reply *reply) {
    // A failed request leaves no tree; setlite_free would complain about it on stderr.
    if (reply->root) setlite_free(reply->root);
    reply->root = NULL;
    if (reply->buffer) {
        // A negative length is treated as zero bytes to wipe.
        OPENSSL_cleanse(reply->buffer, static_cast<size_t>(reply->length > 0 ? reply->length : 0));
        free(reply->buffer);
        reply->buffer = NULL;
    }
    reply->length = 0;
}

setlite_child *nac_response_header(ccc_session *s, const char *logname, setlite_child *root) {
    setlite_child *header = sv_child(s, logname, root, ":ResponseHeader");
    if (!header) return NULL;
    // Each reply's :session_id replaces the stored one. A missing or too-long id makes the whole
    // header count as missing.
    if (sv_text(s, logname, header, ":session_id", s->session_id, sizeof s->session_id) != 0) return NULL;
    return header;
}

void nac_take_error_desc(ccc_session *s, const char *logname, setlite_child *data) {
    // Cleared first, so a failed copy leaves an empty description and not the previous one.
    s->error_desc[0] = '\0';
    sv_text(s, logname, data, ":ErrorDesc", s->error_desc, sizeof s->error_desc);
}

int nac_take_upgrade_url(ccc_session *s, const char *logname, setlite_child *data) {
    setlite_child *params = sv_child(s, logname, data, ":UpgradeParamSet");
    if (!params) return -1;
    return sv_text(s, logname, params, ":DOWNLOAD_URL", s->upgrade_url, sizeof s->upgrade_url);
}

} // extern "C"

// Certificate enrollment: the gateway issues a certificate for a one-time
// registration key and the password the user chose, and the library writes the
// PKCS#12 file it sends. Both texts travel in reversible form, so the request
// stays out of the log and every buffer that held them is wiped.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "p12_store.h"
#include "setlite_values.h"
#include "tunnel_internal.h"

namespace {

// Request body sent to the gateway. Each %.128s copies at most 128 characters and stops earlier at
// a NUL, so a field is never read past its 128-byte buffer. The two fields receive the reversible
// forms of the key and the password, never the raw texts.
const char kEnrollTemplate[] = "(CCCclientRequest\n"
                               "    :RequestHeader (\n"
                               "        :id (5)\n"
                               "        :session_id ()\n"
                               "        :type (CertEnrollmentRequest)\n"
                               "        :protocol_version (100)\n"
                               "    )\n"
                               "    :RequestData (\n"
                               "    \t:regkey (%.128s)\n"
                               "    \t:password (%.128s)\n"
                               "    )\n"
                               ")\n";

// Size of each zero-filled buffer that receives a reversible form. It matches the 128-character
// cap in the template.
constexpr size_t kFieldLen = 128;
// Longest raw registration key or password accepted, counted by strlen: 63 passes, 64 is refused
// before anything else happens.
constexpr size_t kMaxFieldChars = 63;
// Size of the formatted request buffer. snprintf cuts anything longer at 511 characters plus the
// terminator.
constexpr size_t kBodyLen = 512;

// Tag that every log line written by this file's helpers carries.
const char *logname = "enroll";

// Tests existence by opening the file for reading, so a file that exists but cannot be opened
// counts as absent here.
bool fileExists(const char *path) {
    FILE *file = fopen(path, "r");
    if (!file) return false;
    fclose(file);
    return true;
}

// The gateway's answer: the PKCS#12 bytes (heap, the caller wipes and frees
// them) or -1 with the error set.
int readCertificate(ccc_session *s, setlite_child *root, unsigned char **bytes, size_t *length) {
    // The answer's payload sits under :ResponseData in the parsed reply tree.
    setlite_child *data = sv_child(s, logname, root, ":ResponseData");
    int32_t code = 0;
    // A missing :ResponseData or an unreadable :error_code returns -1 without setting s->error
    // here.
    if (!data || sv_int(s, logname, data, ":error_code", &code) != 0) return -1;
    // The gateway's code is logged whenever it reports a failure, and also on success when
    // debugging is on.
    if (code != 0 || ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "enrollment error (%d)", code);
    if (code != 0) {
        // Gateway codes map as 1 to a malformed registration key and 2 to a server error. Any
        // other nonzero code, for example 7, maps to an unexpected response.
        s->error = code == 1   ? CCC_E_ENROLL_REG_KEY_MALFORMED
                   : code == 2 ? CCC_E_ENROLL_SERVER
                               : CCC_E_ENROLL_UNEXPECTED;
        return -1;
    }
    // The certificate arrives as the text of the :binary child's name.
    setlite_child *binary = sv_child(s, logname, data, ":binary");
    if (!binary) return -1;
    // One extra byte holds the NUL written after the copied text, before x2b runs on it in place.
    unsigned char *buffer = static_cast<unsigned char *>(malloc(binary->name_len + 1u));
    if (!buffer) {
        g_loggingFunctionln(logname, __LINE__, "failed to allocate p12 buf (%u)", binary->name_len + 1u);
        s->error = CCC_E_ENROLL_ALLOC;
        return -1;
    }
    memcpy(buffer, binary->name, binary->name_len);
    buffer[binary->name_len] = '\0';
    // Afterwards only the first half of the text length counts as the certificate. For example,
    // 2048 characters give length 1024.
    x2b(buffer, static_cast<int32_t>(binary->name_len));
    *length = binary->name_len / 2;
    // The byte order of those first length bytes is reversed before use; the rest of the buffer is
    // ignored.
    std::reverse(buffer, buffer + *length);
    *bytes = buffer;
    return 0;
}

// Writes the certificate into the place reserved before the request. Each commit stage maps to a
// session error, and only P12_STORE_DONE clears it to CCC_E_NONE.
int store(ccc_session *s, const char *path, p12_reservation *slot, const unsigned char *bytes,
          size_t length) {
    const p12_store_result stored = p12_commit(slot, bytes, length);
    switch (stored.stage) {
    case P12_STORE_DONE:
        s->error = CCC_E_NONE;
        return 0;
    case P12_STORE_EXISTS:
        g_loggingFunctionln(logname, __LINE__, "%s: file '%s' already exists", logname, path);
        s->error = CCC_E_ENROLL_FILE_EXISTS;
        return -1;
    case P12_STORE_OPEN:
        g_loggingFunctionln(logname, __LINE__, "%s: failed to open p12 file (%s) %s (%d)", logname, path,
                            strerror(stored.errnum), stored.errnum);
        s->error = CCC_E_ENROLL_OPEN;
        return -1;
    // Every stage other than the three named ones counts as a write failure and logs how many
    // bytes were written.
    default:
        g_loggingFunctionln(logname, __LINE__, "%s: failed to write p12 file (%zu) %s (%d)", logname,
                            stored.written, strerror(stored.errnum), stored.errnum);
        s->error = CCC_E_ENROLL_WRITE;
        return -1;
    }
}

// Runs the whole exchange in this order: check lengths, reserve the file, build and send the
// request, read and check the reply, store it. Every path that gets past the reservation releases
// the slot.
int enroll(ccc_session *s, const char *reg_key, const char *path, const char *password, int replace) {
    const size_t keyLength = strlen(reg_key);
    if (keyLength > kMaxFieldChars) {
        g_loggingFunctionln(logname, __LINE__, "reg_key too large (%zu)", keyLength);
        s->error = CCC_E_ENROLL_REG_KEY_TOO_LONG;
        return -1;
    }
    const size_t passwordLength = strlen(password);
    if (passwordLength > kMaxFieldChars) {
        g_loggingFunctionln(logname, __LINE__, "password too large (%zu)", passwordLength);
        s->error = CCC_E_ENROLL_PASSWORD_TOO_LONG;
        return -1;
    }

    // The registration key serves once: the file's place is taken before it
    // is spent, so that a path that cannot be written fails with nothing sent.
    p12_reservation slot;
    // replace passes through to the reservation. Any result other than P12_STORE_DONE is reported
    // as an open failure, whatever its stage.
    const p12_store_result reserved = p12_reserve(path, replace, &slot);
    if (reserved.stage != P12_STORE_DONE) {
        g_loggingFunctionln(logname, __LINE__, "%s: failed to open p12 file (%s) %s (%d)", logname, path,
                            strerror(reserved.errnum), reserved.errnum);
        s->error = CCC_E_ENROLL_OPEN;
        return -1;
    }

    // Zero-filled, so the bytes after each reversible form end the string for %.128s.
    char key[kFieldLen] = {0};
    char secret[kFieldLen] = {0};
    char body[kBodyLen];
    // Each text is converted with its measured length, which the checks above hold to 63 or fewer.
    scramble_into(key, reg_key, keyLength);
    scramble_into(secret, password, passwordLength);
    snprintf(body, sizeof body, kEnrollTemplate, key, secret);
    // The reversible forms are wiped as soon as the body holds them.
    ccc_cleanse_buf(key, sizeof key);
    ccc_cleanse_buf(secret, sizeof secret);
    // The reply carries the new private key, encrypted only under the password.
    nac_reply reply{};
    // Both quiet flags keep the request body and the reply, which holds the private key, out of
    // the log.
    if (tunnel_send(s, body, sizeof body, CCC_REQ_QUIET_BODY | CCC_REQ_QUIET_REPLY, &reply) != 0) {
        g_loggingFunctionln(logname, __LINE__, "CertEnrollmentRequest failed");
        tunnel_own_code(s, CCC_E_ENROLL);
        // On a failed send, the reply and the reservation are released before returning, and
        // nothing is written.
        nac_release(&reply);
        p12_release(&slot);
        return -1;
    }
    unsigned char *bytes = NULL;
    size_t length = 0;
    int rc = readCertificate(s, reply.root, &bytes, &length);
    // The certificate bytes are a separate heap copy, so the reply tree can be released here while
    // they are still used.
    nac_release(&reply);
    // The bytes are accepted only if they open with the password the user chose; otherwise nothing
    // is stored.
    if (rc == 0 && !p12_opens_with(bytes, length, password)) {
        // Written out, this would be a certificate file that no password opens.
        g_loggingFunctionln(logname, __LINE__, "%s: the reply holds no PKCS#12 file for this password",
                            logname);
        s->error = CCC_E_ENROLL_UNEXPECTED;
        rc = -1;
    }
    // The file is written only when both the parse and the password check succeeded.
    if (rc == 0) rc = store(s, path, &slot, bytes, length);
    // The slot is released after a store as well as after a failure.
    p12_release(&slot);
    // bytes stays NULL unless readCertificate allocated it, so this wipe and free run only when
    // there is something to clear.
    if (bytes) {
        ccc_cleanse_buf(bytes, length);
        free(bytes);
    }
    return rc;
}

} // namespace

extern "C" {

// Public entry. It checks its arguments in a fixed order: session, path, existing file, then key
// and password. So an existing file is reported even when the key is null.
int ccc_enroll_ex(ccc_session *s, const char *reg_key, const char *path, const char *password, int flags) {
    if (!s) {
        g_loggingFunctionln("ccc_enroll", __LINE__, "%s: null object", "ccc_enroll");
        return -1;
    }
    // Any failure that sets no specific code reports CCC_E_GENERAL. The cleared description keeps
    // an earlier server text out of ccc_error_msg.
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    // Only the CCC_ENROLL_REPLACE bit of flags is read.
    const int replace = (flags & CCC_ENROLL_REPLACE) != 0;
    if (!path) {
        g_loggingFunctionln(logname, __LINE__, "null p12 file path");
        s->error = CCC_E_ENROLL;
        return -1;
    }
    // Without replace, an existing file fails here before anything is reserved or sent. store maps
    // P12_STORE_EXISTS to the same error if the file appears later.
    if (!replace && fileExists(path)) {
        g_loggingFunctionln("ccc_enroll", __LINE__, "%s: file '%s' already exists", "ccc_enroll", path);
        s->error = CCC_E_ENROLL_FILE_EXISTS;
        return -1;
    }
    // Null key or password also fills error_desc, which ccc_error_msg prefers over the table text.
    if (!reg_key || !password) {
        g_loggingFunctionln(logname, __LINE__, "null reg_key and/or password");
        s->error = CCC_E_ENROLL;
        CCC_COPY_FIELD(s->error_desc, "Internal error - null reg_key and/or password");
        return -1;
    }
    return enroll(s, reg_key, path, password, replace);
}

// Same as ccc_enroll_ex with no flags, so an existing file is never replaced.
int ccc_enroll(ccc_session *s, const char *reg_key, const char *path, const char *password) {
    return ccc_enroll_ex(s, reg_key, path, password, 0);
}

} // extern "C"

// Certificate renewal: the current PKCS#12 file goes to the gateway with its
// password, and the renewed file it sends back takes the old one's place. The
// password travels in reversible form, so the request stays out of the log and
// every buffer that held it or the file is wiped.
#include <openssl/pkcs12.h>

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

// The %.128s precision reads at most the 128 bytes of secret, even if they hold no terminator.
const char kRenewTemplate[] = "(CCCclientRequest\n"
                              "\t :RequestHeader (\n"
                              "\t\t :id (5)\n"
                              "\t\t :session_id ()\n"
                              "\t\t :type (CertRenewalRequest)\n"
                              "\t\t :protocol_version (100)\n"
                              "\t )\n"
                              "\t :RequestData (\n"
                              "\t\t:binary (%s)\n"
                              "\t\t:password (%.128s)\n"
                              "\t )\n"
                              ")\n";

constexpr size_t kFieldLen = 128;
constexpr size_t kMaxFieldChars = 63;
constexpr long kMaxFileSize = 131072;
constexpr size_t kTemplateRoom = 315;

// Shared prefix for every log line of the renewal helpers.
const char *logname = "ccc_renew";

// Whether the file opens with the password, before anything is sent.
int ccc_check_password(ccc_session *s, const char *path, const char *password) {
    // Frees the key and certificate at once, because only the success of the parse matters. On
    // failure, ccc_pkcs12_parse has already set s->error.
    const char *name = "ccc_check_password";
    FILE *file = p12_open(path);
    if (!file) {
        const int reason = errno;
        g_loggingFunctionln(name, __LINE__, "%s: failed to open p12 file (%s) %s (%d)", name, path,
                            strerror(reason), reason);
        s->error = CCC_E_CERT_OPEN;
        return -1;
    }
    int rc = -1;
    PKCS12 *p12 = d2i_PKCS12_fp(file, NULL);
    if (!p12) {
        g_loggingFunctionln(name, __LINE__, "%s: failed to read p12 file", name);
        s->error = CCC_E_CERT_CORRUPT;
    } else {
        EVP_PKEY *key = NULL;
        X509 *cert = NULL;
        if (ccc_pkcs12_parse(s, p12, password, &key, &cert) == 1) rc = 0;
        EVP_PKEY_free(key);
        X509_free(cert);
        PKCS12_free(p12);
    }
    fclose(file);
    return rc;
}

// What a renewal holds on to; every buffer is wiped when it ends.
struct Renewal {
    FILE *file = NULL;
    unsigned char *hex = NULL; // the file, reversed and in hexadecimal
    size_t hexCapacity = 0;
    char secret[kFieldLen] = {0};
    char *body = NULL;
    size_t bodyCapacity = 0;
    nac_reply reply{};
    unsigned char *renewed = NULL;
    size_t renewedLength = 0;

    // Each buffer is wiped over its full capacity before it is freed. The file is closed only if
    // readFile stopped before closing it.
    ~Renewal() {
        if (file) fclose(file);
        ccc_cleanse_buf(hex, hexCapacity);
        free(hex);
        ccc_cleanse_buf(secret, sizeof secret);
        ccc_cleanse_buf(body, bodyCapacity);
        free(body);
        nac_release(&reply);
        ccc_cleanse_buf(renewed, renewedLength);
        free(renewed);
    }
};

int fail(ccc_session *s, int32_t code) {
    s->error = code;
    return -1;
}

// The file into r.hex, reversed and hex-encoded, terminated.
int readFile(ccc_session *s, Renewal &r, const char *path) {
    r.file = p12_open(path);
    if (!r.file) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: fopen() failed %s (%d)", logname, strerror(reason),
                            reason);
        return fail(s, CCC_E_RENEW_OPEN);
    }
    if (fseek(r.file, 0, SEEK_END) != 0) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: fseek() failed %s (%d)", logname, strerror(reason),
                            reason);
        return fail(s, CCC_E_RENEW_FSEEK);
    }
    const long size = ftell(r.file);
    // Catches both an ftell error (-1) and an empty file.
    if (size < 1) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: ftell() failed %d %s (%d)", logname,
                            static_cast<int>(size), strerror(reason), reason);
        return fail(s, CCC_E_RENEW_FTELL);
    }
    // Files of 131072 bytes or more are refused.
    if (size >= kMaxFileSize) {
        g_loggingFunctionln(logname, __LINE__, "%s: pkcs12 file is too big %d", logname,
                            static_cast<int>(size));
        return fail(s, CCC_E_RENEW_TOO_BIG);
    }
    const size_t n = static_cast<size_t>(size);
    // Two hex characters per byte plus the terminator written at index 2n; for example, a
    // 1000-byte file gets 2001 bytes.
    r.hexCapacity = 2 * n + 1;
    r.hex = static_cast<unsigned char *>(calloc(r.hexCapacity, 1));
    if (!r.hex) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: calloc() failed %s (%d)", logname, strerror(reason),
                            reason);
        return fail(s, CCC_E_RENEW_CALLOC);
    }
    rewind(r.file);
    if (fread(r.hex, 1, n, r.file) != n) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: fread() failed %s (%d)", logname, strerror(reason),
                            reason);
        return fail(s, CCC_E_RENEW_FREAD);
    }
    // The stream is closed and nulled here so the destructor does not close it again.
    fclose(r.file);
    r.file = NULL;
    std::reverse(r.hex, r.hex + n);
    b2x(r.hex, static_cast<int32_t>(n));
    r.hex[2 * n] = '\0';
    return 0;
}

int send(ccc_session *s, Renewal &r, const char *password) {
    const size_t passwordLength = strlen(password);
    // Passwords of more than 63 characters are refused before anything is scrambled or sent.
    if (passwordLength > kMaxFieldChars) {
        g_loggingFunctionln(logname, __LINE__, "%s: password too large (%zu)", logname, passwordLength);
        return fail(s, CCC_E_RENEW_PASSWORD_TOO_LONG);
    }
    scramble_into(r.secret, password, passwordLength);

    const size_t hexLength = r.hexCapacity - 1;
    // The body is sized as the hex text plus kTemplateRoom; snprintf truncates rather than
    // overruns if the filled template is longer.
    r.bodyCapacity = hexLength + kTemplateRoom;
    r.body = static_cast<char *>(calloc(r.bodyCapacity, 1));
    if (!r.body) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: calloc() 2 %d failed %s (%d)", logname,
                            static_cast<int>(r.bodyCapacity), strerror(reason), reason);
        return fail(s, CCC_E_RENEW_CALLOC2);
    }
    snprintf(r.body, r.bodyCapacity, kRenewTemplate, reinterpret_cast<char *>(r.hex), r.secret);
    // The scrambled password is wiped as soon as it has been copied into the body, so from here on
    // only r.body holds it.
    ccc_cleanse_buf(r.secret, sizeof r.secret);
    // The reply carries the private key, encrypted only under the password.
    if (tunnel_send(s, r.body, r.bodyCapacity, CCC_REQ_QUIET_BODY | CCC_REQ_QUIET_REPLY, &r.reply) != 0) {
        g_loggingFunctionln(logname, __LINE__, "%s: failed", logname);
        tunnel_own_code(s, CCC_E_RENEW_UNEXPECTED);
        return -1;
    }
    return 0;
}

int readRenewed(ccc_session *s, Renewal &r) {
    setlite_child *data = sv_child(s, logname, r.reply.root, ":ResponseData");
    int32_t code = 0;
    // These early returns do not call fail, so s->error is not set here.
    if (!data || sv_int(s, logname, data, ":error_code", &code) != 0) return -1;
    if (code != 0 || ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: renewal error (%d)", logname, code);
    // Code 2 maps to CCC_E_RENEW_SERVER, and any other non-zero code maps to CCC_E_RENEW_REFUSED.
    if (code != 0) return fail(s, code == 2 ? CCC_E_RENEW_SERVER : CCC_E_RENEW_REFUSED);
    setlite_child *binary = sv_child(s, logname, data, ":binary");
    if (!binary) return -1;
    r.renewed = static_cast<unsigned char *>(malloc(binary->name_len + 1u));
    if (!r.renewed) {
        const int reason = errno;
        g_loggingFunctionln(logname, __LINE__, "%s: failed to allocate p12 buf (%u) %s (%d)", logname,
                            binary->name_len + 1u, strerror(reason), reason);
        return fail(s, CCC_E_RENEW_CALLOC3);
    }
    memcpy(r.renewed, binary->name, binary->name_len);
    r.renewed[binary->name_len] = '\0';
    // renewedLength counts the hex text plus the terminator, so that the destructor wipes the
    // whole buffer, not just the decoded half.
    r.renewedLength = binary->name_len + 1u;
    x2b(r.renewed, static_cast<int32_t>(binary->name_len));
    // Undoes the reversal applied before sending. Only the first name_len / 2 bytes hold decoded
    // data; for example, 4000 hex characters give 2000 bytes.
    std::reverse(r.renewed, r.renewed + binary->name_len / 2);
    return 0;
}

// The renewed file replaces the old one only once it is complete on disk.
int store(ccc_session *s, Renewal &r, const char *path, const char *password) {
    // Recovers the decoded byte count from the hex length: (4001 - 1) / 2 = 2000.
    const size_t length = (r.renewedLength - 1) / 2;
    if (!p12_opens_with(r.renewed, length, password)) {
        // Written out, it would take the place of a file that still works.
        g_loggingFunctionln(logname, __LINE__, "%s: the reply holds no PKCS#12 file for this password",
                            logname);
        return fail(s, CCC_E_RENEW_UNEXPECTED);
    }
    // replace is 1, so a symbolic link at path is followed, and the result can only be
    // P12_STORE_OPEN, P12_STORE_WRITE or P12_STORE_DONE.
    const p12_store_result stored = p12_store(path, r.renewed, length, 1);
    if (stored.stage == P12_STORE_OPEN) {
        g_loggingFunctionln(logname, __LINE__, "%s: failed to open p12 file (%s) %s (%d)", logname, path,
                            strerror(stored.errnum), stored.errnum);
        return fail(s, CCC_E_RENEW_OPEN_WRITE);
    }
    if (stored.stage != P12_STORE_DONE) {
        g_loggingFunctionln(logname, __LINE__, "%s: failed to write p12 file (%zu) %s (%d)", logname,
                            stored.written, strerror(stored.errnum), stored.errnum);
        return fail(s, CCC_E_RENEW_WRITE);
    }
    s->error = CCC_E_NONE;
    return 0;
}

} // namespace

extern "C" {

int ccc_renew(ccc_session *s, const char *path, const char *password) {
    if (!s) {
        g_loggingFunctionln(logname, __LINE__, "%s: null object", logname);
        return -1;
    }
    // Any later -1 that sets no specific code reports CCC_E_GENERAL.
    s->error = CCC_E_GENERAL;
    s->error_desc[0] = '\0';
    if (!path) {
        g_loggingFunctionln(logname, __LINE__, "%s: null p12 file path", logname);
        return fail(s, CCC_E_CERT_OPEN);
    }
    if (!password) password = "";
    // A wrong password or an unreadable file fails here, before the gateway is contacted.
    if (ccc_check_password(s, path, password) != 0) return -1;
    // Declared after the check so that its destructor wipes and frees everything on each return
    // that follows.
    Renewal r;
    if (readFile(s, r, path) != 0 || send(s, r, password) != 0 || readRenewed(s, r) != 0) return -1;
    return store(s, r, path, password);
}

} // extern "C"

// Library-wide state: start-up and teardown of OpenSSL, the log hook and its
// default writers, and the buffer wipe.
#include "internal.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <stdarg.h>
#include <string.h>

extern "C" {

ccc_log_func g_loggingFunctionln = ccc_logln;
int32_t ccc_debug_level = 0;
FILE *ccc_err_fp = stderr;
int32_t ssl_ccc_index = -1;
int32_t ccc_rsa_idx = -1;

void ccc_copy_text(char *dest, size_t capacity, const char *src) {
    if (capacity == 0) return;
    size_t length = src ? strnlen(src, capacity - 1) : 0;
    if (length) memcpy(dest, src, length);
    dest[length] = '\0';
}

// A host that installs its hook before ccc_lib_init sees these lines in its own log.
static void dump_openssl_version(void) {
    CCC_TRACE("Compiled with %s", OPENSSL_VERSION_TEXT);
    CCC_TRACE("Running with:");
    CCC_TRACE("%s", OpenSSL_version(OPENSSL_VERSION));
    CCC_TRACE("%s", OpenSSL_version(OPENSSL_CFLAGS));
    CCC_TRACE("%s", OpenSSL_version(OPENSSL_BUILT_ON));
    CCC_TRACE("%s", OpenSSL_version(OPENSSL_PLATFORM));
    CCC_TRACE("%s", OpenSSL_version(OPENSSL_DIR));
}

void ccc_lib_init(void) {
    OPENSSL_init_ssl(0, NULL);
    dump_openssl_version();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    // The slots are taken once per process: a host that starts the library again
    // (a second engine) keeps the slots its live sessions already use.
    if (ssl_ccc_index < 0) ssl_ccc_index = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
    if (ccc_rsa_idx < 0)
        ccc_rsa_idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_RSA, 0, NULL, NULL, NULL, NULL);
}

// OpenSSL 3 frees its error strings and algorithm tables itself at process exit,
// and OPENSSL_cleanup() would break every other OpenSSL user in the process (Qt's
// network stack among them). The data slots stay too, for sessions that another
// host object in the process may still hold.
void ccc_lib_destroy(void) {}

// Every log call goes through the hook unchecked, so a NULL hook would crash the
// next one: it brings back the default writer instead.
void setLogfunc(ccc_log_func hook) {
    g_loggingFunctionln = hook ? hook : ccc_logln;
}

static int ccc_vlog(const char *fmt, va_list args) {
    if (!ccc_err_fp) return 0;
    return vfprintf(ccc_err_fp, fmt, args);
}

int ccc_log(const char *func, unsigned long line, const char *fmt, ...) {
    (void)func;
    (void)line;
    va_list args;
    va_start(args, fmt);
    int written = ccc_vlog(fmt, args);
    va_end(args);
    return written;
}

int ccc_logln(const char *func, unsigned long line, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int written = ccc_vlog(fmt, args);
    va_end(args);
    ccc_log(func, line, "%s", "\n");
    return written;
}

void ccc_cleanse_buf(void *buffer, size_t length) {
    if (buffer) OPENSSL_cleanse(buffer, length);
}

} // extern "C"

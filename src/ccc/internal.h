/* Helpers shared by the protocol library's source files; not part of its API. */
#ifndef SENTREL_CCC_INTERNAL_H
#define SENTREL_CCC_INTERNAL_H

#include "ccc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A failure message: always handed to the log hook, under the calling function's
 * name and source line. */
#define CCC_LOG(...) g_loggingFunctionln(__func__, __LINE__, __VA_ARGS__)

/* A trace message: handed to the log hook only while ccc_debug_level is non-zero,
 * so the arguments are not even evaluated in quiet mode. */
#define CCC_TRACE(...)                                                                                       \
    do {                                                                                                     \
        if (ccc_debug_level != 0) g_loggingFunctionln(__func__, __LINE__, __VA_ARGS__);                      \
    } while (0)

/* Copies src into the fixed text field dest of capacity bytes: at most capacity - 1
 * characters, always terminated. A NULL src leaves the field empty. Longer input
 * is cut without complaint, as every text field of the session expects. */
void ccc_copy_text(char *dest, size_t capacity, const char *src);

/* Copies length bytes of text into field and scrambles them in place into
 * 2 * length hex characters and a NUL; field holds at least 2 * length + 1 bytes. */
void scramble_into(char *field, const char *text, size_t length);

/* Copies src into a fixed text field whose capacity the compiler knows. */
#define CCC_COPY_FIELD(field, src) ccc_copy_text((field), sizeof(field), (src))

/* Copies up to capacity bytes that have arrived on the connection into buffer
 * without taking them: the next read returns them again. Waits for at least one
 * byte. Returns how many were copied, or the negated error class of the failed
 * read (logged and with CCC_E_SSL_READ set, as read_buf does). */
int peek_buf(ccc_session *s, void *buffer, int32_t capacity);

/* Information callback of every TLS connection; installed on the context by the
 * session constructors. */
void ssl_cb(const SSL *ssl, int where, int ret);

/* A connection that presents a client key kept by the host (ccc_set_cert_and_keys)
 * offers only what the host can sign: TLS 1.2 with PKCS#1 v1.5 signatures. Other
 * keys are left alone. 1 on success, 0 when the connection could not be limited. */
int ccc_external_key_limits(SSL *ssl, EVP_PKEY *key);

#ifdef __cplusplus
}
#endif

#endif

// The TLS connection of a session.
#include "internal.h"

#include <unistd.h>

extern "C" {

void ssl_cb(const SSL *ssl, int where, int ret) {
    (void)ssl;
    (void)where;
    (void)ret;
}

void ssl_close(ccc_session *s) {
    if (s->ssl) {
        // 0 means our close_notify went out but the peer's has not arrived yet.
        if (SSL_shutdown(s->ssl) == 0) SSL_shutdown(s->ssl);
        SSL_free(s->ssl);
        s->ssl = NULL;
    }
    if (s->sock >= 0) {
        close(s->sock);
        s->sock = -1;
    }
}

} // extern "C"

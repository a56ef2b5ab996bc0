// The pieces of a session's connection that its three files share: the TCP
// connection and the proxy tunnel (transport_connect.cpp), the TLS connection with
// the server's verification and the reads and writes on it (transport.cpp), and
// the tunnel client's certificate (transport_cert.cpp). Internal to the protocol
// library.
#pragma once

#include "internal.h"

namespace ccc_transport {

// Sets the session's error to `code` and returns -1.
int socket_error_exit(ccc_session *s, int code);

// The session's network time-out in seconds: its own, or the default for 0.
int effective_timeout(const ccc_session *s);

// The text of the oldest queued TLS error; the queue is emptied so that it does
// not leak into the next call's report.
const char *tls_error_text(char *buffer, size_t size);

// Opens the session's TCP connection to the server, directly or through the HTTP
// proxy's CONNECT tunnel, resolving the server's address on first use. 0, or -1
// with the session's error.
int tcp_connect(ccc_session *s);

// Checks the validity of the tunnel client's certificate and presents it with its
// key on the session's TLS connection. 0, or -1 with the session's error.
int ccc_check_cert(ccc_session *s);

} // namespace ccc_transport

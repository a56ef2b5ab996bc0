// Why the engine lost its connection or could not make one, for front ends that
// tell the user more than "disconnected". The engine hands one over each time an
// attempt ends in failure; it carries the protocol library's own error text.
// Two kinds come from elsewhere: the server configuration says why there is no
// server to try (NoServer), and the engine says when the saved password could
// not be had from the keyring and the user is asked for it instead.
#pragma once

#include <QString>

namespace sentrel {

struct ConnectionFailure {
    enum class Kind {
        Connection,          // the server could not be reached or spoken with
        CertificateRejected, // the user rejected the certificate the server presents
        Authentication,      // the server failed the authentication (not wrong credentials)
        ConnectionLost,      // a keep-alive failed: the session is gone, reconnecting now
        Unreachable,         // no route to the server; waiting for the network to change
        NoServer,            // no server to try: message says why (mode, domain, rule)
        SavedPasswordUnreadable, // the keyring did not hand out user's saved password
    };

    Kind kind = Kind::Connection;
    QString host;
    int port = 0;
    // The protocol error code and its message; 0 and empty when the library
    // gave none (Unreachable, a rejection acted on without a session).
    int code = 0;
    QString message;
    // SavedPasswordUnreadable: whose password it is.
    QString user;
    // CertificateRejected: the rejected certificate.
    QString fingerprint;
    QString cn;
    // The HTTP proxy the connection goes through, empty for none, with its port
    // (80 where none is set); and the status of the proxy's answer to the
    // tunnel request, 0 when there was none.
    QString proxy;
    int proxyPort = 0;
    int proxyStatus = 0;
    // Seconds until the engine tries again by itself: 0 now, -1 not by itself.
    double nextAttemptSeconds = -1;
};

} // namespace sentrel

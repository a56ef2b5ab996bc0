#include "agent/FailureText.h"

#include <QTime>

#include "ccc/ccc.h"

namespace sentrel {

namespace {

QString server(const ConnectionFailure &failure) {
    return printable(failure.host) + QLatin1Char(':') + QString::number(failure.port);
}

QString libraryReason(const ConnectionFailure &failure) {
    if (failure.message.isEmpty()) return QStringLiteral("error %1").arg(failure.code);
    return QStringLiteral("%1 (error %2)").arg(printable(failure.message)).arg(failure.code);
}

// The server, and the proxy on the way to it when there is one.
QString route(const ConnectionFailure &failure) {
    if (failure.proxy.isEmpty()) return server(failure);
    return QStringLiteral("%1 through the HTTP proxy %2:%3")
        .arg(server(failure), printable(failure.proxy))
        .arg(failure.proxyPort);
}

// Through a proxy, the library's words for a refused or unanswered connection
// and for a handshake that failed after the proxy refused the tunnel would send
// the user to the server's address or to TLS; the proxy is what failed. Other
// errors (a certificate, say) came from the server through a tunnel that stood.
QString connectionReason(const ConnectionFailure &failure) {
    constexpr int kProxyAuthenticationRequired = 407;
    if (failure.proxy.isEmpty()) return libraryReason(failure);
    if (failure.code == CCC_E_NETWORK_CONNECT || failure.code == CCC_E_NETWORK_TIMEOUT)
        return QStringLiteral("the proxy %1 (error %2)")
            .arg(failure.code == CCC_E_NETWORK_CONNECT ? QStringLiteral("refused the connection")
                                                       : QStringLiteral("did not answer"))
            .arg(failure.code);
    const bool tunnelRefused =
        failure.proxyStatus != 0 && (failure.proxyStatus < 200 || failure.proxyStatus > 299);
    if (tunnelRefused && (failure.code == CCC_E_SSL_CONNECT || failure.code == CCC_E_SSL_READ)) {
        QString why = QStringLiteral("the proxy refused to open a tunnel to the server (HTTP status %1")
                          .arg(failure.proxyStatus);
        if (failure.proxyStatus == kProxyAuthenticationRequired)
            why += QStringLiteral(", Proxy Authentication Required: it wants a proxy user name and password, "
                                  "which the agent does not send");
        return why + QStringLiteral(") (error %1)").arg(failure.code);
    }
    return libraryReason(failure);
}

QString nextAttempt(double seconds) {
    if (seconds < 0) return QString();
    if (seconds < 1) return QStringLiteral(" Trying again now.");
    const int whole = qRound(seconds);
    return QStringLiteral(" Next attempt in %1 seconds, at %2.")
        .arg(whole)
        .arg(QTime::currentTime().addSecs(whole).toString(QStringLiteral("HH:mm:ss")));
}

} // namespace

QString failureText(const ConnectionFailure &failure, const AskAgainHints &hints) {
    using Kind = ConnectionFailure::Kind;
    switch (failure.kind) {
    case Kind::Connection:
        return QStringLiteral("Cannot connect to %1: %2.%3\n")
            .arg(route(failure), connectionReason(failure), nextAttempt(failure.nextAttemptSeconds));
    case Kind::Authentication:
        return QStringLiteral("The server %1 could not authenticate you: %2.%3\n")
            .arg(server(failure), libraryReason(failure), nextAttempt(failure.nextAttemptSeconds));
    case Kind::ConnectionLost:
        return QStringLiteral("Lost the connection to %1: %2. Reconnecting now.\n")
            .arg(server(failure), libraryReason(failure));
    case Kind::Unreachable:
        return QStringLiteral("%1 cannot be reached from this machine (no route to it). The agent connects "
                              "again when the network changes.\n")
            .arg(server(failure));
    case Kind::NoServer:
        return QStringLiteral("No server: %1\n").arg(printable(failure.message));
    case Kind::SavedPasswordUnreadable:
        return QStringLiteral("The password saved for %1 could not be read from the keyring (%2), so it is "
                              "asked for instead.\n")
            .arg(printable(failure.user), printable(failure.message));
    case Kind::CertificateRejected:
        break;
    }
    QString ways;
    if (hints.menu) ways += QStringLiteral("choose Connect in the status menu, or ");
    if (hints.key) ways += QStringLiteral("press Enter, or ");
    if (hints.pid > 0) ways += QStringLiteral("send SIGUSR1 (kill -USR1 %1), or ").arg(hints.pid);
    ways += QStringLiteral("start the agent again with --forget-server %1").arg(printable(failure.host));
    return QStringLiteral("%1 is not trusted: you rejected its certificate (common name %2). The agent will "
                          "not connect to it and asks again only if the server presents another "
                          "certificate.\nTo be asked again now, %3.\n")
        .arg(server(failure), printable(failure.cn), ways);
}

bool failureNeedsUser(const ConnectionFailure &failure) {
    using Kind = ConnectionFailure::Kind;
    switch (failure.kind) {
    case Kind::CertificateRejected:
    case Kind::Authentication:
    // Somebody must name a server, or mend the domain's records or the rules.
    case Kind::NoServer:
    // The user types the password, or unlocks the keyring for the next time.
    case Kind::SavedPasswordUnreadable:
        return true;
    case Kind::Connection:
        // A proxy that refuses the tunnel refuses it again on the next try.
        return !failure.proxy.isEmpty() && failure.proxyStatus != 0 &&
               (failure.proxyStatus < 200 || failure.proxyStatus > 299);
    case Kind::ConnectionLost:
    case Kind::Unreachable:
        return false;
    }
    return false;
}

} // namespace sentrel

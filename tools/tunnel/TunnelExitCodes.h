// The exit statuses of sentrel-tunnel; the help text and the manual page list
// them, and scripts rely on them, so a number never changes its meaning.
#pragma once

namespace tunnelcli {

enum ExitCode : int {
    kExitOk = 0,
    // The gateway could not be reached, refused the request or the login, or a
    // certificate file could not be used.
    kExitFailed = 1,
    kExitUsage = 2,
    // A secret or an answer was needed and could not be had: no terminal to ask
    // on, input closed, or a secret file that could not be read.
    kExitNoInput = 3,
    // The gateway is not approved: the user said no, or it is a first contact
    // and there is no terminal to ask on.
    kExitNotApproved = 4,
    // The gateway's certificate differs from the one approved for it.
    kExitChanged = 5,
    // The tunnel helper could not be started, refused the configuration or ended.
    kExitHelper = 6,
    // The known-gateways file could not be read or written.
    kExitKnownGateways = 7,
    // Ctrl-C (or SIGTERM, SIGHUP) before the operation was complete.
    kExitInterrupted = 130,
};

} // namespace tunnelcli

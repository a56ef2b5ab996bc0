// SIGINT, SIGTERM and SIGHUP as a request to stop: the handler notes the
// signal and wakes a poll on readFd(). Installed without SA_RESTART so that a
// question waiting on the terminal returns at once. A second signal while a
// first one is still being handled ends the program at once (status 130),
// after putting the terminal back to echo.
#pragma once

namespace tunnelcli {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    static bool requested();
    // The descriptor that becomes readable once a stop was requested.
    static int readFd();
    // While a question has switched echo off, a forced exit restores this mode.
    static void rememberTerminal(const void *termiosMode);
    static void forgetTerminal();
};

} // namespace tunnelcli

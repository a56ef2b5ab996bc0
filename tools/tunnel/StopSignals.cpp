/*
 * Turns SIGINT, SIGTERM and SIGHUP into a flag that requested() reads and a byte written to a
 * non-blocking pipe, so that a poll on readFd() wakes up. The constructor makes the pipe and
 * installs the handler. The destructor restores the default handlers and closes both ends, after
 * which readFd() returns -1. Once the flag is set, any further signal puts back the terminal mode
 * given to rememberTerminal, if one is held, and exits with status 130.
 */
#include "StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tunnelcli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t g_requested = 0;
volatile sig_atomic_t g_terminalSaved = 0;
struct termios g_terminal;
int g_pipe[2] = {-1, -1};

void onSignal(int) {
    // The handler's write() may change errno under the interrupted code, so it is saved here and
    // restored before returning.
    const int saved = errno;
    if (g_requested) {
        if (g_terminalSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal);
        static const char kMessage[] = "\nsentrel-tunnel: stopped at once\n";
        [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        _exit(130);
    }
    g_requested = 1;
    const char byte = 1;
    if (g_pipe[1] >= 0) [[maybe_unused]]
        ssize_t ignored = write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals() {
    // If the pipe cannot be made, both ends stay -1. The handler then skips its write, and
    // readFd() returns -1, which poll ignores.
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signalNumber : kSignals)
        sigaction(signalNumber, &action, nullptr);
    // A helper that goes away must not end this program through a write to its pipe.
    signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
    for (int signalNumber : kSignals)
        signal(signalNumber, SIG_DFL);
    for (int &fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

bool StopSignals::requested() {
    return g_requested != 0;
}

int StopSignals::readFd() {
    return g_pipe[0];
}

void StopSignals::rememberTerminal(const void *termiosMode) {
    g_terminal = *static_cast<const struct termios *>(termiosMode);
    g_terminalSaved = 1;
}

void StopSignals::forgetTerminal() {
    g_terminalSaved = 0;
}

} // namespace tunnelcli

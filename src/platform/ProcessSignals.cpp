#include "platform/ProcessSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sentrel::platform {

namespace {

int g_signalWriteFd = -1;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};

// The byte written for each signal names it, so that the event loop can tell
// a quit from a request to ask again.
void onSignal(int signalNumber) {
    const int saved = errno;
    const char byte = char(signalNumber);
    if (g_signalWriteFd >= 0) [[maybe_unused]]
        ssize_t ignored = ::write(g_signalWriteFd, &byte, 1);
    errno = saved;
}

} // namespace

ProcessSignals::ProcessSignals(QObject *parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
    g_signalWriteFd = fds_[0];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : kSignals)
        sigaction(signalNumber, &action, nullptr);
    // Output to a pipe whose reader ended (`sentrel --terminal | tee log`, and
    // Ctrl-C ends tee too) must not end the agent before it logs out: the
    // write fails with EPIPE instead, which the output code takes in its stride.
    ::signal(SIGPIPE, SIG_IGN);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, &ProcessSignals::drain);
}

ProcessSignals::~ProcessSignals() {
    for (int signalNumber : kSignals)
        ::signal(signalNumber, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    g_signalWriteFd = -1;
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void ProcessSignals::drain() {
    char buffer[16];
    bool quit = false;
    bool askAgain = false;
    ssize_t got = 0;
    while ((got = ::read(fds_[1], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == char(SIGUSR1))
                askAgain = true;
            else
                quit = true;
        }
    }
    if (askAgain && !quit) emit askAgainRequested();
    if (quit) emit quitRequested();
}

} // namespace sentrel::platform

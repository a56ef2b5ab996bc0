// The tunnel helper process: started with its standard input and output on two
// pipes, fed the tunnel configuration (an 11-byte length header, then the text)
// at start and on every update, and stopped by closing its input.
#include <openssl/crypto.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal.h"
#include "wrapper_internal.h"

extern char **environ;

namespace {

const char *const kRun = "run";

void closeFd(int32_t *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Moves a pipe end above the standard descriptors: a host started with one of
// them closed could get it from pipe2, and the child's dup2 onto itself would
// then leave close-on-exec set.
bool aboveStdio(int *fd) {
    if (*fd > 2) return true;
    const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    close(*fd);
    *fd = moved;
    return moved >= 0;
}

bool makePipe(int ends[2], const char *what) {
    if (pipe2(ends, O_CLOEXEC) == 0) {
        if (aboveStdio(&ends[0]) && aboveStdio(&ends[1])) return true;
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
    }
    const int reason = errno;
    g_loggingFunctionln(kRun, __LINE__, "%s: %s pipe failed: %s", kRun, what, strerror(reason));
    return false;
}

// posix_spawn reports a failed exec to the parent, so nothing but exec runs in
// the child of a possibly multi-threaded host. The child gets the two pipes as
// its standard input and output, keeps standard error, and closes every other
// descriptor the host left open. It starts in a process group of its own with
// default signals, so a Ctrl-C meant for the host does not reach it: the host
// stops it in order by closing its input.
int spawn(char *const argv[], int input, int output, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawn(pid, argv[0], &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Writes all of buf; a helper that has gone away gives EPIPE rather than a
// SIGPIPE that would end the host.
ssize_t writeAll(int fd, const char *buf, size_t length) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t done = 0;
    ssize_t n = 0;
    while (done < length) {
        n = write(fd, buf + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (n < 0 && errno == EPIPE && !wasPending) {
        const timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done > 0 ? static_cast<ssize_t>(done) : n;
}

int writeConf(ccchl *h, char *text, size_t length) {
    const char *logname = "ccchl_tunnel";
    char header[CCCHL_TUNNEL_HEADER_LEN + 1];
    snprintf(header, sizeof header, "0x%08x\n", static_cast<unsigned>(length));
    ssize_t n = writeAll(h->helper_input, header, CCCHL_TUNNEL_HEADER_LEN);
    if (n != CCCHL_TUNNEL_HEADER_LEN) {
        g_loggingFunctionln(logname, __LINE__, "%s: failed to write len (%zd)", logname, n);
        ccchl_fail(h, "Internal error - tunnel write len");
        return -1;
    }
    n = writeAll(h->helper_input, text, length);
    if (n != static_cast<ssize_t>(length)) {
        g_loggingFunctionln(logname, __LINE__, "%s: failed to write conf (%zd)", logname, n);
        ccchl_fail(h, "Internal error - tunnel write");
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

int ccchl_run(ccchl *h, char *const argv[]) {
    const pid_t previous = h->helper_pid;
    h->helper_pid = -1;
    closeFd(&h->helper_input);
    if (h->helper_output >= 0) {
        g_loggingFunctionln(kRun, __LINE__, "%s: waiting for child to close", kRun);
        char byte = 0;
        ssize_t n;
        do {
            n = read(h->helper_output, &byte, 1);
        } while (n < 0 && errno == EINTR);
        g_loggingFunctionln(kRun, __LINE__, "%s: read returned %zd", kRun, n);
        closeFd(&h->helper_output);
        // A helper that closed its output is on its way out: collect it so it
        // does not stay behind as a zombie. One that wrote instead is left alone.
        if (previous > 0) waitpid(previous, nullptr, n == 0 ? 0 : WNOHANG);
    }
    if (!argv) return 0;
    if (!argv[0]) {
        g_loggingFunctionln(kRun, __LINE__, "%s: no program to run", kRun);
        return -1;
    }
    if (ccc_debug_level != 0) {
        std::string line = std::string(kRun) + ":";
        for (size_t i = 0; argv[i]; ++i)
            line += std::string(" '") + argv[i] + "'";
        g_loggingFunctionln(kRun, __LINE__, "%s", line.c_str());
        g_loggingFunctionln(kRun, __LINE__, "%s", "");
    }
    int in[2], out[2];
    if (!makePipe(in, "1st")) return -1;
    if (!makePipe(out, "2nd")) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = -1;
    const int rc = spawn(argv, in[0], out[1], &pid);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        g_loggingFunctionln(kRun, __LINE__, "%s: execv failed %s (%d)", kRun, strerror(rc), rc);
        g_loggingFunctionln(kRun, __LINE__, "%s: %s", kRun, argv[0]);
        close(in[1]);
        close(out[0]);
        return -1;
    }
    h->helper_input = in[1];
    h->helper_output = out[0];
    h->helper_pid = pid;
    return 0;
}

int ccchl_tunnel(ccchl *h, ccc_session *s, char *const argv[]) {
    if (!h) return -1;
    ccchl_clear_error(h);
    if (!argv) {
        if (ccchl_run(h, nullptr) == 0) return 0;
        const char *logname = "ccchl_tunnel";
        g_loggingFunctionln(logname, __LINE__, "%s: failed to shutdown the tunnel", logname);
        ccchl_fail(h, "Internal error - tunnel shutdown failed");
        return -1;
    }

    char *buf = static_cast<char *>(malloc(CCCHL_TUNNEL_CONF_LEN));
    char *text = nullptr;
    ccchl_routes_fit routes{};
    int length = buf ? ccchl_tunnel_conf_routes(s, buf, CCCHL_TUNNEL_CONF_LEN, &routes) : -1;
    if (length >= 0) {
        g_loggingFunctionln("tunnel_conf", __LINE__, "%s: ", "tunnel_conf");
        text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (text)
            memcpy(text, buf, static_cast<size_t>(length) + 1);
        else
            g_loggingFunctionln("tunnel_conf", __LINE__, "%s: strdup failed", "tunnel_conf");
    }
    if (buf) {
        OPENSSL_cleanse(buf, CCCHL_TUNNEL_CONF_LEN);
        free(buf);
    }
    if (!text && routes.too_many) {
        char message[256];
        snprintf(message, sizeof message,
                 "The split-tunnel policy has %zu routes (%zu when adjacent ones are merged), more than the "
                 "tunnel configuration can hold; the tunnel is not brought up with part of it",
                 routes.given, routes.merged);
        ccchl_fail(h, message);
        return -1;
    }
    if (!text) {
        ccchl_fail(h, "Internal error - tunnel conf");
        return -1;
    }
    int result = 0;
    if (h->helper_pid < 0 && ccchl_run(h, argv) != 0) {
        ccchl_fail(h, "Internal error - tunnel start");
        result = -1;
    }
    if (result == 0) result = writeConf(h, text, static_cast<size_t>(length));
    OPENSSL_cleanse(text, static_cast<size_t>(length));
    free(text);
    return result;
}

void ccchl_tunnel_proc_params(ccchl *h, int *output_fd, int *pid) {
    if (!h) return;
    if (output_fd) *output_fd = h->helper_output;
    if (pid) *pid = h->helper_pid;
}

} // extern "C"

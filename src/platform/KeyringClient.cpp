#include "platform/KeyringClient.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sentrel::platform {

namespace {

constexpr const char *kHelperName = "sentrel-keyring-helper";

// What the helper may see of the agent's environment. It needs to find the
// session bus (its address, or the runtime directory that holds the default
// one, or an X display to autolaunch one through PATH), the user's
// directories and locale for GLib and libsecret, and libsecret's backend
// choice; the sanitizers' options keep test builds' helpers in line. The rest
// (tokens, proxy settings, whatever else the session holds) stays out.
constexpr const char *kPassedVariables[] = {
    "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "PATH",
    "HOME",
    "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_MESSAGES",
    "LC_CTYPE",
    "SECRET_BACKEND",
    "G_MESSAGES_DEBUG",
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "UBSAN_OPTIONS",
    "TSAN_OPTIONS",
};

std::vector<std::string> helperEnvironment() {
    std::vector<std::string> env;
    for (const char *name : kPassedVariables)
        if (const char *value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

std::string directoryOfExecutable() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    const std::string_view exe(path, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(exe.substr(0, slash));
}

KeyringReply failure(std::string message) {
    KeyringReply reply;
    reply.status = KeyringStatus::Failed;
    reply.code = -1;
    reply.message = std::move(message);
    return reply;
}

// Moves a pipe end above the standard descriptors: an agent started with one
// of them closed could get it from pipe2, and the child's dup2 onto itself
// would then leave close-on-exec set.
bool aboveStdio(int *fd) {
    if (*fd > 2) return true;
    const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    close(*fd);
    *fd = moved;
    return moved >= 0;
}

// Both ends close-on-exec, so that no other program the agent starts
// meanwhile (from another thread) holds them and keeps the helper waiting.
bool makePipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    if (aboveStdio(&ends[0]) && aboveStdio(&ends[1])) return true;
    const int saved = errno;
    if (ends[0] >= 0) close(ends[0]);
    if (ends[1] >= 0) close(ends[1]);
    errno = saved;
    return false;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// posix_spawn, not fork: the agent has several threads, and between fork and
// exec only exec may safely run. The child gets the two pipe ends as its
// standard input and output, keeps standard error, and every other
// descriptor is closed. It starts with no blocked signals and default
// handling, in a process group of its own, so that a Ctrl-C meant for the
// agent does not cut a keyring operation short: the agent decides. The helper
// asks to be killed when its parent goes (PR_SET_PDEATHSIG); the kernel counts
// the spawning thread as the parent, and that thread waits for the helper, so
// only the agent's end ends it early.
int spawnHelper(const std::string &path, int input, int output, pid_t *pid) {
    const std::string parent = std::to_string(getpid());
    char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>(parent.c_str()), nullptr};
    std::vector<std::string> env = helperEnvironment();
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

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
    const int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Writes all of bytes. A helper that has gone away gives EPIPE rather than a
// SIGPIPE that would end the agent: the signal is blocked on this thread for
// the write and a SIGPIPE it raised is taken off again.
bool writeAll(int fd, std::string_view bytes) {
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    std::size_t done = 0;
    bool broken = false;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    if (broken && !wasPending) {
        const timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return done == bytes.size();
}

// The helper's whole output, up to one byte more than a reply may be (which
// makes it a bad reply). Stops reading there: the helper's next write fails
// and it ends.
bool readReply(int fd, WipedBytes *in) {
    in->allocate(kMaxKeyringReplyBytes + 1);
    while (in->size() < in->capacity()) {
        const ssize_t n = read(fd, in->data() + in->size(), in->capacity() - in->size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        in->setSize(in->size() + static_cast<std::size_t>(n));
    }
    return true;
}

// How the helper ended, in words; empty when it exited with 0.
std::string endOf(pid_t pid) {
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return std::string("could not be waited for: ") + std::strerror(errno);
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? std::string()
                                        : "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = strsignal(WTERMSIG(status));
        return "was killed by signal " + std::to_string(WTERMSIG(status)) +
               (name ? std::string(" (") + name + ")" : "");
    }
    return "ended in an unknown way";
}

} // namespace

std::string keyringHelperPath() {
    if (const char *path = std::getenv("SENTREL_KEYRING_HELPER"); path && *path) return path;
    const std::string dir = directoryOfExecutable();
    if (!dir.empty()) {
        for (const std::string &candidate :
             {dir + "/" + kHelperName, dir + "/" SENTREL_KEYRING_HELPER_FROM_BINDIR "/" + kHelperName}) {
            if (access(candidate.c_str(), F_OK) == 0) return candidate;
        }
    }
    return SENTREL_KEYRING_HELPER_INSTALLED;
}

KeyringReply callKeyringHelper(const KeyringRequest &request) {
    const std::string path = keyringHelperPath();
    const std::string who = "the keyring helper " + path;
    WipedBytes message;
    std::string error;
    if (!encodeKeyringRequest(request, &message, &error))
        return failure("the keyring request is refused: " + error);

    int in[2], out[2];
    if (!makePipe(in)) return failure(who + " could not be started: " + std::strerror(errno));
    Fd helperInput(in[0]), toHelper(in[1]);
    if (!makePipe(out)) return failure(who + " could not be started: " + std::strerror(errno));
    Fd fromHelper(out[0]), helperOutput(out[1]);
    pid_t pid = -1;
    const int rc = spawnHelper(path, helperInput.get(), helperOutput.get(), &pid);
    helperInput.reset();
    helperOutput.reset();
    if (rc != 0) return failure(who + " could not be started: " + std::strerror(rc));

    // A helper that stops reading early still gets waited for below; what it
    // said on its way out decides.
    writeAll(toHelper.get(), message.view());
    message.clear();
    toHelper.reset();
    WipedBytes answer;
    const bool read = readReply(fromHelper.get(), &answer);
    const int readError = errno;
    fromHelper.reset();
    const std::string end = endOf(pid);
    if (!end.empty()) return failure(who + " " + end);
    if (!read) return failure(who + " could not be read: " + std::strerror(readError));
    KeyringReply reply;
    if (!decodeKeyringReply(answer.view(), request.operation, &reply, &error))
        return failure(who + " gave a reply that is not understood: " + error);
    return reply;
}

} // namespace sentrel::platform

// Runs a program until it prints a given text, then kills it: the time from exec
// to that moment is what hyperfine measures around this probe. The program's
// standard input is a pipe held open, so that it never sees its input close.
//
//   sentrel-bench-launch TEXT PROGRAM [ARGS...]
// Exits 0 once TEXT appeared, 1 when the program ended or 60 seconds passed first.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TEXT PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string text = argv[1];
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string seen;
    const double until = now() + 60;
    bool found = false;
    while (!found && now() < until) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<size_t>(got));
        found = seen.find(text) != std::string::npos;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (!found) {
        std::fprintf(stderr, "'%s' did not appear; the program printed:\n%s\n", text.c_str(), seen.c_str());
        return 1;
    }
    return 0;
}

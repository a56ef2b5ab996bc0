/*
 * Runs the simulator as a child via fork and execv, parsing its standard output through a pipe
 * until it announces its port, and terminates it on destruction. Free functions read CPU time from
 * /proc, the thread and monotonic clocks, and the executable's directory.
 */
#include "BenchSim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

BenchSim::BenchSim(const std::string &program, const std::string &stateDir,
                   const std::vector<std::string> &args)
    : stateDir_(stateDir) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Port 0 asks for a free port, which the simulator then prints.
    std::vector<std::string> argv = {program, "--state-dir", stateDir, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        // One log line per request: kept out of the benchmark's output.
        const int log = open((stateDir + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) dup2(log, STDERR_FILENO);
        // After dup2 both pipe ends are closed, so only the child's stdout holds the write end.
        close(out[0]);
        close(out[1]);
        std::vector<char *> raw;
        for (auto &a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        // Reached only when execv fails; execv does not search PATH, so program must be a path.
        _exit(127);
    }
    // With its own write end closed, the parent's fgets sees end of file once the child exits.
    close(out[1]);
    FILE *lines = fdopen(out[0], "r");
    char line[512];
    // Reading stops at the first "listening on" line, so fingerprint and cn lines count only if
    // printed before it.
    while (port_ == 0 && fgets(line, sizeof line, lines)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.rfind("fingerprint: ", 0) == 0) fingerprint_ = text.substr(13);
        if (text.rfind("cn: ", 0) == 0) cn_ = text.substr(4);
        if (text.rfind("listening on ", 0) == 0) port_ = std::stoi(text.substr(text.rfind(':') + 1));
    }
    fclose(lines);
    if (port_ == 0) {
        // The child is reaped before throwing, so none is left behind.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the simulator did not start: " + program);
    }
}

BenchSim::~BenchSim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

double BenchSim::cpuSeconds() const {
    return processCpuSeconds(pid_);
}

double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last ')' ends the command name, which may itself contain spaces or parentheses; end + 2
    // skips ") ".
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // Clock ticks to seconds: 250 ticks at 100 per second give 2.5.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string buildDir() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminator, so the returned length bounds the string; failure gives ".".
    if (length <= 0) return ".";
    std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.rfind('/'));
}

} // namespace bench

/*
 * Runs the test program a second time under dbus-run-session so that its tests get a session bus
 * of their own, and in that second run starts an unlocked gnome-keyring-daemon on that bus. The
 * environment variable named by kMarker tells the two runs apart. The outer run sets it only in
 * the forked child before exec, so the inner run sees it and starts the daemon instead of forking
 * again. g_available and g_problem carry the outcome to privateKeyringAvailable() and
 * privateKeyringProblem(). g_problem starts out holding a reason, so a run that never reached the
 * daemon can still explain itself.
 */
#include "PrivateKeyring.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

namespace {

constexpr const char *kMarker = "SENTREL_TEST_PRIVATE_KEYRING";
bool g_available = false;
std::string g_problem = "the private secret service was not started";

// Starts the daemon on the private bus and takes over the variables it prints.
void startDaemon() {
    std::string out;
    // The password goes to the daemon on standard input for --unlock, and out collects everything
    // the daemon printed, its errors included.
    const int code = runCommand(
        "printf 'sentrel-test' | gnome-keyring-daemon --unlock --components=secrets 2>&1", &out);
    if (code != 0) {
        g_problem = "gnome-keyring-daemon failed: " + out;
        return;
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines of the form GNOME_KEYRING...=value are taken. Each becomes an environment
        // variable of this process, overwriting any earlier value, so that keyring clients started
        // later find the daemon.
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.rfind("GNOME_KEYRING", 0) == 0)
            setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    g_available = true;
    g_problem.clear();
}

}  // namespace

int runInPrivateKeyring(int argc, char **argv) {
    // Inside the private bus: returning -1 lets main go on and run the tests in this process.
    if (getenv(kMarker) != nullptr) {
        startDaemon();
        return -1;
    }
    for (int i = 1; i < argc; ++i) {
        // Listing the tests needs no secret service.
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0)
            return -1;
    }
    if (!haveProgram("dbus-run-session") || !haveProgram("gnome-keyring-daemon")) {
        g_problem = "dbus-run-session or gnome-keyring-daemon is not installed";
        return -1;
    }
    // The argument vector for execvp is dbus-run-session, --, this program's own path and its
    // original arguments, with a terminating null.
    std::vector<char *> args = {const_cast<char *>("dbus-run-session"), const_cast<char *>("--")};
    char self[4096];
    // readlink does not null-terminate, hence the size minus one and the explicit terminator
    // below. For example, n = 30 puts the 0 at self[30].
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        g_problem = "cannot find the test program itself";
        return -1;
    }
    self[n] = 0;
    args.push_back(self);
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    // The child exports the marker and becomes dbus-run-session, exiting with status 127 if exec
    // fails. The parent blocks until the child ends and returns its exit code. A failed fork, a
    // failed wait or a death by signal all give 1.
    const pid_t pid = fork();
    if (pid == 0) {
        setenv(kMarker, "1", 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool privateKeyringAvailable() { return g_available; }

const std::string &privateKeyringProblem() { return g_problem; }

}  // namespace testsupport

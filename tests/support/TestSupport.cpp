/*
 * Implements the shared test helpers: temporary directories, loopback ports and listeners, forked
 * child processes, shell commands, file reads and writes, re-running the current test in a network
 * namespace, and a private Secret Service. ChildProcess is the piece the others build on. It
 * forks, puts the child in its own process group, redirects output to a file, and stores the
 * reaped status in status_, which running(), wait() and stop() share. PrivateSecretService starts
 * a dbus-daemon ChildProcess, waits for its socket, then starts a gnome-keyring-daemon
 * ChildProcess on that bus. The namespace helpers re-execute this binary for one test through
 * runCommand, marking the child with an environment variable.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Tests that call the keyring in their own process run from the tests'
// directory, where the agent's keyring helper is not: point them at the
// build's (ctest sets the same; this covers a test binary run by hand).
const bool g_keyringHelperSet = [] {
    // The final 0 keeps any value already in the environment. Because this runs as a
    // namespace-scope initializer, the variable is set during static initialization.
    setenv("SENTREL_KEYRING_HELPER", SENTREL_BINARY_DIR "/src/sentrel-keyring-helper", 0);
    return true;
}();

} // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so the
    // template is copied into a writable, null-terminated buffer.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/sentrel-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failures through ec instead of throwing, and a failed
    // removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname reads which one it chose. The
    // socket is closed before returning, so another process could take the port before the caller
    // binds it.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

LoopbackListener::LoopbackListener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // addr was zeroed, so the bind asks for port 0 and getsockname then fills in the port the
    // kernel chose. Any failing step throws. Nothing calls accept, so connections stay queued.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd_, backlog) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
}

bool waitForPort(int port, std::chrono::milliseconds deadline) {
    return waitForPort("127.0.0.1", port, deadline);
}

bool waitForPort(const std::string &address, int port, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        // A fresh socket is made for each attempt, because a socket whose connect failed is not
        // reused. Attempts repeat every 20 ms until one connect succeeds. inet_pton accepts only
        // dotted IPv4 text here.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &outputFile,
                           const std::map<std::string, std::string> &extraEnv)
    : outputFile_(outputFile) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The child leads its own process group, so stop() can signal everything it started
        // through -pid_.
        setpgid(0, 0);
        // Standard input reads from /dev/null. With an output file, stdout and stderr both go to
        // it, truncated and created with mode 0600. Without one they stay those of the test
        // process.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (!outputFile_.empty()) {
            int out = open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
        }
        for (const auto &[k, v] : extraEnv) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 is the exit status when exec fails.
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // status_ of -1 means the child has not been reaped yet. A live child gets two seconds after
    // SIGTERM before SIGKILL.
    if (pid_ > 0 && status_ == -1) stop(std::chrono::milliseconds(2000));
}

bool ChildProcess::running() {
    // Reaps the child without blocking once it has ended and caches its status for later calls and
    // for wait(). After that, running() is false on every call.
    if (pid_ <= 0 || status_ != -1) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (running()) {
        // Polls every 10 ms. It returns -1 on timeout but leaves the child running, and a later
        // call can still reap it.
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return status_;
    // Signals the process group first and then the pid itself, which also reaches a child that is
    // not in its own group. After the grace period both get SIGKILL, and the blocking waitpid
    // reaps the child.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (wait(grace) != -1) return status_;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    return status_;
}

std::string ChildProcess::output() const { return outputFile_.empty() ? std::string() : readFile(outputFile_); }

int runCommand(const std::string &command, std::string *out) {
    // popen runs the command through /bin/sh with stderr merged into the pipe, which is read to
    // EOF. pclose then gives the wait status. A command ended by a signal yields -1, as does a
    // popen failure.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool haveProgram(const std::string &name) {
    // command -v succeeds only when the name resolves to something the shell can run. name is
    // placed into the command line as given.
    return runCommand("command -v " + name + " >/dev/null") == 0;
}

std::string readFile(const std::string &path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &contents) {
    // Creates or truncates the file. The directory must already exist, and write failures are not
    // reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

namespace {
constexpr const char *kNetnsMarker = "SENTREL_TEST_IN_NETNS";
}

bool inPrivateNetworkNamespace() { return getenv(kNetnsMarker) != nullptr; }

int rerunCurrentTestInNetworkNamespace(std::string *output) {
    if (!haveProgram("unshare")) {
        *output = "the unshare program is not installed";
        return -1;
    }
    std::string probe;
    // unshare -rn true probes whether a user and network namespace can be made at all, so an
    // unsupported machine gives -1 and a reason instead of a failed rerun.
    if (runCommand("unshare -rn true", &probe) != 0) {
        *output = "this machine does not allow a private network namespace (unshare -rn): " + probe;
        return -1;
    }
    return rerunCurrentTest(kNetnsMarker, "unshare -rn", output);
}

int rerunCurrentTestInNamedNetworkNamespace(const std::string &resolvConf, std::string *output) {
    static int serial = 0;
    // The pid plus a per-process counter keeps names distinct across concurrent test processes and
    // across repeated calls in one process. For example, the second call in pid 4242 gives
    // sentrel-test-4242-2.
    const std::string name = "sentrel-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::string probe;
    if (runCommand("ip netns add " + name, &probe) != 0) {
        *output = "this machine does not allow a named network namespace (ip netns add): " + probe;
        return -1;
    }
    const std::string etc = "/etc/netns/" + name;
    std::error_code ec;
    std::filesystem::create_directories(etc, ec);
    writeFile(etc + "/resolv.conf", resolvConf);
    // The namespace and its /etc/netns directory are removed after the child ends, whatever its
    // result.
    const int rc = rerunCurrentTest(kNetnsMarker, "ip netns exec " + name, output);
    runCommand("ip netns del " + name);
    std::filesystem::remove_all(etc, ec);
    return rc;
}

bool handedToNamedNetworkNamespace(const std::string &resolvConf) {
    if (inPrivateNetworkNamespace()) return false;
    std::string output;
    const int rc = rerunCurrentTestInNamedNetworkNamespace(resolvConf, &output);
    // GTEST_SKIP returns from the function it appears in, so it is wrapped in a lambda to let this
    // function still return true while the current test is marked skipped.
    if (rc < 0)
        [&] { GTEST_SKIP() << "needs a named network namespace: " << output; }();
    else
        EXPECT_EQ(rc, 0) << output;
    return true;
}

int rerunCurrentTest(const std::string &marker, const std::string &wrapper, std::string *output) {
    std::error_code ec;
    // Uses the running executable and a filter that names only the current test. The marker is set
    // in the environment ahead of the wrapper, so the wrapper and the rerun both inherit it, and
    // the path and filter are single-quoted for the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    return runCommand(marker + "=1 " + wrapper + " '" + self + "' --gtest_filter='" + filter + "'", output);
}

namespace {

// Polls cond every 50 ms until it holds or ten seconds pass.
template <typename Cond> bool waitUntil(Cond cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return cond();
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
    for (const char *program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
        if (!haveProgram(program)) {
            error_ = std::string(program) + " is not installed";
            return;
        }
    }
    const std::string home = dir_.file("home");
    const std::string runtime = dir_.file("run");
    std::filesystem::create_directories(home + "/data");
    std::filesystem::create_directories(home + "/config");
    std::filesystem::create_directories(runtime);
    // The runtime directory gets mode 0700, as owner_all alone gives.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string socket = dir_.file("bus");
    address_ = "unix:path=" + socket;
    // The daemons get the throw-away home too, so that nothing they start
    // (bus activation included) writes into the user's.
    env_ = {{"HOME", home},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_RUNTIME_DIR", runtime},
            {"DBUS_SESSION_BUS_ADDRESS", address_}};
    // A bus without service activation: the stock session configuration would
    // start a second keyring daemon (or a prompter) on the first call that
    // names it, racing the one started here.
    writeFile(dir_.file("bus.conf"), "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>session</type><listen>" +
                                         address_ +
                                         "</listen><auth>EXTERNAL</auth>"
                                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // There is no --print-address here; readiness is the socket file appearing.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"},
        dir_.file("bus.log"), env_);
    if (!waitUntil([&] { return std::filesystem::exists(socket); })) {
        error_ = "dbus-daemon did not start: " + bus_->output();
        return;
    }
    if (!startKeyring()) return;
    // This process is pointed at the private bus only after the keyring has answered. On any
    // earlier failure the inherited session address stays.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

bool PrivateSecretService::startKeyring() {
    // --unlock reads the login keyring's password from standard input and
    // creates that keyring, unlocked, as the default collection (or unlocks
    // the one a previous daemon left in the same home).
    keyring_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "printf sentrel-test | exec gnome-keyring-daemon --foreground --unlock "
                                 "--components=secrets"},
        dir_.file("keyring.log"), env_);
    // Asks the service which collection the default alias names. Success needs a zero exit and a
    // reply mentioning the login collection, retried for up to ten seconds while the daemon
    // starts.
    const std::string ask = "dbus-send --bus='" + address_ +
                            "' --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                            "org.freedesktop.Secret.Service.ReadAlias string:default";
    std::string reply;
    if (!waitUntil([&] { return runCommand(ask, &reply) == 0 && reply.find("collection/login") != std::string::npos; })) {
        // The error carries the last reply and the daemon's own log.
        error_ = "gnome-keyring-daemon did not offer an unlocked login collection: " + reply + keyring_->output();
        return false;
    }
    return true;
}

void PrivateSecretService::stopKeyring() {
    // stop() sends SIGTERM to the group and waits. Resetting afterwards lets startKeyring() be
    // called again and makes the destructor skip the keyring.
    if (keyring_) keyring_->stop();
    keyring_.reset();
}

bool PrivateSecretService::lockCollection() {
    // Exit code 0 only means dbus-send got a reply; the reply's contents are not checked.
    return runCommand("dbus-send --bus='" + address_ +
                      "' --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                      "org.freedesktop.Secret.Service.Lock "
                      "array:objpath:/org/freedesktop/secrets/collection/login") == 0;
}

std::string PrivateSecretService::lookup(const std::string &attributes) const {
    std::string out;
    // A nonzero exit from secret-tool gives an empty string; otherwise all captured output is
    // returned. attributes goes into the command line as given.
    if (runCommand("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' secret-tool lookup " + attributes +
                       " 2>/dev/null",
                   &out) != 0)
        return {};
    return out;
}

PrivateSecretService::~PrivateSecretService() {
    // The keyring stops before the bus it sits on. dir_ is destroyed after both, since members are
    // destroyed in reverse order of declaration.
    if (keyring_) keyring_->stop();
    if (bus_) bus_->stop();
}

}  // namespace testsupport

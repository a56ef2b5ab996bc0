// Helpers shared by the tests: private temporary directories, free loopback ports,
// and child processes for the real peers (servers, proxies, daemons) the tests start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A directory under $TMPDIR removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing, with
// the given backlog, that never accepts: connections wait in its queue (and
// find it full once backlog + 1 are there). Closed with the object.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Blocks until something accepts TCP connections on 127.0.0.1:port, or the
// deadline passes. Returns whether it did.
bool waitForPort(int port, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// The same for a listener on another loopback address (127.0.0.0/8).
bool waitForPort(const std::string &address, int port,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A program started with fork/exec, its standard output and error captured to a
// file; killed (SIGTERM, then SIGKILL) when the object dies.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string> &argv, const std::string &outputFile = {},
                 const std::map<std::string, std::string> &extraEnv = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits; returns the exit status as waitpid reports it.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits for the child to end on its own; -1 when it did not in time.
    int wait(std::chrono::milliseconds deadline);
    std::string output() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string outputFile_;
};

// Runs a command line through /bin/sh and returns its exit code; output in *out.
int runCommand(const std::string &command, std::string *out = nullptr);

// Whether an executable of that name is on PATH.
bool haveProgram(const std::string &name);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &contents);

// Runs this executable again for the current test only, with marker=1 in its
// environment, behind wrapper (a command prefix such as "unshare -rn", or
// empty). For a test that spoils state its process keeps (a private service,
// a namespace): the child has its own. Returns the child's exit code; its
// output in *output.
int rerunCurrentTest(const std::string &marker, const std::string &wrapper, std::string *output);

// Network namespaces for tests that change routes and addresses. The test body
// runs twice: the first run calls rerunCurrentTestInNetworkNamespace(), which
// starts this executable again for the current test only, inside a fresh
// network namespace of its own (`unshare -rn`, as root or as a user), where
// inPrivateNetworkNamespace() is true and the body does the real work.
bool inPrivateNetworkNamespace();
// The child's exit code and output; -1 with *output saying why when this machine
// cannot create network namespaces (the caller then skips).
int rerunCurrentTestInNetworkNamespace(std::string *output);

// The same in a named network namespace made for this run (`ip netns add`),
// whose /etc/netns/NAME/resolv.conf holds resolvConf: `ip netns exec` mounts
// that file over /etc/resolv.conf, so the child and every program it starts
// take it for the machine's resolver configuration. The namespace's loopback
// is down until the child brings it up. Needs root; -1 with *output saying why
// where named namespaces cannot be made (the caller then skips).
int rerunCurrentTestInNamedNetworkNamespace(const std::string &resolvConf, std::string *output);
// For a fixture's SetUp: outside the namespace it runs the current test there
// (the call above), records a failure of that run or skips where no namespace
// can be made, and returns true, after which the test does nothing more in this
// process. Inside the namespace it returns false.
bool handedToNamedNetworkNamespace(const std::string &resolvConf);

// A Secret Service of the tests' own: a private D-Bus session bus with a
// gnome-keyring-daemon on it whose home is a temporary directory, its login
// collection (the default one) unlocked. The constructor points this process's
// DBUS_SESSION_BUS_ADDRESS at that bus, so the user's own keyrings are never
// touched. GLib keeps the first session-bus connection for the life of the
// process: create one instance before anything talks to D-Bus (in main, say)
// and keep it until the end.
class PrivateSecretService {
public:
    PrivateSecretService();
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService &) = delete;
    PrivateSecretService &operator=(const PrivateSecretService &) = delete;

    // False (and error() says why) when dbus-daemon or gnome-keyring-daemon is
    // missing or did not come up; tests then skip.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &busAddress() const { return address_; }
    // The daemon's home, where its keyring files live.
    std::string home() const { return dir_.file("home"); }
    // The login keyring's file, as the daemon keeps it on disk.
    std::string keyringFile() const { return dir_.file("home/data/keyrings/login.keyring"); }

    // Ends the keyring daemon, leaving the bus: the service is gone from it.
    void stopKeyring();
    // Starts it again on the same home, its login collection unlocked; false
    // (and error() says why) when it did not come up.
    bool startKeyring();
    // Locks the login collection, as the user's screen lock or a "lock" would.
    bool lockCollection();
    // What secret-tool finds on this service for the attributes ("name value ..."):
    // the secret, or empty when nothing matches or the service does not answer.
    std::string lookup(const std::string &attributes) const;

private:
    TempDir dir_;
    std::string address_;
    std::string error_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> keyring_;
};

}  // namespace testsupport

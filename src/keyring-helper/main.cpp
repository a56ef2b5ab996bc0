// sentrel-keyring-helper: carries out one request of the agent against the
// desktop's secret service and exits. The agent starts it for each keyring
// operation so that libsecret, GIO and their D-Bus threads never live in the
// agent's own process. Usage: sentrel-keyring-helper AGENT_PID, the request
// on standard input (read to its end), the reply on standard output.
#include "keyring-helper/KeyringStore.h"
#include "platform/KeyringProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using sentrel::platform::KeyringReply;
using sentrel::platform::KeyringRequest;
using sentrel::platform::WipedBytes;

constexpr int kExitUsage = 2;
constexpr int kExitBadRequest = 3;
constexpr int kExitOrphan = 4;
constexpr int kExitWrite = 5;

int complain(int code, const std::string &what) {
    std::fprintf(stderr, "sentrel-keyring-helper: %s\n", what.c_str());
    return code;
}

// All of standard input, at most limit bytes; false when there is more or
// reading fails.
bool readRequest(WipedBytes *in, std::size_t limit, std::string *error) {
    in->allocate(limit + 1);
    for (;;) {
        const std::size_t room = in->capacity() - in->size();
        if (room == 0) {
            *error = "the request is longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        const ssize_t n = read(STDIN_FILENO, in->data() + in->size(), room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("reading the request failed: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        in->setSize(in->size() + static_cast<std::size_t>(n));
    }
}

bool writeAll(const WipedBytes &out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) return complain(kExitUsage, "usage: sentrel-keyring-helper AGENT_PID (run by the agent)");
    char *end = nullptr;
    errno = 0;
    const long agent = std::strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || agent <= 1)
        return complain(kExitUsage, std::string("not a process id: ") + argv[1]);
    // Dies with the agent, even while the service waits on an unlock prompt.
    // The agent may already be gone before this took effect: then this
    // process has a new parent, and stops at once.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(agent)) return complain(kExitOrphan, "the agent is gone");
    // An agent that went away while this ran makes the reply's write fail
    // instead of killing this process with a signal mid-way.
    std::signal(SIGPIPE, SIG_IGN);

    WipedBytes input;
    std::string error;
    if (!readRequest(&input, sentrel::platform::kMaxKeyringRequestBytes, &error))
        return complain(kExitBadRequest, error);
    KeyringRequest request;
    if (!sentrel::platform::decodeKeyringRequest(input.view(), &request, &error))
        return complain(kExitBadRequest, "bad request: " + error);
    input.clear();

    const KeyringReply reply = sentrel::keyring::carryOut(request);
    WipedBytes output;
    if (!sentrel::platform::encodeKeyringReply(reply, request.operation, &output, &error))
        return complain(kExitBadRequest, "bad reply: " + error);
    if (!writeAll(output))
        return complain(kExitWrite, std::string("writing the reply failed: ") + std::strerror(errno));
    return 0;
}

/*
 * Runs the simulator and library sessions for tests. baseOptions gives options on one state
 * directory per process, and RunningSim starts the simulator in the background from them. Client
 * opens a loopback session that pins the simulator's fingerprint and name, then walks it through
 * hello, methods and authentication. LogCapture points the library's log function at a
 * process-wide list of lines, guarded by a mutex because the simulator runs on a thread of its
 * own, and restores ccc_logln when it is destroyed.
 */
#include "SimHarness.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdarg>
#include <mutex>

#include "TestSupport.h"
#include "pdp-sim/SimLog.h"

namespace simtest {
namespace {

std::mutex logMutex;
std::vector<std::string> logLines;

// Formats into a fixed 8192-byte buffer, so a longer message is cut short, and prefixes the
// function name (or nothing when it is null) before storing the line under the lock.
int captureLine(const char *func, unsigned long, const char *fmt, ...) {
    char buf[8192];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::lock_guard lock(logMutex);
    logLines.push_back(std::string(func ? func : "") + ": " + buf);
    return 0;
}

void startLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ccc_lib_init(); });
}

} // namespace

sentrel::pdpsim::SimOptions baseOptions() {
    // The directory is static, so every call points at the same one, created once and shared by
    // all simulators of the test process.
    static testsupport::TempDir state;
    sentrel::pdpsim::SimOptions options;
    options.stateDir = state.path();
    options.users = {{"alice", "correct horse"}, {"bob", "b0b"}};
    options.idleTimeout = 10;
    return options;
}

RunningSim::RunningSim(sentrel::pdpsim::SimOptions options) {
    // Simulator logging is on only when SENTREL_SIM_LOG is set in the environment, whatever its
    // value.
    sentrel::pdpsim::setSimLogEnabled(getenv("SENTREL_SIM_LOG") != nullptr);
    sim_ = std::make_unique<sentrel::pdpsim::PdpSimulator>(std::move(options));
    std::string error;
    // A failed start is recorded as a non-fatal failure, and the test goes on.
    if (!sim_->startInBackground(&error)) ADD_FAILURE() << "simulator did not start: " << error;
}

void RunningSim::setFaults(const std::vector<std::string> &rules) {
    std::vector<sentrel::pdpsim::FaultRule> parsed;
    for (const auto &text : rules) {
        sentrel::pdpsim::FaultRule rule;
        std::string error;
        if (!sentrel::pdpsim::FaultPlan::parse(text, &rule, &error)) ADD_FAILURE() << error;
        parsed.push_back(rule);
    }
    sim_->protocol().setRuntimeFaults(std::move(parsed));
}

Client::Client(RunningSim &sim, int timeout) {
    startLibrary();
    s_ = ccc_nac_init("127.0.0.1", sim->port(), timeout, sim->fingerprint().c_str(), sim->cn().c_str(),
                      "1.0.0");
}

Client::~Client() {
    ccc_destroy(s_);
}

bool Client::toAuth() {
    // Two CONTINUE steps (hello, then methods) must come before the step that asks for
    // authentication; any other result returns false at once.
    if (ccc_nac_iter(s_) != CCC_I_CONTINUE) return false;
    if (ccc_nac_iter(s_) != CCC_I_CONTINUE) return false;
    return ccc_nac_iter(s_) == CCC_I_AUTH;
}

int Client::authenticate(const std::string &user, const std::string &password) {
    // Packed as user, NUL, password, NUL: "bob" and "b0b" give the eight bytes b o b \0 b 0 b \0.
    // Only the pointer is passed, so the NULs are what separate the fields.
    std::string credentials = user + '\0' + password + '\0';
    char *challenge = reinterpret_cast<char *>(1);
    int rc = ccc_nac_auth_step(s_, 0, credentials.c_str(), &challenge);
    // Wipes this local copy of the password once the step has used it.
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return rc;
}

bool Client::establish(const std::string &user, const std::string &password) {
    // Short-circuits, so a failed step leaves the later iterations unrun.
    return toAuth() && authenticate(user, password) == 0 && ccc_nac_iter(s_) == CCC_I_DONE;
}

LogCapture::LogCapture() {
    std::lock_guard lock(logMutex);
    // Clears lines from earlier captures before hooking in, so lines() holds only what was logged
    // since this object was made.
    logLines.clear();
    setLogfunc(captureLine);
}

LogCapture::~LogCapture() {
    setLogfunc(ccc_logln);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(logMutex);
    return logLines;
}

bool LogCapture::contains(const std::string &text) const {
    for (const auto &line : lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

} // namespace simtest

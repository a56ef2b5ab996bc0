/*
 * Opens tunnel-client sessions against the simulator and drives them through a first cycle:
 * toAuth, then auth, then finishCycle, which cycle chains for a user-and-password login.
 * GatewaySetup only points the gateway's three policy files into its own temporary directory;
 * nothing is written there until a test calls its setters.
 */
#include "TunnelHarness.h"

#include <openssl/crypto.h>

#include <mutex>

namespace simtest {

GatewaySetup::GatewaySetup() {
    options.gateway.rangesFile = dir.file("ranges");
    options.gateway.userGroupsFile = dir.file("groups");
    options.gateway.desktopPolicyFile = dir.file("desktop");
}

TunnelClient::TunnelClient(RunningSim &sim, const std::string &version, int timeout) {
    static std::once_flag once;
    // Library initialisation runs once per process here, under a flag of its own separate from the
    // one the agent-mode Client uses.
    std::call_once(once, [] { ccc_lib_init(); });
    s_ = ccc_init("127.0.0.1", sim->port(), timeout, sim->fingerprint().c_str(), sim->cn().c_str(),
                  version.c_str());
}

TunnelClient::~TunnelClient() {
    ccc_destroy(s_);
}

bool TunnelClient::toAuth() {
    const int hello = ccc_iter(s_);
    // The hello step may answer UPGRADE as well as CONTINUE, and either goes on to location and
    // the authentication check.
    if (hello != CCC_I_CONTINUE && hello != CCC_I_UPGRADE) return false;
    return ccc_iter(s_) == CCC_I_CONTINUE && ccc_iter(s_) == CCC_I_AUTH;
}

int TunnelClient::auth(unsigned method, const std::string &first, const std::string &second,
                       char **challenge) {
    std::string credentials = first + '\0' + second + '\0';
    const int rc = ccc_auth_step(s_, method, credentials.c_str(), challenge);
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return rc;
}

bool TunnelClient::finishCycle() {
    return ccc_iter(s_) == CCC_I_CONTINUE && ccc_iter(s_) == CCC_I_DONE;
}

bool TunnelClient::cycle(const std::string &user, const std::string &password) {
    // Method 0 takes the user as the first text and the password as the second.
    return toAuth() && auth(0, user, password) == 0 && finishCycle();
}

} // namespace simtest

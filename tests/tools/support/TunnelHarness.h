// Tunnel-client sessions of the library against the simulator's gateway side.
#pragma once

#include <string>

#include "SimHarness.h"
#include "TestSupport.h"

// Outside the namespace: run this test again inside one (or skip).
#define IN_NETWORK_NAMESPACE()                                                                               \
    if (!testsupport::inPrivateNetworkNamespace()) {                                                         \
        std::string output;                                                                                  \
        const int rc = testsupport::rerunCurrentTestInNetworkNamespace(&output);                             \
        if (rc == -1) GTEST_SKIP() << output;                                                                \
        if (rc == 0 && output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;             \
        EXPECT_EQ(rc, 0) << output;                                                                          \
        return;                                                                                              \
    }                                                                                                        \
    /* The host's system bus is a file the namespace shares: keep the helper off it. */                      \
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1)

namespace simtest {

// Simulator options with the gateway's policy files in a directory of their own;
// each file is written by the test when it wants that policy handed out.
struct GatewaySetup {
    testsupport::TempDir dir;
    sentrel::pdpsim::SimOptions options = baseOptions();

    GatewaySetup();
    void ranges(const std::string &text) const { testsupport::writeFile(options.gateway.rangesFile, text); }
    void groups(const std::string &text) const {
        testsupport::writeFile(options.gateway.userGroupsFile, text);
    }
    void desktop(const std::string &text) const {
        testsupport::writeFile(options.gateway.desktopPolicyFile, text);
    }
};

// A tunnel-client session that trusts the simulator; destroyed with the object.
class TunnelClient {
public:
    explicit TunnelClient(RunningSim &sim, const std::string &version = "1.0", int timeout = 5);
    ~TunnelClient();
    TunnelClient(const TunnelClient &) = delete;
    TunnelClient &operator=(const TunnelClient &) = delete;
    ccc_session *operator->() { return s_; }
    ccc_session *get() { return s_; }

    // Hello, location and the authentication check; whether it then asks for the user.
    bool toAuth();
    // ccc_auth_step with the texts packed as the host packs them.
    int auth(unsigned method, const std::string &first, const std::string &second = {},
             char **challenge = nullptr);
    // Settings and key management after an authentication.
    bool finishCycle();
    // A whole first cycle with user and password.
    bool cycle(const std::string &user, const std::string &password);

private:
    ccc_session *s_ = nullptr;
};

} // namespace simtest

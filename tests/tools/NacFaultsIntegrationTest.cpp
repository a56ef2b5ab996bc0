// Every reply the agent operations map to an error code, produced by the
// simulator's fault rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SimHarness.h"

using simtest::Client;
using simtest::RunningSim;

namespace {

// runStep compares steps with >, so the enumerators must stay in the order the session goes
// through them.
enum class Step { Hello, Methods, Auth, SessionConfig, KeepAlive, Logout };

struct FaultCase {
    Step step;
    std::string fault;
    int rc;    // what the step returns
    int error; // the session's error code afterwards
    int state; // the NAC state afterwards, 0: not checked
};

// Brings a new session to the point where `step` is next, switches the fault on
// and runs the step.
int runStep(RunningSim &sim, Client &client, Step step, const std::string &fault) {
    // Faults are cleared first, so the preparatory steps run against an unaltered simulator and
    // only the step under test sees the rule.
    ccc_session *s = client.get();
    sim.setFaults({});
    // One ccc_nac_iter for every step after Hello; for Step::Methods this is all the preparation,
    // and the fault hits the next iteration.
    if (step != Step::Hello) {
        EXPECT_EQ(ccc_nac_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    }
    // Two more iterations for Auth and later; the second must stop at CCC_I_AUTH, asking for
    // credentials.
    if (step > Step::Methods) {
        EXPECT_EQ(ccc_nac_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
        EXPECT_EQ(ccc_nac_iter(s), CCC_I_AUTH);
    }
    if (step > Step::Auth) {
        // SessionConfig and later first log in with credentials the simulator accepts.
        EXPECT_EQ(client.authenticate("alice", "correct horse"), 0) << ccc_error_msg(s);
    }
    if (step > Step::SessionConfig) {
        // KeepAlive and Logout need the session fully set up, shown by CCC_I_DONE.
        EXPECT_EQ(ccc_nac_iter(s), CCC_I_DONE) << ccc_error_msg(s);
    }
    // The rule is switched on only now, just before the step it targets.
    sim.setFaults({fault});
    switch (step) {
    case Step::Hello:
    case Step::Methods:
    case Step::SessionConfig:
        return ccc_nac_iter(s);
    case Step::Auth:
        return client.authenticate("alice", "correct horse");
    case Step::KeepAlive:
        return ccc_nac_send_keepalive(s);
    case Step::Logout:
        return ccc_nac_logout(s);
    }
    // Reached only for a value outside the enumeration; no case expects -99.
    return -99;
}

// state 0 leaves the NAC state unchecked, as in most Auth cases. A return code of 2 in a reply
// sends the state back to CCC_NAC_START, and the close fault gives the same error as no-length. A
// missing ResponseHeader on logout still yields 0.
TEST(NacFaults, EachMappedReplyGivesItsErrorCode) {
    const FaultCase cases[] = {
        // Reply framing, the same for every request.
        {Step::Hello, "NACHello=garbage", -1, CCC_E_REQUEST_PARSE, CCC_NAC_HELLO},
        {Step::Hello, "NACHello=no-length", -1, CCC_E_REQUEST_CONTENT_LENGTH, CCC_NAC_HELLO},
        {Step::Hello, "NACHello=close", -1, CCC_E_REQUEST_CONTENT_LENGTH, CCC_NAC_HELLO},
        {Step::Hello, "NACHello=omit:ResponseHeader", -1, CCC_E_RESP_MISSING, CCC_NAC_HELLO},
        {Step::Hello, "NACHello=omit:ResponseHeader/session_id", -1, CCC_E_RESP_MISSING, CCC_NAC_HELLO},
        {Step::Hello, "NACHello=fill:ResponseHeader/session_id=128", -1, CCC_E_RESP_TOO_LARGE, CCC_NAC_HELLO},
        {Step::Hello, "NACHello=omit:ResponseData", -1, CCC_E_RESP_MISSING, CCC_NAC_HELLO},
        {Step::Methods, "NacGetSupportedAuthenticationMethods=garbage", -1, CCC_E_REQUEST_PARSE,
         CCC_NAC_AUTH_METHODS},
        {Step::Methods, "NacGetSupportedAuthenticationMethods=omit:ResponseData/UserAuthMethods", -1,
         CCC_E_RESP_MISSING, CCC_NAC_AUTH_METHODS},
        {Step::Methods, "NacGetSupportedAuthenticationMethods=set:ResponseData/UserAuthMethods/1/supported=0",
         -1, CCC_E_NAC_AUTH_METHOD_UNSUPPORTED, CCC_NAC_AUTH_METHODS},
        {Step::Methods,
         "NacGetSupportedAuthenticationMethods=omit:ResponseData/UserAuthMethods/1/params/LoginToken", -1,
         CCC_E_RESP_MISSING, CCC_NAC_AUTH_METHODS},
        {Step::Methods,
         "NacGetSupportedAuthenticationMethods=fill:ResponseData/UserAuthMethods/1/supported=10", -1,
         CCC_E_RESP_INT, CCC_NAC_AUTH_METHODS},
        // Authentication: the header's return_code first, then the ReturnCode.
        {Step::Auth, "NACuserNpassAuth=header:601", -1, CCC_E_CLIENT_BAD_FORMAT, 0},
        {Step::Auth, "NACuserNpassAuth=header:402", -1, CCC_E_CLIENT_INVALID_CERT, 0},
        {Step::Auth, "NACuserNpassAuth=header:603", -1, CCC_E_CLIENT_DISABLED, 0},
        {Step::Auth, "NACuserNpassAuth=header:505", -1, CCC_E_CERT_AUTH_NOT_ALLOWED, 0},
        {Step::Auth, "NACuserNpassAuth=header:700", -1, CCC_E_GENERAL, 0},
        {Step::Auth, "NACuserNpassAuth=omit:ResponseHeader/return_code", -1, CCC_E_RESP_MISSING, 0},
        {Step::Auth, "NACuserNpassAuth=fill:ResponseHeader/return_code=10", -1, CCC_E_RESP_INT, 0},
        {Step::Auth, "NACuserNpassAuth=return:2", -1, CCC_E_NAC_SESSION_UNKNOWN, CCC_NAC_START},
        {Step::Auth, "NACuserNpassAuth=return:300", -1, CCC_E_NAC_WRONG_CREDENTIALS, CCC_NAC_SESSION_CONFIG},
        {Step::Auth, "NACuserNpassAuth=return:7", -1, CCC_E_NAC_AUTH_REJECTED, CCC_NAC_SESSION_CONFIG},
        {Step::Auth, "NACuserNpassAuth=omit:ResponseData/reAuthenticationInterval", -1, CCC_E_RESP_MISSING,
         0},
        {Step::Auth, "NACuserNpassAuth=omit:ResponseData", -1, CCC_E_RESP_MISSING, 0},
        {Step::Auth, "NACuserNpassAuth=no-length", -1, CCC_E_REQUEST_CONTENT_LENGTH, 0},
        // Session configuration.
        {Step::SessionConfig, "NACSessionConfig=return:202", CCC_I_UPGRADE, 1704, CCC_NAC_SESSION_CONFIG},
        {Step::SessionConfig, "NACSessionConfig=return:202,omit:ResponseData/UpgradeParamSet", -1,
         CCC_E_RESP_MISSING, CCC_NAC_SESSION_CONFIG},
        {Step::SessionConfig,
         "NACSessionConfig=return:202,fill:ResponseData/UpgradeParamSet/DOWNLOAD_URL=256", -1,
         CCC_E_RESP_TOO_LARGE, CCC_NAC_SESSION_CONFIG},
        {Step::SessionConfig, "NACSessionConfig=return:2", -1, CCC_E_NAC_SESSION_UNKNOWN, CCC_NAC_START},
        {Step::SessionConfig, "NACSessionConfig=return:9", -1, CCC_E_NAC_SETTINGS, CCC_NAC_SESSION_CONFIG},
        {Step::SessionConfig, "NACSessionConfig=omit:ResponseData/AgentGlobalProps", -1, CCC_E_RESP_MISSING,
         CCC_NAC_SESSION_CONFIG},
        {Step::SessionConfig, "NACSessionConfig=fill:ResponseData/ReturnCode=10", -1, CCC_E_RESP_INT,
         CCC_NAC_SESSION_CONFIG},
        {Step::SessionConfig, "NACSessionConfig=garbage", -1, CCC_E_REQUEST_PARSE, CCC_NAC_SESSION_CONFIG},
        // Keep-alive.
        {Step::KeepAlive, "NACKeepAlive=return:2", -1, CCC_E_NAC_SESSION_UNKNOWN, CCC_NAC_START},
        {Step::KeepAlive, "NACKeepAlive=return:200", -1, CCC_E_NAC_IP_CHANGED, CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=return:201", -1, CCC_E_NAC_CONFIG_CHANGED, CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=return:202", -1, CCC_E_NAC_UPGRADE_REQUIRED, CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=return:202,omit:ResponseData/UpgradeParamSet", -1, CCC_E_RESP_MISSING,
         CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=return:1703", -1, CCC_E_NAC_KEEPALIVE, CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=omit:ResponseData/ReturnCode", -1, CCC_E_RESP_MISSING,
         CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=fill:ResponseHeader/session_id=128", -1, CCC_E_RESP_TOO_LARGE,
         CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=garbage", -1, CCC_E_REQUEST_PARSE, CCC_NAC_CONNECTED},
        {Step::KeepAlive, "NACKeepAlive=close", -1, CCC_E_REQUEST_CONTENT_LENGTH, CCC_NAC_CONNECTED},
        // Logout.
        {Step::Logout, "NacLogOut=return:5", -1, CCC_E_NAC_LOGOUT, CCC_NAC_CONNECTED},
        {Step::Logout, "NacLogOut=omit:ResponseData/ReturnCode", -1, CCC_E_RESP_MISSING, CCC_NAC_CONNECTED},
        {Step::Logout, "NacLogOut=omit:ResponseHeader", 0, 0, CCC_NAC_CONNECTED},
        {Step::Logout, "NacLogOut=garbage", -1, CCC_E_REQUEST_PARSE, CCC_NAC_CONNECTED},
    };
    // One simulator serves all cases. Each case gets a new Client, so it starts from a fresh
    // session, and runStep resets the faults.
    RunningSim sim;
    for (const auto &c : cases) {
        Client client(sim);
        EXPECT_EQ(runStep(sim, client, c.step, c.fault), c.rc) << c.fault;
        EXPECT_EQ(ccc_error(client.get()), c.error) << c.fault << ": " << ccc_error_msg(client.get());
        if (c.state) {
            EXPECT_EQ(client->state, c.state) << c.fault;
        }
    }
}

// Each block has its own Client scope, so one session ends before the next starts.
TEST(NacFaults, ThePdpsTextsReachTheCaller) {
    RunningSim sim;
    {
        Client client(sim);
        EXPECT_EQ(
            runStep(sim, client, Step::KeepAlive, "NACKeepAlive=return:201,desc:Ask for the new settings"),
            -1);
        EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_CONFIG_CHANGED);
        // The desc text of the reply becomes the session's error message.
        EXPECT_STREQ(ccc_error_msg(client.get()), "Ask for the new settings");
    }
    {
        Client client(sim);
        EXPECT_EQ(
            runStep(sim, client, Step::KeepAlive, "NACKeepAlive=return:202,url:https://dl.test/agent.pkg"),
            -1);
        EXPECT_STREQ(ccc_getUpgradeUrl(client.get()), "https://dl.test/agent.pkg");
    }
    {
        Client client(sim);
        EXPECT_EQ(runStep(sim, client, Step::SessionConfig, "NACSessionConfig=return:202"), CCC_I_UPGRADE);
        // Without a url action, the upgrade URL comes from the simulator's own options.
        EXPECT_STREQ(ccc_getUpgradeUrl(client.get()), sim->options().upgradeUrl.c_str());
    }
    {
        Client client(sim);
        EXPECT_EQ(runStep(sim, client, Step::Logout, "NacLogOut=return:5,fill:ResponseData/ErrorDesc=300"),
                  -1);
        EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_LOGOUT);
        // 300 characters of ErrorDesc leave error_desc empty rather than truncated.
        EXPECT_STREQ(client->error_desc, "") << "a description too long for the buffer is dropped";
    }
    {
        Client client(sim);
        EXPECT_EQ(runStep(sim, client, Step::KeepAlive, "NACKeepAlive=return:0"), 0);
        // After a successful reply the error message reports CCC_E_NONE.
        EXPECT_STREQ(ccc_error_msg(client.get()), "Internal error - [CCC_E_NONE]");
    }
}

TEST(NacFaults, ASilentServerFailsAfterTheReadTimeouts) {
    RunningSim sim;
    Client client(sim, 1);
    // The silence rule makes the server send nothing, and the client ends up with the same error
    // code as for a closed connection.
    EXPECT_EQ(runStep(sim, client, Step::KeepAlive, "NACKeepAlive=silence"), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_REQUEST_CONTENT_LENGTH);
}

} // namespace

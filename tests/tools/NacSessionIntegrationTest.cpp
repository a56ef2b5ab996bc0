// Whole agent sessions of the protocol library against the simulator: the bytes
// the server received, the ids, and what the session learned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/SimHarness.h"

using simtest::Client;
using simtest::RunningSim;

namespace {

// Fills a request template with the request id and session id, and also with extra when extra is
// non-empty. Templates with a third conversion (the hello's client version, the auth username) are
// always given a non-empty extra here. Example: format(kMethods, 1, sid) yields the methods query
// with ":id (1)" and ":session_id (" followed by sid and ")".
std::string format(const char *templ, int id, const std::string &sessionId, const std::string &extra = {}) {
    char buf[4096];
    if (extra.empty()) {
        std::snprintf(buf, sizeof buf, templ, id, sessionId.c_str());
    } else {
        std::snprintf(buf, sizeof buf, templ, id, sessionId.c_str(), extra.c_str());
    }
    return buf;
}

// Expected hello body. Its third conversion takes the client version. The fixed ClientIP,
// BatchMode Start and ClientOS lines must match byte for byte. This template is indented with
// spaces while every later one uses tabs, and the comparison below is exact.
const char kHello[] =
    "(CCCclientRequest\n    :RequestHeader (\n        :id (%d)\n        :session_id (%s)\n"
    "        :type (NACHello)\n        :protocol_version (100)\n    )\n    :RequestData (\n"
    "        :ClientIP (127.0.0.1)\n        :BatchMode (Start)\n        :ClientVersion (%s)\n"
    "        :ClientOS (MacOS)\n        :isSentrel (3)\n    )\n)\n";
// Methods query body. After the RequestHeader's closing parenthesis comes a tab, not a newline,
// before :RequestData. The exact comparison makes that spacing part of what is expected.
const char kMethods[] = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (%d)\n\t\t:session_id (%s)\n"
                        "\t\t:type (NacGetSupportedAuthenticationMethods)\n\t\t:protocol_version (100)\n"
                        "\t)\t:RequestData (\n\t\t:ClientType (QvnNacAgent)\n\t)\n)\n";
// Auth body as the simulator records it: the password value appears as "<redacted>", and the third
// conversion is the username.
const char kAuth[] = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (%d)\n\t\t:session_id (%s)\n"
                     "\t\t:type (NACuserNpassAuth)\n\t\t:protocol_version (100)\n\t)\n\t:RequestData (\n"
                     "\t\t:username (%s)\n\t\t:password (<redacted>)\n\t\t:realm (default)\n\t)\n)\n";
// Session configuration request. Its BatchMode End closes the BatchMode Start sent in the hello.
const char kConfig[] = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (%d)\n\t\t:session_id (%s)\n"
                       "\t\t:type (NACSessionConfig)\n\t\t:protocol_version (100)\n\t)\n\t:RequestData (\n"
                       "\t\t:BatchMode (End)\n\t)\n)\n";
// Keep-alive request; it carries an empty RequestData.
const char kKeepAlive[] =
    "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (%d)\n\t\t:session_id (%s)\n"
    "\t\t:type (NACKeepAlive)\n\t\t:protocol_version (100)\n\t)\n\t:RequestData ()\n)\n";
// Logout request for a user-initiated full logout.
const char kLogout[] =
    "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (%d)\n\t\t:session_id (%s)\n"
    "\t\t:type (NacLogOut)\n\t\t:protocol_version (100)\n\t)\n\t:RequestData (\n"
    "\t\t:NacLogOutInitiator (NacLogOutUserInitiated)\n\t\t:log_out_type (FullLogout)\n\t)\n)\n";

// Drives one session through every state, then compares each recorded request body with the
// templates. Options are set away from their defaults so each learned value can be traced back to
// its source. Intervals are given in seconds and stored in milliseconds (keep-alive 30 becomes
// 30000, reauth 600 becomes 600000). Durations pass through unchanged (1500 and 4000).
TEST(NacSession, RunsAWholeSessionWithTheExactRequestsAndIds) {
    auto options = simtest::baseOptions();
    options.portals = {"portal-a", "https://portal.test/b"};
    options.clusterWait = 250;
    options.keepAliveInterval = 30;
    options.keepAliveDuration = 1500;
    options.reauthInterval = 600;
    options.reauthDuration = 4000;
    options.allowSave = false;
    RunningSim sim(options);
    Client client(sim);
    simtest::LogCapture log;
    ccc_session *s = client.get();

    // The first iteration performs the hello. It receives the 32-character session id, the portal
    // list and the cluster wait time, then moves to the methods state without holding the
    // connection open.
    ASSERT_EQ(ccc_nac_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, CCC_NAC_AUTH_METHODS);
    EXPECT_EQ(ccc_error(s), CCC_E_NONE);
    EXPECT_EQ(s->hold_connection, 0);
    const std::string sid = s->session_id;
    EXPECT_EQ(sid.size(), 32u);
    ccc_nac_configuration *nac = ccc_nac_configurations(s);
    EXPECT_EQ(nac->cluster_wait_time, 250);
    ASSERT_EQ(nac->portal_count, 2);
    EXPECT_STREQ(nac->portals[0], "portal-a");
    EXPECT_STREQ(nac->portals[1], "https://portal.test/b");

    // The second iteration queries the authentication methods. The userNpass entry supplies the
    // login token, the save-password flag (allowSave false gives 0) and a public key longer than
    // 256 bytes. The key's first byte, 0x30, is the DER sequence tag.
    ASSERT_EQ(ccc_nac_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, CCC_NAC_AUTH);
    EXPECT_STREQ(nac->auth_type, "userNpass");
    EXPECT_EQ(nac->auth_supported, 1);
    EXPECT_EQ(nac->allow_save_password, 0);
    EXPECT_EQ(std::string(nac->login_token).size(), 32u);
    EXPECT_GT(nac->public_key_len, 256);
    EXPECT_EQ(nac->public_key[0], 0x30) << "the key is stored as DER, in its own byte order";
    // The token is copied now because the later reauth query replaces login_token in place.
    const std::string firstToken = nac->login_token;

    // The third iteration stops at CCC_I_AUTH with the state already advanced to session config,
    // so the caller must authenticate before iterating again.
    ASSERT_EQ(ccc_nac_iter(s), CCC_I_AUTH);
    EXPECT_EQ(s->state, CCC_NAC_SESSION_CONFIG);
    ASSERT_EQ(client.authenticate("alice", "correct horse"), 0) << ccc_error_msg(s);
    // The reauth interval is already known once authentication succeeds, converted from 600
    // seconds to 600000 milliseconds.
    EXPECT_EQ(nac->reauth_interval, 600000);

    // The fourth iteration sends the session configuration and finishes. The keep-alive interval
    // of 30 seconds is stored as 30000 milliseconds; both durations keep their configured values.
    ASSERT_EQ(ccc_nac_iter(s), CCC_I_DONE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, CCC_NAC_CONNECTED);
    EXPECT_EQ(nac->keepalive_interval, 30000);
    EXPECT_EQ(nac->keepalive_duration, 1500);
    EXPECT_EQ(nac->reauth_duration, 4000);

    // Once connected, iterating sends nothing; the exact record count of eight below depends on
    // that.
    EXPECT_EQ(ccc_nac_iter(s), CCC_I_DONE) << "already connected: no exchange";
    ASSERT_EQ(ccc_nac_send_keepalive(s), 0) << ccc_error_msg(s);
    // Reauth repeats the methods query under the same session id (request 5) and leaves the state
    // at connected. The following authenticate becomes request 6.
    ASSERT_EQ(ccc_nac_start_reauth(s), 0) << ccc_error_msg(s);
    EXPECT_NE(firstToken, nac->login_token) << "every methods query brings a fresh token";
    EXPECT_EQ(s->state, CCC_NAC_CONNECTED);
    ASSERT_EQ(client.authenticate("alice", "correct horse"), 0) << ccc_error_msg(s);
    // Logout makes the simulator drop the session, so its count of live sessions falls to zero.
    ASSERT_EQ(ccc_nac_logout(s), 0) << ccc_error_msg(s);
    EXPECT_EQ(sim->protocol().sessionCount(), 0u);

    auto records = sim.records();
    // Ids run from 0 to 7 in send order across the whole session, the reauth requests included.
    // Only the hello carries an empty session id and the client version 1.0.0.
    const std::string expected[] = {
        format(kHello, 0, "", "1.0.0"), format(kMethods, 1, sid),   format(kAuth, 2, sid, "alice"),
        format(kConfig, 3, sid),        format(kKeepAlive, 4, sid), format(kMethods, 5, sid),
        format(kAuth, 6, sid, "alice"), format(kLogout, 7, sid),
    };
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].body, expected[i]) << "request " << i;
        EXPECT_EQ(records[i].id, std::to_string(i));
        EXPECT_EQ(records[i].sessionId, i == 0 ? "" : sid);
        // A reply without a return code counts as 0 here.
        EXPECT_EQ(records[i].returnCode.value_or(0), 0) << records[i].type;
    }
    // Indices 2 and 6 are the two auth requests. For each, the simulator decrypted the password,
    // matched the login token and matched the user's password. A 2048-bit modulus is 256 bytes,
    // which gives 512 hex characters.
    for (size_t i : {2u, 6u}) {
        ASSERT_TRUE(records[i].password.has_value());
        EXPECT_TRUE(records[i].password->decrypted);
        EXPECT_TRUE(records[i].password->tokenMatched);
        EXPECT_TRUE(records[i].password->matched);
        EXPECT_EQ(records[i].password->hexLength, 512u) << "twice the modulus size of a 2048-bit key";
    }
    EXPECT_TRUE(log.contains("NACKeepAlive")) << "ordinary requests are logged";
    EXPECT_FALSE(log.contains(":password")) << "the encrypted password stays out of the log";
}

// Eight threads each run a full session against one simulator at the same time. A session counts
// as established only if its keep-alive and logout also succeed. The keep-alive records must then
// show eight distinct session ids.
TEST(NacSession, ServesManySessionsAtOnce) {
    RunningSim sim;
    constexpr int kSessions = 8;
    std::vector<std::thread> threads;
    std::atomic<int> established{0};
    for (int i = 0; i < kSessions; ++i) {
        // Each lambda captures sim and established by reference; both outlive the threads because
        // of the joins that follow.
        threads.emplace_back([&] {
            Client client(sim);
            if (!client.establish("bob", "b0b")) return;
            if (ccc_nac_send_keepalive(client.get()) != 0 || ccc_nac_logout(client.get()) != 0) return;
            ++established;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(established, kSessions);
    EXPECT_EQ(sim->protocol().sessionCount(), 0u);
    std::set<std::string> ids;
    for (const auto &r : sim.records())
        if (r.type == "NACKeepAlive") ids.insert(r.sessionId);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kSessions)) << "each session has its own id";
}

TEST(NacSession, WrongCredentialsKeepTheTokenUntilAUserIsIn) {
    RunningSim sim;
    Client client(sim);
    ASSERT_TRUE(client.toAuth()) << ccc_error_msg(client.get());

    // The first failure reports the error text taken from the simulator's reply.
    EXPECT_EQ(client.authenticate("alice", "wrong"), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_WRONG_CREDENTIALS);
    EXPECT_STREQ(ccc_error_msg(client.get()), "Wrong user name or password") << "the PDP's text wins";

    // A mistyped password is retried on the same token, as the agent does.
    EXPECT_EQ(client.authenticate("mallory", "correct horse"), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_WRONG_CREDENTIALS);
    // The same token still succeeds after two failed attempts, because only a successful login
    // uses it up.
    EXPECT_EQ(client.authenticate("alice", "correct horse"), 0) << ccc_error_msg(client.get());

    // The token let a user in: it is refused from then on.
    EXPECT_EQ(client.authenticate("alice", "correct horse"), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_AUTH_REJECTED);
    // Reauth fetches a fresh token with a new methods query, which lets the same credentials in
    // again.
    ASSERT_EQ(ccc_nac_start_reauth(client.get()), 0);
    EXPECT_EQ(client.authenticate("alice", "correct horse"), 0) << ccc_error_msg(client.get());
    // After that successful authentication, the pending session-config step completes.
    EXPECT_EQ(ccc_nac_iter(client.get()), CCC_I_DONE);
}

TEST(NacSession, PlaintextFitsA2048BitKeyUpTo245Bytes) {
    // The token is 32 characters, so a password of 213 makes 245 bytes.
    auto options = simtest::baseOptions();
    // This user's password sits exactly at the size limit, so a failure of the first client could
    // only come from size.
    options.users["long"] = std::string(213, 'p');
    RunningSim sim(options);

    Client fits(sim);
    ASSERT_TRUE(fits.toAuth());
    EXPECT_EQ(fits.authenticate("long", std::string(213, 'p')), 0) << ccc_error_msg(fits.get());

    Client tooLong(sim);
    ASSERT_TRUE(tooLong.toAuth());
    // The count is taken after toAuth, so only the over-long auth request could add to it.
    const size_t before = sim.records().size();
    // 32 token characters plus 214 password characters make 246 bytes. The library refuses this
    // before sending and reports CCC_E_GENERAL.
    EXPECT_EQ(tooLong.authenticate("long", std::string(214, 'p')), -1);
    EXPECT_EQ(ccc_error(tooLong.get()), CCC_E_GENERAL);
    EXPECT_EQ(sim.records().size(), before) << "nothing is sent";
}

TEST(NacSession, EmptyKeyOrEmptyPlaintextFailsWithoutSending) {
    RunningSim sim;
    Client client(sim);
    ASSERT_TRUE(client.toAuth());
    const size_t before = sim.records().size();

    // Clearing the token and passing an empty password leaves nothing to encrypt.
    client->nac.login_token[0] = '\0';
    EXPECT_EQ(client.authenticate("alice", ""), -1) << "empty plaintext";
    EXPECT_EQ(ccc_error(client.get()), CCC_E_GENERAL);

    // With a key length of zero, encryption is refused even when the password is real.
    client->nac.public_key_len = 0;
    EXPECT_EQ(client.authenticate("alice", "correct horse"), -1) << "no key";
    EXPECT_EQ(ccc_error(client.get()), CCC_E_GENERAL);

    // The credential block is NUL-separated user and password; any method number other than 0
    // fails with its own error code.
    EXPECT_EQ(ccc_nac_auth_step(client.get(), 1, "a\0b\0", nullptr), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_AUTH_METHOD_UNSUPPORTED) << "only method 0 exists";
    // None of the three failures reached the simulator.
    EXPECT_EQ(sim.records().size(), before);
}

TEST(NacSession, LongSessionIdsUpTo127Characters) {
    auto options = simtest::baseOptions();
    // The simulator issues session ids of the configured length. 127 characters are kept whole;
    // 128 is reported as a too-large response.
    options.sessionIdLength = 127;
    RunningSim sim127(options);
    Client ok(sim127);
    ASSERT_TRUE(ok.establish("bob", "b0b")) << ccc_error_msg(ok.get());
    EXPECT_EQ(std::string(ok->session_id).size(), 127u);
    EXPECT_EQ(ccc_nac_send_keepalive(ok.get()), 0) << "the PDP knows the whole id";

    options.sessionIdLength = 128;
    RunningSim sim128(options);
    Client tooLong(sim128);
    // The hello that brings a 128-character id fails with -1.
    EXPECT_EQ(ccc_nac_iter(tooLong.get()), -1);
    EXPECT_EQ(ccc_error(tooLong.get()), CCC_E_RESP_TOO_LARGE);
    EXPECT_EQ(tooLong->state, CCC_NAC_HELLO) << "a failed hello is repeated by the next call";
}

TEST(NacSession, ThirtyPortalsAreStoredAndThirtyOneKeepThePreviousList) {
    auto options = simtest::baseOptions();
    for (int i = 1; i <= 30; ++i)
        options.portals.push_back("p" + std::to_string(i));
    // Both simulators start from the same options and differ only by the thirty-first portal.
    RunningSim thirty(options);
    options.portals.push_back("p31");
    RunningSim thirtyOne(options);

    Client client(thirty);
    ASSERT_EQ(ccc_nac_iter(client.get()), CCC_I_CONTINUE);
    ASSERT_EQ(client->nac.portal_count, 30);
    EXPECT_STREQ(client->nac.portals[29], "p30");

    // The same session greets the other server (same certificate) from the start.
    client->port = thirtyOne->port();
    client->state = CCC_NAC_START;
    ASSERT_EQ(ccc_nac_iter(client.get()), CCC_I_CONTINUE) << "too many portals does not fail the hello";
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NONE);
    // The list learned from the first server stays whole: with 31 entries, nothing from the new
    // list is stored.
    EXPECT_EQ(client->nac.portal_count, 30);
    EXPECT_STREQ(client->nac.portals[0], "p1");

    Client empty(thirty);
    // Set after the client is created but before its first iteration, so the rule applies to this
    // client's hello.
    thirty.setFaults({"NACHello=omit:ResponseData/portal_list"});
    ASSERT_EQ(ccc_nac_iter(empty.get()), CCC_I_CONTINUE) << "a missing list does not fail the hello";
    // A hello without a portal list leaves the count at 0 and the first slot null.
    EXPECT_EQ(empty->nac.portal_count, 0);
    EXPECT_EQ(empty->nac.portals[0], nullptr);
}

TEST(NacSession, NineDigitIntegersAreReadAndTenAreMalformed) {
    RunningSim sim;
    Client nine(sim);
    // The fill rule replaces the value with a run of sevens of the given length. Nine digits are
    // read as 777777777.
    sim.setFaults({"NACHello=fill:ResponseData/ClusterWaitTime=9"});
    ASSERT_EQ(ccc_nac_iter(nine.get()), CCC_I_CONTINUE);
    EXPECT_EQ(nine->nac.cluster_wait_time, 777777777);

    Client ten(sim);
    // The field is preset to 42 so the test can show that a ten-digit value leaves it untouched.
    ten->nac.cluster_wait_time = 42;
    sim.setFaults({"NACHello=fill:ResponseData/ClusterWaitTime=10"});
    ASSERT_EQ(ccc_nac_iter(ten.get()), CCC_I_CONTINUE) << "a bad wait time is only logged";
    EXPECT_EQ(ten->nac.cluster_wait_time, 42);
    EXPECT_EQ(ccc_error(ten.get()), CCC_E_NONE);

    // Set before the client exists and aimed only at the config reply. Nine digits of seconds,
    // times 1000, exceed INT32_MAX (2147483647), so the stored milliseconds saturate.
    sim.setFaults({"NACSessionConfig=fill:ResponseData/ServerConfig/KeepAliveInterval=9"});
    Client big(sim);
    ASSERT_EQ(big.toAuth(), true);
    ASSERT_EQ(big.authenticate("alice", "correct horse"), 0);
    ASSERT_EQ(ccc_nac_iter(big.get()), CCC_I_DONE);
    EXPECT_EQ(big->nac.keepalive_interval, INT32_MAX) << "seconds beyond 32 bits in milliseconds saturate";
}

TEST(NacSession, PublicKeyOf1025HexCharactersIsTakenAnd1026Refused) {
    RunningSim sim;
    const std::string key = "ResponseData/UserAuthMethods/1/params/publicKey";
    // A key of 1025 characters is accepted and stored as 512 bytes. The run of sevens gives byte
    // values of 0x77.
    sim.setFaults({"NacGetSupportedAuthenticationMethods=fill:" + key + "=1025"});
    Client accepted(sim);
    ASSERT_EQ(ccc_nac_iter(accepted.get()), CCC_I_CONTINUE);
    ASSERT_EQ(ccc_nac_iter(accepted.get()), CCC_I_CONTINUE) << ccc_error_msg(accepted.get());
    EXPECT_EQ(accepted->nac.public_key_len, 512);
    EXPECT_EQ(accepted->nac.public_key[0], 0x77);
    ASSERT_EQ(ccc_nac_iter(accepted.get()), CCC_I_AUTH);
    // Those bytes do not form a key, so encryption fails locally with CCC_E_GENERAL.
    EXPECT_EQ(accepted.authenticate("alice", "correct horse"), -1) << "not a key";
    EXPECT_EQ(ccc_error(accepted.get()), CCC_E_GENERAL);

    sim.setFaults({"NacGetSupportedAuthenticationMethods=fill:" + key + "=1026"});
    Client refused(sim);
    ASSERT_EQ(ccc_nac_iter(refused.get()), CCC_I_CONTINUE);
    // 1026 characters overflow the key buffer. The iteration fails with CCC_E_RESP_BUFFER and the
    // state stays at the methods step, so the next call repeats the query.
    EXPECT_EQ(ccc_nac_iter(refused.get()), -1);
    EXPECT_EQ(ccc_error(refused.get()), CCC_E_RESP_BUFFER);
    EXPECT_EQ(refused->state, CCC_NAC_AUTH_METHODS);

    // An empty key is accepted as length 0, and the session still advances.
    sim.setFaults({"NacGetSupportedAuthenticationMethods=set:" + key + "="});
    Client empty(sim);
    ASSERT_EQ(ccc_nac_iter(empty.get()), CCC_I_CONTINUE);
    ASSERT_EQ(ccc_nac_iter(empty.get()), CCC_I_CONTINUE);
    EXPECT_EQ(empty->nac.public_key_len, 0);
}

TEST(NacSession, MethodEntriesAreMatchedExactlyAndTheFirstUserPassDecides) {
    const std::string entry = "NacGetSupportedAuthenticationMethods=set:ResponseData/UserAuthMethods/";
    // Each case lists rules for the methods reply, the expected return and error, and a label.
    // Type strings up to 31 characters are read, while 32 are too large. Matching is
    // case-sensitive. The first userNpass entry decides even when it is unsupported. A
    // 256-character token is too large.
    struct Case {
        std::vector<std::string> faults;
        int rc;
        int error;
        const char *what;
    } cases[] = {
        {{entry + "1/type=" + std::string(31, 't')},
         -1,
         CCC_E_GENERAL,
         "31 characters fit, but no userNpass entry"},
        {{entry + "1/type=" + std::string(32, 't')}, -1, CCC_E_RESP_TOO_LARGE, "32 characters are too long"},
        {{entry + "1/type=UserNpass"}, -1, CCC_E_GENERAL, "the type is compared case-sensitively"},
        {{entry + "1/supported=0", entry + "2/type=userNpass", entry + "2/supported=1"},
         -1,
         CCC_E_NAC_AUTH_METHOD_UNSUPPORTED,
         "the first userNpass entry decides"},
        {{entry + "1/type=other", entry + "2/type=userNpass", entry + "2/supported=1",
          entry + "2/params/publicKey=00", entry + "2/params/agentAllowSavePassword=1",
          entry + "2/params/LoginToken=t"},
         CCC_I_CONTINUE,
         0,
         "a later userNpass entry is found"},
        {{"NacGetSupportedAuthenticationMethods=omit:ResponseData/UserAuthMethods/1"},
         -1,
         CCC_E_GENERAL,
         "no entries"},
        {{"NacGetSupportedAuthenticationMethods=fill:ResponseData/UserAuthMethods/1/params/LoginToken=256"},
         -1,
         CCC_E_RESP_TOO_LARGE,
         "a token of 256 characters"},
    };
    RunningSim sim;
    for (const auto &c : cases) {
        Client client(sim);
        // Rules are cleared before the hello, so only this client's methods query sees the case's
        // rules.
        sim.setFaults({});
        ASSERT_EQ(ccc_nac_iter(client.get()), CCC_I_CONTINUE);
        std::vector<std::string> faults;
        sim.setFaults(c.faults);
        EXPECT_EQ(ccc_nac_iter(client.get()), c.rc) << c.what;
        EXPECT_EQ(ccc_error(client.get()), c.error) << c.what;
    }
}

TEST(NacSession, LogoutNeedsAHelloAndKeepsTheSessionId) {
    RunningSim sim;
    Client fresh(sim);
    // Logout on a session that never sent a hello fails locally with CCC_E_GENERAL.
    EXPECT_EQ(ccc_nac_logout(fresh.get()), -1);
    EXPECT_EQ(ccc_error(fresh.get()), CCC_E_GENERAL);
    EXPECT_TRUE(sim.records().empty()) << "nothing is sent before a hello";

    Client client(sim);
    ASSERT_TRUE(client.establish("alice", "correct horse"));
    const std::string sid = client->session_id;
    // The logout reply names a different session id; the session keeps its own.
    sim.setFaults({"NacLogOut=set:ResponseHeader/session_id=another"});
    EXPECT_EQ(ccc_nac_logout(client.get()), 0);
    EXPECT_EQ(sid, client->session_id) << "the logout reply's header is not read";
}

TEST(NacSession, ASessionTheServerForgotStartsOverWithANewHello) {
    RunningSim sim;
    Client client(sim);
    ASSERT_TRUE(client.establish("alice", "correct horse"));
    // Return code 2 on a keep-alive maps to CCC_E_NAC_SESSION_UNKNOWN and resets the state to
    // start. This is why establish can begin again with a hello.
    sim.setFaults({"NACKeepAlive=return:2"});
    EXPECT_EQ(ccc_nac_send_keepalive(client.get()), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_SESSION_UNKNOWN);
    EXPECT_EQ(client->state, CCC_NAC_START);

    sim.setFaults({});
    const std::string oldId = client->session_id;
    ASSERT_TRUE(client.establish("alice", "correct horse")) << ccc_error_msg(client.get());
    EXPECT_NE(oldId, client->session_id);
    auto records = sim.records();
    // The re-established session sent hello, methods, auth and config, so the hello is fourth from
    // the end.
    EXPECT_EQ(records[records.size() - 4].type, "NACHello");
    EXPECT_EQ(records[records.size() - 4].sessionId, "") << "the new hello carries an empty session id";
}

TEST(NacSession, AKeepAliveThatCannotConnectKeepsTheTransportsCode) {
    RunningSim sim;
    Client client(sim);
    ASSERT_TRUE(client.establish("alice", "correct horse"));
    // A resumed TLS session would not show the certificate again.
    SSL_SESSION_free(client->ssl_session);
    // Dropping the cached TLS session forces a full handshake on the next connection, so the
    // altered fingerprint is actually compared.
    client->ssl_session = nullptr;
    std::strcpy(client->fingerprint, "NOT THE SERVERS WORDS");
    EXPECT_EQ(ccc_nac_send_keepalive(client.get()), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_SSL_FINGERPRINT);
    // The state stays connected: a transport failure does not reset the session the way an
    // unknown-session reply does.
    EXPECT_EQ(client->state, CCC_NAC_CONNECTED);
}

TEST(NacSession, AFailedHelloLeavesTheSessionUsableForOtherRequests) {
    RunningSim sim;
    Client client(sim);
    ASSERT_TRUE(client.establish("alice", "correct horse"));
    // Resetting the state makes the next iteration a hello, and the close rule makes the simulator
    // drop that connection.
    client->state = CCC_NAC_START;
    sim.setFaults({"NACHello=close"});
    EXPECT_EQ(ccc_nac_iter(client.get()), -1);
    // The state has already moved to hello despite the failure, and no connection is held.
    EXPECT_EQ(client->state, CCC_NAC_HELLO);
    EXPECT_EQ(client->hold_connection, 0);

    // A keep-alive now opens its own connection instead of writing to none.
    sim.setFaults({});
    EXPECT_EQ(ccc_nac_send_keepalive(client.get()), -1);
    EXPECT_EQ(ccc_error(client.get()), CCC_E_NAC_SESSION_UNKNOWN) << "the hello emptied the session id";
    // The simulator did receive the keep-alive, so the failure comes from its reply and not from
    // the connection.
    EXPECT_EQ(sim.records().back().type, "NACKeepAlive");
}

} // namespace

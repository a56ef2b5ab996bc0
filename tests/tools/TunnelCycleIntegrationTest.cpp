// Whole tunnel-client cycles against the simulator's gateway side: hello,
// location, authentication check, settings and key management, with what the
// gateway received and every value the session read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "Tinyproxy.h"
#include "support/TunnelHarness.h"

using simtest::GatewaySetup;
using simtest::RunningSim;
using simtest::TunnelClient;

namespace {

// The pair the simulator's gateway accepts by default.
const char kUser[] = "alice";
const char kPassword[] = "correct horse";

const char kPolicy[] = "(policy\n"
                       "  :web ( :src ( :compound ( : (\"All Users\" :at (Any))))\n"
                       "    :dst ( : (h1 :type (host) :ipaddr (10.1.2.3)))\n"
                       "    :svc ( : (https :type (TCP) :port (443) :src_port ()))\n"
                       "    :act (Accept) :trk (Log))\n"
                       "  :eng ( :src ( : (n :type (network) :ipaddr (10.9.0.0) :netmask (255.255.0.0)))\n"
                       "    :dst ( :compound ( : (Engineering :at (Any))))\n"
                       "    :svc ( : (ssh :type (TCP) :port (22) :src_port ()))\n"
                       "    :act (Block) :trk (Alert))\n"
                       ")\n";

// The hello has request id 0 and no session id; the %s is the client version given to
// TunnelClient.
const char kHello[] =
    "(CCCclientRequest\n    :RequestHeader (\n        :id (0)\n        :type (ClientHello)\n"
    "    )\n    :RequestData (\n        :client_info (\n            :client_type (SYMBIAN)\n"
    "            :client_version (%s)\n        )\n    )\n)\n";
// Fixed text compared verbatim, including its odd tab-and-space indentation, with no session id
// and the source address 127.0.0.1.
const char kLocation[] =
    "(CCCclientRequest\n\t :RequestHeader (\n\t\t :id (6)\n\t\t :session_id ()\n"
    "\t\t :type (LocationAwareness)\n\t\t :protocol_version (100)\n\t )\n\t :RequestData (\n"
    "\t\t:source_ip (127.0.0.1)\n\t )\n)\n";
// The four %s are the session id and the range, user-group and desktop policy versions held. On a
// first cycle the three versions are empty, because format leaves them empty; later cycles send
// the ids held from before.
const char kSettings[] =
    "(CCCclientRequest\n    :RequestHeader (\n        :id (3)\n        :session_id (%s)\n"
    "        :type (ClientSettings)\n        :protocol_version (100)\n    )\n"
    "    :RequestData (ClientSettings\n        :requested_policies_and_current_versions (\n"
    "            :range (%s)\n            :user_groups (%s)\n            :desktop (%s)\n"
    "        )\n    )\n)\n";
// The SPI and office-mode address are printed as 8-digit hex. The first cycle sends rekey false
// and address 0; later ones send true and the address held.
const char kKeys[] =
    "(CCCclientRequest\n    :RequestHeader (\n        :id (4)\n        :session_id (%s)\n"
    "        :type (KeyManagement)\n        :protocol_version (100)\n    )\n    :RequestData (\n"
    "    \t:SPI (0x%08x)\n\t\t:rekey (%s)\n\t\t:req_om_addr (0x%08x)\n    )\n)\n";

// Up to four strings fill the template's %s in order; unused ones default to empty.
std::string format(const char *templ, const std::string &a, const std::string &b = {},
                   const std::string &c = {}, const std::string &d = {}) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, templ, a.c_str(), b.c_str(), c.c_str(), d.c_str());
    return buf;
}

// Builds the key-management body, which needs numbers, so format cannot be used.
std::string keysBody(const std::string &sid, uint32_t spi, bool rekey, uint32_t omAddr) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, kKeys, sid.c_str(), spi, rekey ? "true" : "false", omAddr);
    return buf;
}

// Packs four octets, first one highest: ip(10, 77, 0, 1) is 0x0A4D0001.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// The bytes of a hex text, last byte first, as the session stores keys.
std::string reversedBytes(const std::string &hex) {
    // Each pair of hex digits becomes one byte inserted in front, so "0a0b0c" gives the bytes 0c
    // 0b 0a. The loop stops before a single trailing digit, which is dropped.
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.insert(bytes.begin(), static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::string> groupsOf(const char *block) {
    // The block is a run of NUL-terminated names ended by an empty one; a null block yields no
    // names.
    std::vector<std::string> out;
    for (const char *g = block; g && *g; g += strlen(g) + 1)
        out.emplace_back(g);
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> subnetsOf(ccc_session *s) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // The cursor returned by each call is passed to the next, and a zero return ends the walk.
    uint32_t address = 0, mask = 0;
    for (int next = ccc_subnet_first(s, &address, &mask); next;
         next = ccc_subnet_next(s, next, &address, &mask))
        out.emplace_back(address, mask);
    return out;
}

// A gateway with every policy and non-default office-mode settings.
const sentrel::pdpsim::SimOptions &configureFully(GatewaySetup &g) {
    g.ranges("10.0.0.0 10.0.0.255\n# the gateway itself is left out\n127.0.0.0 127.0.0.3\n");
    // alice gets her own groups and those of "*", in that order; bob's line does not apply to her.
    g.groups("alice: Engineering, Staff\n*: Everyone\nbob: Sales\n");
    g.desktop(kPolicy);
    auto &gw = g.options.gateway;
    gw.officeNetwork = "10.77.0.0/16";
    // Only two servers, so the third DNS value the session returns is 0.
    gw.dns = {"10.77.0.53", "10.77.0.54"};
    gw.domain = "corp.example";
    // Two hours, which bounds the expiration checked after the cycle and lets the next cycle skip
    // the user.
    gw.keyLifetime = 7200;
    gw.nattPort = 4500;
    gw.encalg = "AES-128";
    gw.authalg = "SHA256";
    // 16- and 32-byte keys, the lengths the key comparisons below read.
    gw.encKeyBytes = 16;
    gw.authKeyBytes = 32;
    return g.options;
}

TEST(TunnelCycle, RunsAWholeCycleAndReadsEveryValueBack) {
    GatewaySetup g;
    RunningSim sim(configureFully(g));
    TunnelClient client(sim, "1.0");
    simtest::LogCapture log;
    ccc_session *s = client.get();

    // Hello: state 1, and the certificate path is read from the reply.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, 1);
    EXPECT_STREQ(s->cert_url, "/clients/cert/");
    // The default gateway offers no upgrade, so the mode is 0.
    EXPECT_EQ(ccc_upgrade(s, nullptr, nullptr), 0);
    // Location: state 2, outside the protected network.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, 2);
    EXPECT_EQ(s->location_inside, 0);
    // Authentication has to be done before settings can be fetched, so state 3 is reached by
    // asking the user.
    ASSERT_EQ(ccc_iter(s), CCC_I_AUTH) << "no keys yet: the user is asked first";
    EXPECT_EQ(s->state, 3);
    ASSERT_EQ(client.auth(0, kUser, kPassword), 0) << ccc_error_msg(s);
    const std::string sid = s->session_id;
    EXPECT_EQ(sid.size(), 32u);

    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, 4);
    // Shifting all ones makes the masks: host << 8 is 0xFFFFFF00, a /24, and host << 1 is
    // 0xFFFFFFFE, a /31.
    const uint32_t host = 0xFFFFFFFFu;
    EXPECT_EQ(subnetsOf(s),
              (std::vector<std::pair<uint32_t, uint32_t>>{
                  {ip(10, 0, 0, 0), host << 8}, {ip(127, 0, 0, 0), host}, {ip(127, 0, 0, 2), host << 1}}));
    EXPECT_EQ(groupsOf(s->user_groups), (std::vector<std::string>{"Engineering", "Staff", "Everyone"}));
    ASSERT_NE(s->fw_rules, nullptr);
    EXPECT_STREQ(s->fw_rules->name, ":web");
    ASSERT_NE(s->fw_rules->next, nullptr);
    EXPECT_EQ(s->fw_rules->next->action, FW_ACTION_BLOCK);
    // Each of the three policies comes with a 16-character version id, which the next cycle sends
    // back.
    EXPECT_EQ(std::string(s->range_policy_id).size(), 16u);
    EXPECT_EQ(std::string(s->user_groups_policy_id).size(), 16u);
    EXPECT_EQ(std::string(s->desktop_policy_id).size(), 16u);
    // Both flags are set by the first fetch, since nothing was held before.
    EXPECT_EQ(s->policy_changed, 1);
    EXPECT_EQ(s->net_changed, 1);

    // Taken before key management, so the expiration can be bounded on both sides.
    const long long before = time(nullptr);
    // Key management ends the cycle and returns the session to state 0.
    ASSERT_EQ(ccc_iter(s), CCC_I_DONE) << ccc_error_msg(s);
    EXPECT_EQ(s->state, 0);
    EXPECT_EQ(ccc_error(s), CCC_E_NONE);

    // dns2 starts at 1 so the test shows it is written as 0, not just left alone.
    uint32_t omAddr = 0, mask = 0, dns0 = 0, dns1 = 0, dns2 = 1;
    char *domain = nullptr;
    EXPECT_EQ(ccc_net_params(s, &omAddr, &mask, &domain, &dns0, &dns1, &dns2), 1);
    EXPECT_EQ(omAddr, ip(10, 77, 0, 1));
    EXPECT_EQ(mask, ip(255, 255, 0, 0));
    EXPECT_STREQ(domain, "corp.example");
    EXPECT_EQ(dns0, ip(10, 77, 0, 53));
    EXPECT_EQ(dns1, ip(10, 77, 0, 54));
    EXPECT_EQ(dns2, 0u);

    sentrel::pdpsim::IssuedKeys issued;
    // The keys the gateway issued for this session, for comparison with what the session read.
    ASSERT_TRUE(sim->gateway().issuedKeys(sid, &issued));
    int32_t nattport = 0, authLen = 0, encLen = 0;
    char *authalg = nullptr, *encalg = nullptr;
    uint32_t encSpi = 0, decSpi = 0;
    unsigned char *encAuth = nullptr, *encEnc = nullptr, *decAuth = nullptr, *decEnc = nullptr;
    EXPECT_EQ(ccc_sa_params(s, &nattport, &authalg, &authLen, &encalg, &encLen, &encSpi, &encAuth, &encEnc,
                            &decSpi, &decAuth, &decEnc),
              0);
    EXPECT_EQ(nattport, 4500);
    EXPECT_STREQ(authalg, "SHA256");
    EXPECT_STREQ(encalg, "AES-128");
    EXPECT_EQ(encLen, 16);
    EXPECT_EQ(authLen, 32);
    EXPECT_EQ(encSpi, issued.encsaSpi);
    EXPECT_EQ(decSpi, issued.decsaSpi);
    // The session stores each key last byte first, so the gateway's hex is reversed before the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(encEnc), 16), reversedBytes(issued.encsaEncKey));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(encAuth), 32), reversedBytes(issued.encsaAuthKey));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(decEnc), 16), reversedBytes(issued.decsaEncKey));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(decAuth), 32), reversedBytes(issued.decsaAuthKey));
    // now+7200 and before+7200 bracket the expiration because the lifetime is 7200 seconds.
    EXPECT_GE(static_cast<long long>(ccc_expiration(s)), before + 7200);
    EXPECT_LE(static_cast<long long>(ccc_expiration(s)), time(nullptr) + 7200);

    auto records = sim.records();
    // Hello, location, UserPass, settings and key management: one record for each exchange.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].body, format(kHello, "1.0"));
    EXPECT_EQ(records[1].body, kLocation);
    EXPECT_EQ(records[2].type, "UserPass");
    EXPECT_EQ(records[3].body, format(kSettings, sid));
    // A first cycle sends rekey false and address 0.
    EXPECT_EQ(records[4].body, keysBody(sid, issued.clientSpi, false, 0));
    EXPECT_EQ(issued.decsaSpi, issued.clientSpi) << "the client receives on the SPI it chose";
    for (const auto &r : records)
        EXPECT_EQ(r.faults.size(), 0u);

    // None of the four keys appears in the log.
    for (const std::string &key :
         {issued.encsaEncKey, issued.encsaAuthKey, issued.decsaEncKey, issued.decsaAuthKey})
        EXPECT_FALSE(log.contains(key)) << "keys never reach the log";
    EXPECT_TRUE(log.contains("ClientHello")) << "ordinary replies are logged";
    // The key-management reply is left out of the log entirely, so no field name from it appears.
    EXPECT_FALSE(log.contains("client_encsa")) << "the key-management reply is not";
}

TEST(TunnelCycle, LaterCyclesRekeyAndFetchOnlyChangedPolicies) {
    GatewaySetup g;
    RunningSim sim(configureFully(g));
    TunnelClient client(sim);
    ccc_session *s = client.get();
    ASSERT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(s);
    const std::string sid = s->session_id;
    const std::string rangeId = s->range_policy_id, groupsId = s->user_groups_policy_id,
                      desktopId = s->desktop_policy_id;
    sentrel::pdpsim::IssuedKeys first;
    ASSERT_TRUE(sim->gateway().issuedKeys(sid, &first));
    // Held so the next cycle can be shown to keep the same parsed rules when the policy is
    // unchanged.
    fw_rule *rules = s->fw_rules;

    // Keys good for two hours: no authentication this time.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
    EXPECT_EQ(s->net_changed, 0);
    EXPECT_EQ(s->policy_changed, 0);
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
    // The keys are still valid for two hours, so this step goes on without asking the user.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << "the authentication check passes";
    ASSERT_TRUE(client.finishCycle()) << ccc_error_msg(s);
    EXPECT_EQ(s->net_changed, 0) << "same office-mode values, same ranges";
    EXPECT_EQ(s->policy_changed, 0);
    // The desktop version did not change, so the rules are neither fetched nor parsed again.
    EXPECT_EQ(s->fw_rules, rules) << "the rules held stay";
    EXPECT_EQ(subnetsOf(s).size(), 3u);

    sentrel::pdpsim::IssuedKeys second;
    ASSERT_TRUE(sim->gateway().issuedKeys(sid, &second));
    // The second key request is a rekey that keeps the office address but gets new keys and a new
    // SPI.
    EXPECT_TRUE(second.rekey);
    EXPECT_EQ(second.omAddr, first.omAddr);
    EXPECT_NE(second.encsaEncKey, first.encsaEncKey);
    EXPECT_NE(s->encsa_spi, first.encsaSpi);
    auto records = sim.records();
    // The settings request now sends the three version ids held, so only changed policies come
    // back.
    EXPECT_EQ(records[records.size() - 2].body, format(kSettings, sid, rangeId, groupsId, desktopId));
    EXPECT_EQ(records.back().body, keysBody(sid, second.clientSpi, true, ip(10, 77, 0, 1)));

    // alice now has only Staff, and there is no "*" line to add Everyone.
    g.groups("alice: Staff\n");
    // The assertion also passes when toAuth reports false, so long as the session stands at state
    // 3.
    ASSERT_TRUE(client.toAuth() || s->state == 3) << ccc_error_msg(s);
    ASSERT_TRUE(client.finishCycle()) << ccc_error_msg(s);
    // Only the user-group policy changed; the office values and ranges did not.
    EXPECT_EQ(s->policy_changed, 1);
    EXPECT_EQ(s->net_changed, 0);
    EXPECT_EQ(groupsOf(s->user_groups), std::vector<std::string>{"Staff"});

    g.ranges("172.16.0.0 172.16.255.255\n");
    // Hello, location and the authentication check; the new range is fetched by the settings step
    // in finishCycle.
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
    ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
    ASSERT_TRUE(client.finishCycle()) << ccc_error_msg(s);
    EXPECT_EQ(s->net_changed, 1);
    EXPECT_EQ(s->policy_changed, 0);
    EXPECT_EQ(subnetsOf(s), (std::vector<std::pair<uint32_t, uint32_t>>{{ip(172, 16, 0, 0), 0xFFFF0000u}}));
}

TEST(TunnelCycle, AsksForTheUserWhenTheKeysExpireWithinFifteenMinutes) {
    // 900 seconds is the fifteen-minute limit: with 899 the third step of the next cycle asks for
    // the user, while with 901 it goes on.
    for (int lifetime : {899, 901}) {
        GatewaySetup g;
        g.options.gateway.keyLifetime = lifetime;
        RunningSim sim(g.options);
        TunnelClient client(sim);
        ASSERT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(client.get());
        // Hello and location; the next step is the authentication check.
        ASSERT_EQ(ccc_iter(client.get()), CCC_I_CONTINUE);
        ASSERT_EQ(ccc_iter(client.get()), CCC_I_CONTINUE);
        EXPECT_EQ(ccc_iter(client.get()), lifetime < 900 ? CCC_I_AUTH : CCC_I_CONTINUE) << lifetime;
    }
}

TEST(TunnelCycle, DecidesUpgradesByVersion) {
    // The version gives the upgrade mode: ask_user is 1, force_upgrade 2, and no_upgrade or no
    // newer offer 0. An unreadable client version counts as older; an unreadable offered version
    // means no upgrade. An unknown mode is ignored when the offer is not newer, and fails the
    // hello when it is.
    const struct {
        const char *mode, *offered, *client;
        int rc, upgradeMode;
        const char *logged;
    } cases[] = {
        {"ask_user", "81.0", "80.1", CCC_I_UPGRADE, 1, nullptr},
        {"ask_user", "81.0", "81.0", CCC_I_CONTINUE, 0, nullptr},
        {"ask_user", "81.0", "81.1", CCC_I_CONTINUE, 0, nullptr},
        {"force_upgrade", "81.0", "80.1", CCC_I_UPGRADE, 2, nullptr},
        {"no_upgrade", "81.0", "80.1", CCC_I_CONTINUE, 0, nullptr},
        {"ask_user", "81.0", "R80", CCC_I_UPGRADE, 1, "bad client version 'R80'"},
        {"ask_user", "81.x", "80.1", CCC_I_CONTINUE, 0, "bad expected version '81.x'"},
        {"sometimes", "79.0", "80.1", CCC_I_CONTINUE, 0, nullptr},
        {"sometimes", "81.0", "80.1", -1, 0, "bad upgrade status sometimes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.offered + " for " + c.client);
        GatewaySetup g;
        g.options.gateway.upgradeMode = c.mode;
        g.options.gateway.offeredVersion = c.offered;
        g.options.gateway.clientUpgradeUrl = "https://gw.example/client.pkg";
        RunningSim sim(g.options);
        TunnelClient client(sim, c.client);
        simtest::LogCapture log;
        ccc_session *s = client.get();
        EXPECT_EQ(ccc_iter(s), c.rc);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // A failed hello leaves the session at state 0 with its own error and text.
        if (c.rc < 0) {
            EXPECT_EQ(ccc_error(s), CCC_E_UPGRADE_STATUS);
            EXPECT_STREQ(ccc_error_msg(s), "Failed to parse upgrade mode");
            EXPECT_EQ(s->state, 0);
            EXPECT_TRUE(log.contains("hello failed"));
            continue;
        }
        char *version = nullptr, *url = nullptr;
        // ccc_upgrade returns the mode and gives the version and address only when there is an
        // upgrade.
        EXPECT_EQ(ccc_upgrade(s, &version, &url), c.upgradeMode);
        EXPECT_EQ(s->state, 1);
        if (c.upgradeMode != 0) {
            EXPECT_STREQ(version, c.offered);
            EXPECT_STREQ(url, "https://gw.example/client.pkg");
        } else {
            EXPECT_STREQ(s->upgrade_version, "");
            EXPECT_STREQ(s->upgrade_url, "");
        }
    }
}

TEST(TunnelCycle, RefusesToRunInsideTheProtectedNetwork) {
    const struct {
        const char *location;
        int error;
    } cases[] = {{"IN", CCC_E_LOCATION_INSIDE}, {"in", CCC_E_LOCATION_PARSE}, {"", CCC_E_LOCATION_PARSE}};
    for (const auto &c : cases) {
        GatewaySetup g;
        g.options.gateway.location = c.location;
        RunningSim sim(g.options);
        TunnelClient client(sim);
        ccc_session *s = client.get();
        ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE);
        EXPECT_EQ(ccc_iter(s), -1) << c.location;
        EXPECT_EQ(ccc_error(s), c.error) << c.location;
        // After the hello the session is at state 1, and a failed location step stays there.
        EXPECT_EQ(s->state, 1) << "a failed step is repeated by the next call";
    }
    GatewaySetup g;
    g.options.gateway.location = "IN";
    RunningSim sim(g.options);
    TunnelClient client(sim);
    ASSERT_EQ(ccc_iter(client.get()), CCC_I_CONTINUE);
    ccc_iter(client.get());
    // The inside case has its own text, shown to the user.
    EXPECT_STREQ(ccc_error_msg(client.get()), "Disconnected: The site's resources are already available");
}

// A session at the key-management step of its second cycle, so that a failing
// exchange has values from before to keep.
struct AtKeyManagement {
    GatewaySetup g;
    // Declared after g, so configureFully reads a GatewaySetup that already exists; swapping these
    // members would break that.
    RunningSim sim{configureFully(g)};
    TunnelClient client{sim};
    ccc_session *s = client.get();

    // A full cycle, then four steps (hello, location, authentication check, settings), leaving
    // state 4 so the next call runs key management.
    AtKeyManagement() {
        EXPECT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(s);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
        EXPECT_EQ(s->state, 4);
    }
};

TEST(TunnelCycle, TurnsEveryKeyManagementRefusalIntoItsText) {
    AtKeyManagement at;
    const struct {
        const char *code;
        const char *text;
    } cases[] = {
        {"0", "OK"},
        {"1000", "Internal error - CCCKMP_INTERNAL_1000"},
        {"1007", "Internal error - CCCKMP_INTERNAL_1007"},
        {"1010", "Internal error - CCCKMP_INTERNAL_1010"},
        {"1011", "Unexpected"},
        {"2000", "The session has expired"},
        {"2001", "The session is about to expire"},
        {"2002", "Failed to allocate an IP address"},
        {"2003", "The site is not configured to support this client"},
        {"2004", "Internal error - CCCKMP_CLIENT_SESSION_COOKIE_INVALID"},
        {"2005", "Internal error - CCCKMP_SESSION_ID_IS_MISSING"},
        {"2006", "Internal error - CCCKMP_NO_SUCH_SESSION"},
        {"2007", "Internal error - CCCKMP_MISSING_USER_NAME"},
        {"2008", "Your client is running an unsupported operating system"},
        {"2009", "CCCKMP: Internal error (CCCKMP_MISSING_AUTH_METHOD)"},
        {"2010", "Malformed message received (CCCKMP_MISSING_PEER_SPI)"},
        {"2011", "CCCKMP: Internal error (CCCKMP_FAILED_TO_READ_USER_SET)"},
        {"2012", "CCCKMP: Internal error (CCCKMP_FAILED_TO_RETRIEVE_EXP_TIME)"},
        {"2013", "The user is not a member of the office mode group"},
        {"-1", "Unexpected"},
        {"999", "Unexpected"},
    };
    simtest::LogCapture log;
    for (const auto &c : cases) {
        // Dropping om_addr makes the reply a refusal, and error_code picks the text it is given.
        at.sim.setFaults(
            {std::string("KeyManagement=omit:ResponseData/om_addr,set:ResponseData/error_code=") + c.code});
        EXPECT_EQ(ccc_iter(at.s), -1) << c.code;
        EXPECT_EQ(ccc_error(at.s), CCC_E_KMP_REFUSED) << c.code;
        EXPECT_STREQ(ccc_error_msg(at.s), c.text) << c.code;
        // A refused step stays at state 4, so the loop repeats key management.
        EXPECT_EQ(at.s->state, 4);
        EXPECT_TRUE(log.contains(std::string("kmp: (") + c.code + ") " + c.text)) << c.code;
    }
    // Without an error code the message is a generic one, not the gateway's.
    at.sim.setFaults({"KeyManagement=omit:ResponseData/om_addr"});
    EXPECT_EQ(ccc_iter(at.s), -1);
    EXPECT_EQ(ccc_error(at.s), CCC_E_KMP_REFUSED);
    EXPECT_STREQ(ccc_error_msg(at.s), "KMP server returned an error") << "no code: no text of the gateway";
    EXPECT_TRUE(log.contains("kmp failed"));
}

TEST(TunnelCycle, RefusesMalformedKeyRepliesAndKeepsTheKeysItHeld) {
    AtKeyManagement at;
    // Held values that no failing reply may overwrite.
    const std::string heldKey(reinterpret_cast<char *>(at.s->encsa_enc_key), 16);
    const uint32_t heldSpi = at.s->encsa_spi;
    const uint32_t heldExpiration = at.s->expiration;
    const std::string hex48(48, 'a');
    // 1026 characters of hex, more than a key field takes.
    std::string longKey;
    while (longKey.size() < 1026)
        longKey += "c0ffee";
    longKey.resize(1026);
    const struct {
        std::string fault;
        int error;
    } cases[] = {
        {"omit:ResponseData/nattport", CCC_E_RESP_MISSING},
        {"omit:ResponseData/lifetime", CCC_E_RESP_MISSING},
        {"omit:ResponseData/client_decsa/authkey", CCC_E_RESP_MISSING},
        {"set:ResponseData/om_dns0=10.0.0.1", CCC_E_RESP_UINT},
        {"set:ResponseData/client_encsa/spi=0x1ffffffff", CCC_E_RESP_UINT},
        {"fill:ResponseData/om_domain_name=256", CCC_E_RESP_TOO_LARGE},
        {"fill:ResponseData/encalg=32", CCC_E_RESP_TOO_LARGE},
        {"set:ResponseData/lifetime=1234567890", CCC_E_RESP_INT},
        {"set:ResponseData/client_decsa/enckey=" + hex48, CCC_E_KMP_ENC_KEY_LENGTH},
        {"set:ResponseData/client_decsa/authkey=abcd", CCC_E_KMP_AUTH_KEY_LENGTH},
        {"set:ResponseData/client_encsa/enckey=" + longKey, CCC_E_RESP_BUFFER},
    };
    simtest::LogCapture log;
    for (const auto &c : cases) {
        at.sim.setFaults({"KeyManagement=" + c.fault});
        EXPECT_EQ(ccc_iter(at.s), -1) << c.fault;
        EXPECT_EQ(ccc_error(at.s), c.error) << c.fault;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(at.s->encsa_enc_key), 16), heldKey) << c.fault;
        EXPECT_EQ(at.s->encsa_spi, heldSpi) << c.fault;
        EXPECT_EQ(at.s->expiration, heldExpiration) << c.fault;
        EXPECT_EQ(at.s->state, 4);
    }
    // The message left from the last row, the key that was too long.
    EXPECT_STREQ(ccc_error_msg(at.s), "Failed to parse response - malformed buffer");
    EXPECT_FALSE(log.contains("c0ffeec0ffee")) << "a key too long is refused without showing it";
    // 16 is the length of the other key and 24 that of the 48-digit decsa key; the auth line below
    // compares 32 with "abcd"'s 2.
    EXPECT_TRUE(log.contains("enc/dec key length mismatch (16 24)"));
    EXPECT_TRUE(log.contains("enc/dec auth key length mismatch (32 2)"));
}

TEST(TunnelCycle, ReadsKeysAndUdpEncapsulationAsTheGatewaySendsThem) {
    AtKeyManagement at;
    // One character short of a byte counts for nothing; keys are stored last byte first.
    at.sim.setFaults({"KeyManagement=set:ResponseData/udpencapsulation=TRUE,"
                      "set:ResponseData/client_encsa/enckey=000102030405060708090a0b0c0d0e0f,"
                      "set:ResponseData/client_decsa/enckey=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff,"
                      "set:ResponseData/client_encsa/authkey=1,set:ResponseData/client_decsa/authkey=2"});
    // The reply is accepted: a key of 16 bytes and one-digit authkeys do not make it fail.
    ASSERT_EQ(ccc_iter(at.s), CCC_I_DONE) << ccc_error_msg(at.s);
    // "TRUE" in capitals is not "true", so nattport stays 0.
    EXPECT_EQ(at.s->nattport, 0) << "only \"true\" means UDP encapsulation";
    EXPECT_EQ(at.s->enc_key_len, 16);
    // A single hex digit makes no byte, so both auth keys have length 0.
    EXPECT_EQ(at.s->auth_key_len, 0);
    // 000102…0f stored last byte first reads 15 down to 0.
    const unsigned char expected[] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    EXPECT_EQ(memcmp(at.s->encsa_enc_key, expected, 16), 0);
    // f0f1…ff reversed starts with ff and ends with f0.
    EXPECT_EQ(at.s->decsa_enc_key[0], 0xff);
    EXPECT_EQ(at.s->decsa_enc_key[15], 0xf0);
}

TEST(TunnelCycle, SettingsThatFailKeepThePolicyVersionsHeld) {
    GatewaySetup g;
    RunningSim sim(configureFully(g));
    TunnelClient client(sim);
    ccc_session *s = client.get();
    ASSERT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(s);
    const std::string rangeId = s->range_policy_id, desktopId = s->desktop_policy_id;
    fw_rule *rules = s->fw_rules;
    const auto subnets = subnetsOf(s);

    // Hello, location and the authentication check, reaching the settings step of the next cycle.
    auto toSettings = [&] {
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    };
    toSettings();
    // The range's end address does not parse, so the settings reply is refused.
    g.ranges("10.0.0.0 10.0.0.x\n");
    EXPECT_EQ(ccc_iter(s), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_RESP_ADDRESS);
    EXPECT_EQ(s->range_policy_id, rangeId) << "asked for again by the next attempt";
    EXPECT_EQ(subnetsOf(s), subnets);
    // The session stays at state 3, so the next call retries settings with the range version it
    // held.
    EXPECT_EQ(s->state, 3);

    g.ranges("10.0.0.0 10.0.0.255\n127.0.0.0 127.0.0.3\n");
    // A rule with empty fields that fails to parse; the held rules and desktop version stay.
    g.desktop("(policy :broken ( :src () :dst () :svc () :act (Accept) :trk (Log)))");
    EXPECT_EQ(ccc_iter(s), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_POLICY_RULES);
    EXPECT_STREQ(ccc_error_msg(s), "Failed to parse policy rules");
    EXPECT_EQ(s->fw_rules, rules) << "the rules in force stay until a policy parses";
    EXPECT_EQ(s->desktop_policy_id, desktopId);

    g.desktop(kPolicy);
    sim.setFaults({"ClientSettings=omit:ResponseData/updated_policies"});
    EXPECT_EQ(ccc_iter(s), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_RESP_MISSING);
    // A new user-group version without its settings is refused as missing.
    sim.setFaults({"ClientSettings=set:ResponseData/updated_policies/user_groups/id=new"});
    EXPECT_EQ(ccc_iter(s), -1) << "a policy without its settings";
    EXPECT_EQ(ccc_error(s), CCC_E_RESP_MISSING);
    sim.setFaults({});
    // With every policy back as it was held and no faults, settings succeed and nothing is
    // reported changed.
    EXPECT_EQ(ccc_iter(s), CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_EQ(s->policy_changed, 0);
}

TEST(TunnelCycle, AnEmptyRangePolicyLeavesNoSubnetsAndGoesOn) {
    GatewaySetup g;
    // The only range is the gateway's own address, which is left out, so no subnet is left.
    g.ranges("# nothing is tunnelled\n127.0.0.1 127.0.0.1\n");
    g.groups("*: Everyone\n");
    RunningSim sim(g.options);
    TunnelClient client(sim);
    ASSERT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(client.get());
    EXPECT_EQ(client->subnet_count, 0);
    EXPECT_EQ(client->subnets, nullptr);
    EXPECT_EQ(groupsOf(client->user_groups), std::vector<std::string>{"Everyone"});
    // Only the range and user-group policies are set here.
    EXPECT_EQ(client->fw_rules, nullptr) << "no desktop policy was handed out";
}

TEST(TunnelCycle, ReportsFailedExchangesWithTheirOwnCodes) {
    GatewaySetup g;
    RunningSim sim(g.options);
    const struct {
        const char *fault;
        int error;
        const char *summary;
    } cases[] = {
        {"ClientHello=garbage", CCC_E_REQUEST_PARSE, "hello failed"},
        {"ClientHello=omit:ResponseData/connectivity_info", CCC_E_RESP_MISSING, "hello failed"},
        {"ClientHello=fill:ResponseData/upgrade_configuration/client_upgrade_url=256", CCC_E_RESP_TOO_LARGE,
         "hello failed"},
        {"LocationAwareness=no-length", CCC_E_REQUEST_CONTENT_LENGTH, "location failed"},
        {"LocationAwareness=omit:ResponseData/location", CCC_E_RESP_MISSING, "location failed"},
    };
    for (const auto &c : cases) {
        sim.setFaults({c.fault});
        TunnelClient client(sim);
        simtest::LogCapture log;
        int rc = ccc_iter(client.get());
        // A prefix test: location faults need a successful hello first, so one more step is run.
        if (std::string(c.fault).rfind("Location", 0) == 0) {
            ASSERT_EQ(rc, CCC_I_CONTINUE);
            rc = ccc_iter(client.get());
        }
        EXPECT_EQ(rc, -1) << c.fault;
        EXPECT_EQ(ccc_error(client.get()), c.error) << c.fault;
        EXPECT_TRUE(log.contains(c.summary)) << c.fault;
    }
    sim.setFaults({});
    // Nothing listens on a free port, so the hello fails to connect. The session is not a
    // TunnelClient's, so it is destroyed by hand.
    ccc_session *closed = ccc_init("127.0.0.1", testsupport::freeLoopbackPort(), 2, "", "", "1.0");
    EXPECT_EQ(ccc_iter(closed), -1);
    EXPECT_EQ(ccc_error(closed), CCC_E_NETWORK_CONNECT) << "the transport's code, not the hello's own";
    ccc_destroy(closed);
}

TEST(TunnelCycle, RunsThroughTheSimulatorsConnectProxy) {
    GatewaySetup g;
    g.options.gateway.proxyPort = 0;
    RunningSim sim(g.options);
    // A proxy port of 0 in the options still starts the simulator's own connect proxy.
    ASSERT_NE(sim->proxy(), nullptr);
    TunnelClient client(sim);
    ccc_proxy(client.get(), "127.0.0.1", sim->proxy()->port());
    ASSERT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(client.get());
    const std::string port = std::to_string(sim->port());
    const auto requests = sim->proxy()->requests();
    // The client opens a new CONNECT tunnel for each of the five exchanges.
    ASSERT_EQ(requests.size(), 5u) << "one tunnel per exchange";
    EXPECT_EQ(requests[0], "CONNECT 127.0.0.1:" + port + " HTTP/1.0\nHost: 127.0.0.1:" + port + "\n\n");
}

// A proxy inside a tunnelled range is kept out of the subnets as the gateway
// is: a route to it through the tunnel would cut the way to the gateway.
TEST(TunnelCycle, KeepsTheProxyOutOfTheSubnetsAsTheGateway) {
    if (!testsupport::haveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    GatewaySetup g;
    g.ranges("127.0.0.0 127.0.0.7\n");
    RunningSim sim(g.options);
    testsupport::TempDir dir;
    testsupport::Tinyproxy::Options at;
    at.listen = "127.0.0.2";
    testsupport::Tinyproxy proxy(dir.path(), sim->port(), at);
    ASSERT_TRUE(proxy.ready()) << proxy.output();
    TunnelClient client(sim);
    ccc_proxy(client.get(), "127.0.0.2", proxy.port());
    ASSERT_TRUE(client.cycle(kUser, kPassword)) << ccc_error_msg(client.get());
    EXPECT_EQ(client->proxy_addr, 0x7f000002u);
    std::vector<std::pair<uint32_t, uint32_t>> subnets;
    for (int32_t i = 0; i < client->subnet_count; ++i)
        subnets.emplace_back(client->subnets[i].address, client->subnets[i].mask);
    EXPECT_EQ(subnets,
              (std::vector<std::pair<uint32_t, uint32_t>>{
                  {0x7f000000u, 0xffffffffu}, {0x7f000003u, 0xffffffffu}, {0x7f000004u, 0xfffffffcu}}));
    EXPECT_GE(proxy.connectRequests(), 5);
}

TEST(TunnelCycle, VerboseSettingsTraceEachPolicyAndDumpTheNewRules) {
    GatewaySetup g;
    g.groups("*: Everyone, Remote Staff\n");
    g.desktop(kPolicy);
    RunningSim sim(g.options);
    TunnelClient client(sim);
    ccc_session *s = client.get();
    ASSERT_TRUE(client.toAuth());
    ASSERT_EQ(client.auth(0, kUser, kPassword), 0);

    char *dump = nullptr;
    size_t size = 0;
    // The rules dump goes to ccc_err_fp, so it is sent to a memory stream for the one step that
    // fetches settings.
    FILE *stream = open_memstream(&dump, &size);
    FILE *previous = ccc_err_fp;
    ccc_err_fp = stream;
    simtest::LogCapture log;
    ccc_debug_level = 1;
    const int rc = ccc_iter(s);
    ccc_debug_level = 0;
    ccc_err_fp = previous;
    // The previous stream is put back before closing this one; the buffer and size are valid only
    // after fclose, and the buffer is freed with free.
    std::fclose(stream);
    const std::string dumped(dump, size);
    std::free(dump);

    ASSERT_EQ(rc, CCC_I_CONTINUE) << ccc_error_msg(s);
    EXPECT_TRUE(log.contains("settings: range policy was not updated"));
    // "*" gives both groups, and each is logged on its own line.
    EXPECT_TRUE(log.contains("handle_user_groups: user_groups: 2"));
    EXPECT_TRUE(log.contains("handle_user_groups:   Remote Staff"));
    EXPECT_NE(dumped.find("name: :web\ndir: out\n"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("name: :eng\ndir: in\npeer: \n  0a090000-0a09ffff\n"), std::string::npos) << dumped;
}

TEST(TunnelCycle, OneSimulatorServesTheAgentAndTheTunnelClientAtOnce) {
    GatewaySetup g;
    RunningSim sim(g.options);
    simtest::Client agent(sim);
    TunnelClient tunnel(sim);
    ASSERT_TRUE(agent.toAuth()) << ccc_error_msg(agent.get());
    ASSERT_TRUE(tunnel.toAuth()) << ccc_error_msg(tunnel.get());
    // Each side logs in with its own request type against the same simulator.
    ASSERT_EQ(agent.authenticate(kUser, kPassword), 0) << ccc_error_msg(agent.get());
    ASSERT_EQ(tunnel.auth(0, kUser, kPassword), 0) << ccc_error_msg(tunnel.get());
    EXPECT_EQ(ccc_nac_iter(agent.get()), CCC_I_DONE) << ccc_error_msg(agent.get());
    EXPECT_TRUE(tunnel.finishCycle()) << ccc_error_msg(tunnel.get());
    EXPECT_NE(std::string(agent->session_id), tunnel->session_id);
    // Each side keeps one session of its own in the simulator.
    EXPECT_EQ(sim->protocol().sessionCount(), 1u);
    EXPECT_EQ(sim->gateway().sessionCount(), 1u);
    // The agent's four exchanges and the tunnel's five land in one list of records.
    EXPECT_EQ(sim.records().size(), 4u + 5u) << "one record for both sides";
}

} // namespace

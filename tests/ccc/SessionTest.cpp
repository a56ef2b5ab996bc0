// Construction of sessions, their accessors and the behaviour of every entry
// point given no session.
#include "ccc/ccc.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using testsupport::LogCapture;

namespace {

// Lets unique_ptr run ccc_destroy when a test leaves scope, including through a failed ASSERT.
struct SessionDeleter {
    void operator()(ccc_session *s) const { ccc_destroy(s); }
};
using SessionPtr = std::unique_ptr<ccc_session, SessionDeleter>;

class SessionTest : public ::testing::Test {
protected:
    // The library is set up once before the suite's first session and torn down after its last.
    static void SetUpTestSuite() { ccc_lib_init(); }
    static void TearDownTestSuite() { ccc_lib_destroy(); }
};

TEST_F(SessionTest, LongTextsAreCutToTheirFieldCapacity) {
    const std::string host(200, 'h'), fingerprint(100, 'f'), cn(300, 'c'), version(500, 'v');
    SessionPtr s(ccc_nac_init(host.c_str(), 0, 0, fingerprint.c_str(), cn.c_str(), version.c_str()));
    ASSERT_TRUE(s);
    // The fields keep 127, 63, 255 and 127 characters in turn; std::string reads up to the
    // terminator, so these checks also show that each field stayed NUL-terminated.
    EXPECT_EQ(std::string(s->host), host.substr(0, 127));
    EXPECT_EQ(std::string(s->fingerprint), fingerprint.substr(0, 63));
    EXPECT_EQ(std::string(s->cn), cn.substr(0, 255));
    EXPECT_EQ(std::string(s->client_version), version.substr(0, 127));
}

TEST_F(SessionTest, ShortTextsAreKeptAndMissingOnesLeftEmpty) {
    // The null fingerprint and version become empty strings, while port 8443 and timeout 5 are
    // kept as given.
    SessionPtr s(ccc_nac_init("pdp.example", 8443, 5, nullptr, "pdp", nullptr));
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->host, "pdp.example");
    EXPECT_STREQ(s->fingerprint, "");
    EXPECT_STREQ(s->cn, "pdp");
    EXPECT_STREQ(s->client_version, "");
    EXPECT_EQ(s->port, 8443);
    EXPECT_EQ(s->timeout, 5);
}

TEST_F(SessionTest, AgentAndTunnelSessionsStartInTheirStates) {
    struct Case {
        const char *name;
        std::function<ccc_session *()> make;
        int32_t nacMode;
        int32_t state;
    };
    // The two constructors differ only in nac_mode and starting state. A port of 0 becomes 443,
    // and both start with no socket (-1) and no SSL object but with a context.
    const Case cases[] = {
        {"agent", [] { return ccc_nac_init("h", 0, 0, "", "", "1.0"); }, 1, 101},
        {"tunnel", [] { return ccc_init("h", 0, 0, "", "", "1.0"); }, 0, 0},
    };
    for (const auto &c : cases) {
        // SCOPED_TRACE tags any failure with the case name.
        SCOPED_TRACE(c.name);
        SessionPtr s(c.make());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->nac_mode, c.nacMode);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->port, 443);
        EXPECT_EQ(s->timeout, 0);
        EXPECT_EQ(s->request_id, 0);
        EXPECT_EQ(s->sock, -1);
        EXPECT_EQ(s->ssl, nullptr);
        EXPECT_NE(s->ssl_ctx, nullptr);
        EXPECT_EQ(s->error, CCC_E_NONE);
    }
}

TEST_F(SessionTest, ContextRefusesSslVersionsAndHasTheInformationCallback) {
    SessionPtr s(ccc_nac_init("h", 0, 0, "", "", ""));
    ASSERT_TRUE(s);
    // The options are a bitmask, so only the SSLv3 bit is tested.
    const uint64_t options = SSL_CTX_get_options(s->ssl_ctx);
    EXPECT_TRUE(options & SSL_OP_NO_SSLv3);
    EXPECT_NE(SSL_CTX_get_info_callback(s->ssl_ctx), nullptr);
}

TEST_F(SessionTest, ConstructorTracesOnlyWhenVerbose) {
    {
        // The inner block destroys the quiet capture and its session before the verbose capture
        // starts, so no line is counted by both.
        LogCapture quiet(0);
        SessionPtr s(ccc_nac_init("h", 0, 0, "", "", ""));
        EXPECT_TRUE(quiet.lines().empty());
    }
    LogCapture verbose(1);
    SessionPtr s(ccc_nac_init("h", 0, 0, "", "", ""));
    // Only the first two lines are fixed; the constructor may log more after them.
    ASSERT_GE(verbose.lines().size(), 2u);
    EXPECT_EQ(verbose.lines()[0].text, "ccc_nac_init: called");
    EXPECT_EQ(verbose.lines()[1].text, "ccc_init_do: called");
}

TEST_F(SessionTest, ProxyAndSessionIdAccessors) {
    SessionPtr s(ccc_nac_init("h", 0, 0, "", "", ""));
    ASSERT_TRUE(s);

    // Starts as a non-null value that no real id has, so the later equality proves
    // ccc_get_session_id wrote it. Null outputs are accepted, and the length alone is set to 0
    // while no id is stored.
    const char *id = reinterpret_cast<const char *>(0x1);
    size_t length = 99;
    ccc_get_session_id(s.get(), nullptr, nullptr);
    ccc_get_session_id(s.get(), nullptr, &length);
    EXPECT_EQ(length, 0u);

    ccc_set_session_id(s.get(), "abc123");
    ccc_get_session_id(s.get(), &id, &length);
    // The returned pointer is the session's own buffer, not a copy, and the length excludes the
    // terminator.
    EXPECT_EQ(id, s->session_id);
    EXPECT_EQ(length, 6u);
    // A null id empties the stored one; ccc_proxy below likewise empties the host on null but
    // still takes the port.
    ccc_set_session_id(s.get(), nullptr);
    EXPECT_STREQ(s->session_id, "");

    ccc_proxy(s.get(), "proxy.local", 3128);
    EXPECT_STREQ(s->proxy_host, "proxy.local");
    EXPECT_EQ(s->proxy_port, 3128);
    ccc_proxy(s.get(), nullptr, 8080);
    EXPECT_STREQ(s->proxy_host, "");
    EXPECT_EQ(s->proxy_port, 8080);
}

TEST_F(SessionTest, UpgradeReportsItsTextsOnlyWhenAnUpgradeIsPending) {
    SessionPtr s(ccc_nac_init("h", 0, 0, "", "", ""));
    ASSERT_TRUE(s);
    char *version = nullptr;
    char *url = nullptr;
    // With upgrade_mode 0 the call returns 0 and leaves both outputs null.
    EXPECT_EQ(ccc_upgrade(s.get(), &version, &url), 0);
    EXPECT_EQ(version, nullptr);
    EXPECT_EQ(url, nullptr);

    s->upgrade_mode = 2;
    std::strcpy(s->upgrade_version, "2.0");
    std::strcpy(s->upgrade_url, "https://pdp/agent");
    // The mode comes back as set, and both outputs point into the session's own buffers.
    EXPECT_EQ(ccc_upgrade(s.get(), &version, &url), 2);
    EXPECT_EQ(version, s->upgrade_version);
    EXPECT_EQ(url, s->upgrade_url);
    EXPECT_EQ(ccc_getUpgradeUrl(s.get()), s->upgrade_url);
}

TEST_F(SessionTest, ErrorSetOnASessionLogsNothing) {
    SessionPtr s(ccc_nac_init("h", 0, 0, "", "", ""));
    ASSERT_TRUE(s);
    // Capture starts after construction, so only lines from ccc_error_set or ccc_error could
    // appear.
    LogCapture log(0);
    ccc_error_set(s.get(), CCC_E_NAC_CONFIG_CHANGED);
    EXPECT_EQ(ccc_error(s.get()), CCC_E_NAC_CONFIG_CHANGED);
    EXPECT_TRUE(log.lines().empty());
}

TEST(NullSession, EveryEntryPointLogsItsNameAndReturnsItsFailureValue) {
    struct Case {
        const char *expectedLine;
        std::function<bool()> callReturnsFailureValue;
    };
    const char *untouchedText = "untouched";
    const char *text = untouchedText;
    size_t length = 42;
    char *version = nullptr;
    char *url = nullptr;
    // Each lambda returns true only when the call gave its failure value. Void calls use the comma
    // operator to yield true, so for them only the log line is checked.
    const Case cases[] = {
        {"ccc_error: null object", [] { return ccc_error(nullptr) == CCC_E_NULL; }},
        {"ccc_error_set: null object", [] { return ccc_error_set(nullptr, 5), true; }},
        {"ccc_error_msg: null object",
         [] { return std::string(ccc_error_msg(nullptr)) == "Internal error - null object"; }},
        {"ccc_proxy: null object", [] { return ccc_proxy(nullptr, "p", 1), true; }},
        {"ccc_set_session_id: null object", [] { return ccc_set_session_id(nullptr, "id"), true; }},
        {"ccc_get_session_id: null object",
         [&] {
             ccc_get_session_id(nullptr, &text, &length);
             // With no session, both outputs must keep their prior values.
             return text == untouchedText && length == 42;
         }},
        {"ccc_nac_configurations: null object", [] { return ccc_nac_configurations(nullptr) == nullptr; }},
        {"ccc_upgrade: null object",
         [&] { return ccc_upgrade(nullptr, &version, &url) == 0 && version == nullptr && url == nullptr; }},
        {"ccc_local: null object", [] { return ccc_local(nullptr) == 0; }},
        {"ccc_peer: null object", [] { return ccc_peer(nullptr) == 0; }},
        {"ccc_getUpgradeUrl: null object", [] { return ccc_getUpgradeUrl(nullptr) == nullptr; }},
        {"ccc_need_cert_renew: null object", [] { return ccc_need_cert_renew(nullptr) == 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expectedLine);
        // A fresh capture per case makes the one-line count hold for each call alone.
        LogCapture log(0);
        EXPECT_TRUE(c.callReturnsFailureValue());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, c.expectedLine);
    }
}

// Unlike the other entry points, ccc_destroy logs nothing for a null session.
TEST(NullSession, DestroyIgnoresIt) {
    LogCapture log(0);
    ccc_destroy(nullptr);
    EXPECT_TRUE(log.lines().empty());
}

} // namespace

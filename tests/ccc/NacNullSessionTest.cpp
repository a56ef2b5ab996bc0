// The agent operations given no session, or a session with nothing to do.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ccc/ccc.h"
#include "support/LogCapture.h"

namespace {

// Each operation given a null session returns -1 and logs exactly one line, prefixed with its own
// name.
TEST(NacOperations, RefuseAMissingSessionAndNameThemselves) {
    struct Case {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"ccc_nac_iter", [] { return ccc_nac_iter(nullptr); }},
        {"nac_get_auth_methods", [] { return nac_get_auth_methods(nullptr); }},
        {"nac_get_session_config", [] { return nac_get_session_config(nullptr); }},
        {"ccc_nac_auth_step", [] { return ccc_nac_auth_step(nullptr, 0, "a\0b\0", nullptr); }},
        {"ccc_nac_start_reauth", [] { return ccc_nac_start_reauth(nullptr); }},
        {"ccc_nac_send_keepalive", [] { return ccc_nac_send_keepalive(nullptr); }},
        {"ccc_nac_logout", [] { return ccc_nac_logout(nullptr); }},
    };
    for (const auto &c : cases) {
        // A fresh capture per case makes the one-line count apply to that call alone.
        testsupport::LogCapture log;
        EXPECT_EQ(c.call(), -1) << c.name;
        ASSERT_EQ(log.texts().size(), 1u) << c.name;
        EXPECT_EQ(log.texts()[0], std::string(c.name) + ": null object");
    }
}

// The state is set directly, so each step is checked without any server exchange.
TEST(NacOperations, StepsWithoutAnExchange) {
    ccc_lib_init();
    ccc_session *s = ccc_nac_init("127.0.0.1", 1, 1, "", "", "1.0");
    ASSERT_NE(s, nullptr);
    testsupport::LogCapture log;

    // The AUTH state returns CCC_I_AUTH and moves on to SESSION_CONFIG. It leaves the error at
    // CCC_E_NONE.
    s->state = CCC_NAC_AUTH;
    EXPECT_EQ(ccc_nac_iter(s), CCC_I_AUTH);
    EXPECT_EQ(s->state, CCC_NAC_SESSION_CONFIG);
    EXPECT_EQ(ccc_error(s), CCC_E_NONE);

    s->state = CCC_NAC_CONNECTED;
    // The stale text shows that the description is cleared even when the call has nothing to do.
    std::strcpy(s->error_desc, "old");
    EXPECT_EQ(ccc_nac_iter(s), CCC_I_DONE);
    EXPECT_STREQ(s->error_desc, "") << "every call starts with an empty description";
    EXPECT_EQ(log.texts().back(), "ccc_nac_iter: Already connected - nothing to do");

    // An out-of-range state gives -1, sets the general error and logs the number it saw.
    s->state = 42;
    EXPECT_EQ(ccc_nac_iter(s), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_GENERAL);
    EXPECT_EQ(log.texts().back(), "ccc_nac_iter: Unknown state: 42");

    // Logout fails in both the START and HELLO states.
    for (int state : {CCC_NAC_START, CCC_NAC_HELLO}) {
        s->state = state;
        EXPECT_EQ(ccc_nac_logout(s), -1) << "no hello has succeeded";
        EXPECT_EQ(ccc_error(s), CCC_E_GENERAL);
    }
    ccc_destroy(s);
}

} // namespace

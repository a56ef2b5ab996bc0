// The tunnel-client entry points given no session, or a session in no known state.
#include "ccc/ccc.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace {

using testsupport::LogCapture;

// Each entry point handed no session logs its own name with "null object", in call order, and
// returns its failure value: -1, 0 or null. Outputs preloaded with 7 show that address is left
// untouched, while matched is cleared to 0 even on this path.
TEST(TunnelNullSession, EveryEntryPointLogsItsNameAndFails) {
    LogCapture log;
    uint32_t address = 7, mask = 7;
    int32_t matched = 7;
    EXPECT_EQ(ccc_iter(nullptr), -1);
    EXPECT_EQ(ccc_expiration(nullptr), 0u);
    EXPECT_EQ(ccc_net_params(nullptr, &address, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ccc_sa_params(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(ccc_subnet_first(nullptr, &address, &mask), 0);
    EXPECT_EQ(ccc_subnet_next(nullptr, 0, &address, &mask), 0);
    EXPECT_EQ(ccc_auth_step(nullptr, 0, "u\0p\0", nullptr), -1);
    EXPECT_EQ(ccc_fw_rule_iter(nullptr, 0, nullptr, nullptr, &matched, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(ccc_fw_services_negated(nullptr, 0, nullptr), 0);
    EXPECT_EQ(address, 7u) << "outputs stay untouched";
    EXPECT_EQ(matched, 0);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"ccc_iter: null object", "ccc_expiration: null object",
                                        "ccc_net_params: null object", "ccc_sa_params: null object",
                                        "ccc_subnet_first: null object", "ccc_subnet_next: null object",
                                        "ccc_auth_step: null object", "ccc_fw_rule_iter: null object",
                                        "ccc_fw_services_negated: null object"}));
}

// State 9 matches no step, so ccc_iter fails with the general error. Before failing it clears
// need_cert_renew and the stale error text, and it logs only the unknown state. The session is a
// raw pointer, so it is destroyed by hand.
TEST(TunnelNullSession, AnUnknownStateFailsAndResetsTheStepFlags) {
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "1.0");
    s->state = 9;
    s->need_cert_renew = 1;
    std::snprintf(s->error_desc, sizeof s->error_desc, "stale");
    LogCapture log;
    EXPECT_EQ(ccc_iter(s), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_GENERAL);
    EXPECT_EQ(s->need_cert_renew, 0);
    EXPECT_STREQ(s->error_desc, "");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"unknown state(9)"});
    ccc_destroy(s);
}

// State 1 runs the location step, which needs the local address that a connection sets. A fresh
// session has none, so the step logs that and then its own failure.
TEST(TunnelNullSession, LocationNeedsAConnectionFirst) {
    ccc_session *s = ccc_init("gw", 0, 0, "", "", "1.0");
    s->state = 1;
    LogCapture log;
    EXPECT_EQ(ccc_iter(s), -1);
    EXPECT_EQ(ccc_error(s), CCC_E_GENERAL);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"location_awareness: local address not set", "location failed"}));
    ccc_destroy(s);
}

} // namespace

// Small helpers for tests that drive protocol sessions against real peers.
#pragma once

#include "ccc/ccc.h"
#include "support/LogCapture.h"

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace testsupport {

// The CN that test servers present unless a test says otherwise.
inline const std::string kTestCn = "pdp.sentrel.test";

struct SessionDeleter {
    void operator()(ccc_session *s) const { ccc_destroy(s); }
};
using SessionPtr = std::unique_ptr<ccc_session, SessionDeleter>;

// An agent session for 127.0.0.1:port expecting the given fingerprint and CN.
SessionPtr loopbackSession(int port, const std::string &fingerprint = {}, const std::string &cn = {},
                           int timeout = 5);

// The fingerprint text of a certificate as the user sees it: the twelve words of
// its SHA-1 digest's first 16 bytes.
std::string fingerprintWords(X509 *cert);

// Whether any captured log text contains `text`.
bool logged(const LogCapture &log, const std::string &text);

} // namespace testsupport

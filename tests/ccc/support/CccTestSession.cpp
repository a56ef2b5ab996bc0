/*
 * Helpers shared by protocol tests: a session bound to loopback that destroys itself, the word
 * form of a certificate fingerprint, and a search of captured log lines.
 */
#include "CccTestSession.h"

#include "TestPki.h"

namespace testsupport {

SessionPtr loopbackSession(int port, const std::string &fingerprint, const std::string &cn, int timeout) {
    // SessionPtr's deleter calls ccc_destroy when the pointer goes out of scope.
    return SessionPtr(ccc_nac_init("127.0.0.1", port, timeout, fingerprint.c_str(), cn.c_str(), "1.0"));
}

std::string fingerprintWords(X509 *cert) {
    const std::vector<unsigned char> digest = TestPki::sha1(cert);
    char first[30], second[30];
    // The two halves of the first 16 digest bytes are encoded separately. The last 4 bytes of the
    // 20-byte SHA-1 digest are not encoded.
    btoe(first, digest.data());
    btoe(second, digest.data() + 8);
    return std::string(first) + " " + second;
}

bool logged(const LogCapture &log, const std::string &text) {
    for (const auto &line : log.texts())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

} // namespace testsupport

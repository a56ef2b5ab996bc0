// Library start-up, the log hook and its default writers.
#include "ccc/ccc.h"
#include "support/LogCapture.h"

#include <openssl/opensslv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using testsupport::LogCapture;

namespace {

TEST(Library, StartUpLogsTheOpenSslVersionsOnlyWhenVerbose) {
    {
        LogCapture quiet(0);
        // Init and destroy are paired inside the block, so the verbose start-up below begins from
        // a stopped library.
        ccc_lib_init();
        EXPECT_TRUE(quiet.lines().empty());
        ccc_lib_destroy();
    }
    LogCapture verbose(1);
    ccc_lib_init();
    const auto &lines = verbose.lines();
    ASSERT_EQ(lines.size(), 7u);
    for (const auto &line : lines)
        EXPECT_EQ(line.func, "dump_openssl_version");
    EXPECT_EQ(lines[0].text, std::string("Compiled with ") + OPENSSL_VERSION_TEXT);
    EXPECT_EQ(lines[1].text, "Running with:");
    EXPECT_EQ(lines[2].text, OpenSSL_version(OPENSSL_VERSION));
    EXPECT_EQ(lines[6].text, OpenSSL_version(OPENSSL_DIR));
    ccc_lib_destroy();
}

// The two ex-data indices come from ccc_lib_init. A nested init/destroy pair must leave both
// indices unchanged, and must keep data already stored on a live SSL reachable.
TEST(Library, DataSlotsWorkAndSurviveARestartOfTheLibrary) {
    ccc_lib_init();
    const int32_t sslIndex = ssl_ccc_index;
    const int32_t rsaIndex = ccc_rsa_idx;
    ASSERT_GE(sslIndex, 0);
    ASSERT_GE(rsaIndex, 0);

    ccc_session *s = ccc_nac_init("h", 0, 0, "", "", "");
    ASSERT_NE(s, nullptr);
    SSL *ssl = SSL_new(s->ssl_ctx);
    ASSERT_NE(ssl, nullptr);
    // The session is stored on the connection under the index that the restart below must not
    // disturb.
    ASSERT_EQ(SSL_set_ex_data(ssl, ssl_ccc_index, s), 1);

    // A second host starts and stops the library while the first one's connection lives.
    ccc_lib_init();
    // This destroy only balances the second init. The first init is still outstanding, so the
    // indices and the stored pointer are expected to be intact.
    ccc_lib_destroy();
    EXPECT_EQ(ssl_ccc_index, sslIndex);
    EXPECT_EQ(ccc_rsa_idx, rsaIndex);
    EXPECT_EQ(SSL_get_ex_data(ssl, ssl_ccc_index), s);

    SSL_free(ssl);
    ccc_destroy(s);
    // This balances the init at the top of the test.
    ccc_lib_destroy();
}

// Points ccc_err_fp at a temporary file so the default writers' output can be read back. Both the
// stream and the logging hook are restored after each test.
class DefaultWriters : public ::testing::Test {
protected:
    void SetUp() override {
        file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        savedFp = ccc_err_fp;
        ccc_err_fp = file;
    }
    void TearDown() override {
        ccc_err_fp = savedFp;
        std::fclose(file);
        // One test clears the hook, so the default ccc_logln is reinstalled for the tests that
        // follow.
        setLogfunc(ccc_logln);
    }
    std::string written() {
        // The writers may leave output buffered, so the file is flushed and rewound before the
        // whole of it is read.
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            out.append(buffer, n);
        return out;
    }
    FILE *file = nullptr;
    FILE *savedFp = nullptr;
};

TEST_F(DefaultWriters, LoglnAddsTheNewlineThatLogLeavesOut) {
    ccc_log("f", 1, "a %d", 1);
    ccc_logln("f", 2, "b %s", "two");
    g_loggingFunctionln("f", 3, "c");
    // ccc_log adds no newline, so "a 1" runs straight into "b two".
    EXPECT_EQ(written(), "a 1b two\nc\n");
}

TEST_F(DefaultWriters, ClearingTheHookBringsBackTheDefault) {
    setLogfunc(nullptr);
    ASSERT_EQ(g_loggingFunctionln, ccc_logln);
    // A null session makes ccc_error log through the default writer, which is how the cleared hook
    // is observed.
    ccc_error(nullptr);
    EXPECT_EQ(written(), "ccc_error: null object\n");
}

TEST_F(DefaultWriters, NoStreamWritesNothing) {
    ccc_err_fp = nullptr;
    EXPECT_EQ(ccc_logln("f", 1, "dropped"), 0);
}

TEST(Library, CleanseZeroesTheBuffer) {
    char secret[] = "password";
    ccc_cleanse_buf(secret, sizeof secret);
    for (char c : secret)
        EXPECT_EQ(c, '\0');
    // A null buffer with a non-zero length must simply return.
    ccc_cleanse_buf(nullptr, 10);
}

} // namespace

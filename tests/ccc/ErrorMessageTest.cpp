// The message of a session's error: the fixed text of every code and the order in
// which the server's own text, success and unknown codes are decided.
#include "ccc/ccc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

struct Expected {
    int32_t code;
    const char *message;
};

const Expected kAllCodes[] = {
    // clang-format off
    {-1, "Internal error - [CCC_E_NULL]"},
    {0, "Internal error - [CCC_E_NONE]"},
    {1, "Internal error - [CCC_E_GENERAL]"},
    {201, "Internal error - [CCC_E_NETWORK_SOCKET]"},
    {202, "Internal error - [CCC_E_NETWORK_UNBLOCK]"},
    {203, "Failed to resolve the site's address. Please verify the address and check your Internet connection"},
    {204, "Failed to connect to the site. Please verify the address and check your Internet connection"},
    {205, "Connection to the site timed out. Please verify the address and check your Internet connection"},
    {206, "Internal error - [CCC_E_NETWORK_BLOCK]"},
    {207, "Failed to send data to the proxy server. Please verify your proxy settings and check your Internet connection"},
    {208, "Failed to read data from the proxy server. Please verify your proxy settings and check your Internet connection"},
    {209, "Failed to resolve the proxy address. Please verify your proxy settings and check your Internet connection"},
    {210, "Internal error - [CCC_E_NETWORK_GETNAME]"},
    {301, "Internal error - [CCC_E_SSL_CTX]"},
    {302, "Internal error - [CCC_E_SSL_NEW]"},
    {303, "Internal error - [CCC_E_SSL_FD]"},
    {304, "Internal error - [CCC_E_SSL_USE_CERT]"},
    {305, "Internal error - [CCC_E_SSL_USE_PKEY]"},
    {306, "SSL error - failed to connect"},
    {307, "SSL error - Could not retrieve the site's certificate"},
    {308, "SSL error - The site's name is too long"},
    {309, "SSL error - The site's name is malformed"},
    {310, "The site's name has changed"},
    {311, "SSL error - Failed to read data from the site. Check your connection"},
    {312, "SSL error - Failed to send data to the site. Check your connection"},
    {313, "The site used an invalid fingerprint"},
    {314, "SSL error - could not build a certificate chain"},
    {315, "SSL error - invalid certificate [signature]"},
    {316, "SSL erorr - invalid certificate [public key]"},
    {317, "SSL error - a certificate signature is invalid"},
    {318, "SSL error - a certificate is not yet valid. Check your system clock"},
    {319, "SSL error - a certificate has expired. Check your system clock"},
    {320, "SSL error - invalid certificate - [not before]"},
    {321, "SSL error - invalid certificate - [not after]"},
    {322, "Internal error - [CCC_E_SSL_OUT_OF_MEM]"},
    {323, "SSL error - the site is using a self signed certificate"},
    {324, "SSL error - missing a trusted root CA certificate"},
    {325, "SSL error - could not verify the site's certificate signature"},
    {326, "SSL error - certificate chain is too long"},
    {327, "SSL error - a certificate has been revoked"},
    {328, "SSL error - a CA certificate is invalid"},
    {329, "SSL erorr - invalid certificate [basic constraints]"},
    {330, "SSL erorr - invalid certificate [purpose]"},
    {331, "SSL error - the root CA is not trusted for the given purpose"},
    {332, "SSL error - the root CA is marked to reject the given purpose"},
    {333, "SSL error - an unexpected critical extnesion"},
    {334, "SSL error - [X509_V_ERR_INVALID_NON_CA]"},
    {335, "SSL error - [X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED]"},
    {336, "SSL error - [X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE]"},
    {337, "SSL error - [X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED]"},
    {338, "SSL error - [X509_V_ERR_INVALID_EXTENSION]"},
    {339, "SSL error - [X509_V_ERR_INVALID_POLICY_EXTENSION]"},
    {340, "SSL error - [X509_V_ERR_NO_EXPLICIT_POLICY]"},
    {341, "SSL error - [X509_V_ERR_UNNESTED_RESOURCE]"},
    {342, "SSL error - [X509_V_ERR_APPLICATION_VERIFICATION]"},
    {360, "SSL error - [CCC_E_SSL_FAILED_TO_GET_CN]"},
    {361, "The site does not recognize your CA. Please check that you are using the right certificate"},
    {401, "Unable to open the certificate file"},
    {402, "The certificate file seems to be corrupt"},
    {403, "Incorrect password"},
    {404, "Your certificate is not yet valid. Check your system time"},
    {405, "Your certificate has expired. Check your system time"},
    {406, "The private key is missing. The file might be malformed"},
    {407, "Could not find a certificate. The file might be malformed"},
    {501, "Failed to send request header"},
    {502, "Failed to send request body"},
    {503, "Malformed reply from site (content-length)"},
    {504, "Internal error - [CCC_E_REQUEST_ALLOC]"},
    {505, "Failed to read reply body"},
    {506, "Failed to parse response"},
    {507, "Failed to parse response - malformed attribute"},
    {508, "Failed to parse response - malformed string"},
    {509, "Failed to parse response - malformed ostring"},
    {510, "Failed to parse response - malformed address"},
    {511, "Failed to parse response - malformed uint"},
    {512, "Failed to parse response - malformed int"},
    {513, "Failed to parse response - malformed buffer"},
    {600, "Failed in hello command"},
    {601, "Failed to parse upgrade mode"},
    {650, "Failed in locate command"},
    {651, "Failed to parse location information from the site"},
    {652, "Disconnected: The site's resources are already available"},
    {700, "Failed in auth command"},
    {701, "User name is too long"},
    {702, "Password is too long"},
    {703, "Authentication failed. Please check your credentials"},
    {704, "The authentication method is not supported"},
    {705, "Credentials are too long"},
    {706, "Internal error - [CCC_E_AUTH_UNEXPECTED_AUTHN_STAT]"},
    {707, "Internal error - [CCC_E_MISSING_RSA_TOKEN]"},
    {800, "Failed in settings command"},
    {801, "Internal error - [CCC_E_SETTINGS_ALLOC]"},
    {802, "Failed to parse policy rules"},
    {900, "Failed in kmp command"},
    {901, "KMP server returned an error"},
    {902, "Mismatch in encryption key lengths"},
    {903, "Mismatch in authentication key lengths"},
    {1000, "Failed to enroll for a certificate"},
    {1001, "The registration key is too long"},
    {1002, "The password you've selected is too long"},
    {1003, "Internal error - [CCC_E_ENROLL_ALLOC]"},
    {1004, "The certificate file already exists"},
    {1005, "Failed to open the certificate file for writing"},
    {1006, "Failed to write the certificate file"},
    {1007, "The registration key is malformed"},
    {1008, "Server internal error"},
    {1020, "Received an unexpected response from server"},
    {1100, "The client sent a malformed request"},
    {1101, "The site could not validate your certificate"},
    {1102, "The site does not support this client"},
    {1103, "The server does not support certificate authentication"},
    {1200, "The certificate file is missing or could not be read"},
    {1201, "Internal error - [CCC_E_RENEW_FSEEK]"},
    {1202, "Internal error - [CCC_E_RENEW_FTELL]"},
    {1203, "The certificate file is too big"},
    {1204, "Internal error - [CCC_E_RENEW_CALLOC]"},
    {1205, "Internal error - [CCC_E_RENEW_FREAD]"},
    {1206, "The password you've selected is too long"},
    {1207, "Internal error - [CCC_E_RENEW_CALLOC2]"},
    {1208, "Received an unexpected response from server"},
    {1209, "Server internal error"},
    {1210, "The server returned an error"},
    {1211, "Internal error - [CCC_E_RENEW_CALLOC3]"},
    {1212, "The certificate file could not be opened for write"},
    {1213, "Could not write to the certificate file"},
    {1301, "Failed in NAC hello command"},
    {1302, "Internal error - [CCC_E_NAC_HELLO_PORTAL_LIST_ALLOC]"},
    {1303, "Too many portals"},
    {1400, "Failed in auth command"},
    {1401, "Internal error - [CCC_E_AUTH_CALLOC]"},
    {1402, "Authentication failed. Please check your credentials"},
    {1403, "Wrong credentials"},
    {1500, "Failed to get supported authentication methods command"},
    {1501, "The authentication method is not supported"},
    {1600, "Failed in NAC settings command"},
    {1700, "Failed in keep-alive command"},
    {1702, "Client IP has changed, the client should restart session"},
    {1703, "The session configuration has changed, please ask for the new configuration"},
    {1704, "Client upgrade is required"},
    {1800, "Failed in NAC logout command"},
    {1801, "The session ID is unkown"},
    // clang-format on
};

class ErrorMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ccc_lib_init();
        s = ccc_nac_init("h", 0, 0, "", "", "");
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        ccc_destroy(s);
        ccc_lib_destroy();
    }
    ccc_session *s = nullptr;
};

TEST_F(ErrorMessageTest, EveryCodeHasItsText) {
    std::set<int32_t> codes;
    for (const auto &expected : kAllCodes) {
        SCOPED_TRACE(expected.code);
        ccc_error_set(s, expected.code);
        EXPECT_STREQ(ccc_error_msg(s), expected.message);
        codes.insert(expected.code);
    }
    EXPECT_EQ(codes.size(), 141u);
}

TEST_F(ErrorMessageTest, DecisionOrder) {
    struct Case {
        int32_t code;
        const char *errorDesc;
        const char *message;
    };
    const Case cases[] = {
        {0, "server text", "Internal error - [CCC_E_NONE]"},
        {1703, "Please ask again", "Please ask again"},
        {999, "", "Unexpected error"},
        {-1, "", "Internal error - [CCC_E_NULL]"},
        {-2, "", "Unexpected error"},
        {1802, "", "Unexpected error"},
        {1801, "", "The session ID is unkown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        ccc_error_set(s, c.code);
        std::strcpy(s->error_desc, c.errorDesc);
        EXPECT_STREQ(ccc_error_msg(s), c.message);
    }
}

} // namespace

// The message of a session's error: the fixed number and text of every named code
// and the order in which the server's own text, success and unknown codes are decided.
#include "ccc/ccc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// One table row: the enum constant, the number it must equal, and the exact text ccc_error_msg
// must give for it.
struct Expected {
    ccc_error_code name;
    int32_t number; // fixed: hosts, users and support know the codes by number
    const char *message;
};

// Every named code, sorted by number, with messages compared byte for byte, so any change of
// wording in the library needs the same change here. Many codes read "Internal error - [" plus the
// constant's name plus "]". The numbers have gaps, e.g. 342 to 360, 1008 to 1020 and 1700 to 1702,
// and DecisionOrder uses unnamed numbers such as 999 and 1802.
const Expected kAllCodes[] = {
    // clang-format off
    {CCC_E_NULL, -1, "Internal error - [CCC_E_NULL]"},
    {CCC_E_NONE, 0, "Internal error - [CCC_E_NONE]"},
    {CCC_E_GENERAL, 1, "Internal error - [CCC_E_GENERAL]"},
    {CCC_E_NETWORK_SOCKET, 201, "Internal error - [CCC_E_NETWORK_SOCKET]"},
    {CCC_E_NETWORK_UNBLOCK, 202, "Internal error - [CCC_E_NETWORK_UNBLOCK]"},
    {CCC_E_NETWORK_RESOLVE, 203, "Failed to resolve the site's address. Please verify the address and check your Internet connection"},
    {CCC_E_NETWORK_CONNECT, 204, "Failed to connect to the site. Please verify the address and check your Internet connection"},
    {CCC_E_NETWORK_TIMEOUT, 205, "Connection to the site timed out. Please verify the address and check your Internet connection"},
    {CCC_E_NETWORK_BLOCK, 206, "Internal error - [CCC_E_NETWORK_BLOCK]"},
    {CCC_E_PROXY_SEND, 207, "Failed to send data to the proxy server. Please verify your proxy settings and check your Internet connection"},
    {CCC_E_PROXY_READ, 208, "Failed to read data from the proxy server. Please verify your proxy settings and check your Internet connection"},
    {CCC_E_PROXY_RESOLVE, 209, "Failed to resolve the proxy address. Please verify your proxy settings and check your Internet connection"},
    {CCC_E_NETWORK_GETNAME, 210, "Internal error - [CCC_E_NETWORK_GETNAME]"},
    {CCC_E_SSL_CTX, 301, "Internal error - [CCC_E_SSL_CTX]"},
    {CCC_E_SSL_NEW, 302, "Internal error - [CCC_E_SSL_NEW]"},
    {CCC_E_SSL_FD, 303, "Internal error - [CCC_E_SSL_FD]"},
    {CCC_E_SSL_USE_CERT, 304, "Internal error - [CCC_E_SSL_USE_CERT]"},
    {CCC_E_SSL_USE_PKEY, 305, "Internal error - [CCC_E_SSL_USE_PKEY]"},
    {CCC_E_SSL_CONNECT, 306, "SSL error - failed to connect"},
    {CCC_E_SSL_NO_PEER_CERT, 307, "SSL error - Could not retrieve the site's certificate"},
    {CCC_E_SSL_CN_TOO_LONG, 308, "SSL error - The site's name is too long"},
    {CCC_E_SSL_CN_MALFORMED, 309, "SSL error - The site's name is malformed"},
    {CCC_E_SSL_CN_CHANGED, 310, "The site's name has changed"},
    {CCC_E_SSL_READ, 311, "SSL error - Failed to read data from the site. Check your connection"},
    {CCC_E_SSL_WRITE, 312, "SSL error - Failed to send data to the site. Check your connection"},
    {CCC_E_SSL_FINGERPRINT, 313, "The site used an invalid fingerprint"},
    {CCC_E_SSL_NO_ISSUER_CERT, 314, "SSL error - could not build a certificate chain"},
    {CCC_E_SSL_CERT_SIGNATURE_UNREADABLE, 315, "SSL error - invalid certificate [signature]"},
    {CCC_E_SSL_ISSUER_KEY_UNREADABLE, 316, "SSL erorr - invalid certificate [public key]"},
    {CCC_E_SSL_CERT_SIGNATURE, 317, "SSL error - a certificate signature is invalid"},
    {CCC_E_SSL_CERT_NOT_YET_VALID, 318, "SSL error - a certificate is not yet valid. Check your system clock"},
    {CCC_E_SSL_CERT_EXPIRED, 319, "SSL error - a certificate has expired. Check your system clock"},
    {CCC_E_SSL_CERT_NOT_BEFORE, 320, "SSL error - invalid certificate - [not before]"},
    {CCC_E_SSL_CERT_NOT_AFTER, 321, "SSL error - invalid certificate - [not after]"},
    {CCC_E_SSL_OUT_OF_MEM, 322, "Internal error - [CCC_E_SSL_OUT_OF_MEM]"},
    {CCC_E_SSL_SELF_SIGNED, 323, "SSL error - the site is using a self signed certificate"},
    {CCC_E_SSL_NO_TRUSTED_ROOT, 324, "SSL error - missing a trusted root CA certificate"},
    {CCC_E_SSL_LEAF_SIGNATURE, 325, "SSL error - could not verify the site's certificate signature"},
    {CCC_E_SSL_CHAIN_TOO_LONG, 326, "SSL error - certificate chain is too long"},
    {CCC_E_SSL_CERT_REVOKED, 327, "SSL error - a certificate has been revoked"},
    {CCC_E_SSL_INVALID_CA, 328, "SSL error - a CA certificate is invalid"},
    {CCC_E_SSL_PATH_LENGTH, 329, "SSL erorr - invalid certificate [basic constraints]"},
    {CCC_E_SSL_INVALID_PURPOSE, 330, "SSL erorr - invalid certificate [purpose]"},
    {CCC_E_SSL_ROOT_UNTRUSTED, 331, "SSL error - the root CA is not trusted for the given purpose"},
    {CCC_E_SSL_ROOT_REJECTED, 332, "SSL error - the root CA is marked to reject the given purpose"},
    {CCC_E_SSL_CRITICAL_EXTENSION, 333, "SSL error - an unexpected critical extnesion"},
    {CCC_E_SSL_INVALID_NON_CA, 334, "SSL error - [X509_V_ERR_INVALID_NON_CA]"},
    {CCC_E_SSL_PROXY_PATH_LENGTH, 335, "SSL error - [X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED]"},
    {CCC_E_SSL_KEYUSAGE_NO_DIGITAL_SIGNATURE, 336, "SSL error - [X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE]"},
    {CCC_E_SSL_PROXY_CERTIFICATES_NOT_ALLOWED, 337, "SSL error - [X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED]"},
    {CCC_E_SSL_INVALID_EXTENSION, 338, "SSL error - [X509_V_ERR_INVALID_EXTENSION]"},
    {CCC_E_SSL_INVALID_POLICY_EXTENSION, 339, "SSL error - [X509_V_ERR_INVALID_POLICY_EXTENSION]"},
    {CCC_E_SSL_NO_EXPLICIT_POLICY, 340, "SSL error - [X509_V_ERR_NO_EXPLICIT_POLICY]"},
    {CCC_E_SSL_UNNESTED_RESOURCE, 341, "SSL error - [X509_V_ERR_UNNESTED_RESOURCE]"},
    {CCC_E_SSL_APPLICATION_VERIFICATION, 342, "SSL error - [X509_V_ERR_APPLICATION_VERIFICATION]"},
    {CCC_E_SSL_FAILED_TO_GET_CN, 360, "SSL error - [CCC_E_SSL_FAILED_TO_GET_CN]"},
    {CCC_E_SSL_UNKNOWN_CA, 361, "The site does not recognize your CA. Please check that you are using the right certificate"},
    {CCC_E_CERT_OPEN, 401, "Unable to open the certificate file"},
    {CCC_E_CERT_CORRUPT, 402, "The certificate file seems to be corrupt"},
    {CCC_E_CERT_PASSWORD, 403, "Incorrect password"},
    {CCC_E_CERT_NOT_YET_VALID, 404, "Your certificate is not yet valid. Check your system time"},
    {CCC_E_CERT_EXPIRED, 405, "Your certificate has expired. Check your system time"},
    {CCC_E_CERT_NO_KEY, 406, "The private key is missing. The file might be malformed"},
    {CCC_E_CERT_NO_CERT, 407, "Could not find a certificate. The file might be malformed"},
    {CCC_E_REQUEST_SEND_HEADER, 501, "Failed to send request header"},
    {CCC_E_REQUEST_SEND_BODY, 502, "Failed to send request body"},
    {CCC_E_REQUEST_CONTENT_LENGTH, 503, "Malformed reply from site (content-length)"},
    {CCC_E_REQUEST_ALLOC, 504, "Internal error - [CCC_E_REQUEST_ALLOC]"},
    {CCC_E_REQUEST_READ_BODY, 505, "Failed to read reply body"},
    {CCC_E_REQUEST_PARSE, 506, "Failed to parse response"},
    {CCC_E_RESP_MISSING, 507, "Failed to parse response - malformed attribute"},
    {CCC_E_RESP_TOO_LARGE, 508, "Failed to parse response - malformed string"},
    {CCC_E_RESP_OSTRING, 509, "Failed to parse response - malformed ostring"},
    {CCC_E_RESP_ADDRESS, 510, "Failed to parse response - malformed address"},
    {CCC_E_RESP_UINT, 511, "Failed to parse response - malformed uint"},
    {CCC_E_RESP_INT, 512, "Failed to parse response - malformed int"},
    {CCC_E_RESP_BUFFER, 513, "Failed to parse response - malformed buffer"},
    {CCC_E_HELLO, 600, "Failed in hello command"},
    {CCC_E_UPGRADE_STATUS, 601, "Failed to parse upgrade mode"},
    {CCC_E_LOCATION, 650, "Failed in locate command"},
    {CCC_E_LOCATION_PARSE, 651, "Failed to parse location information from the site"},
    {CCC_E_LOCATION_INSIDE, 652, "Disconnected: The site's resources are already available"},
    {CCC_E_AUTH, 700, "Failed in auth command"},
    {CCC_E_AUTH_USER_TOO_LONG, 701, "User name is too long"},
    {CCC_E_AUTH_PASSWORD_TOO_LONG, 702, "Password is too long"},
    {CCC_E_AUTH_REFUSED, 703, "Authentication failed. Please check your credentials"},
    {CCC_E_AUTH_METHOD, 704, "The authentication method is not supported"},
    {CCC_E_AUTH_ANSWER_TOO_LONG, 705, "Credentials are too long"},
    {CCC_E_AUTH_UNEXPECTED_AUTHN_STAT, 706, "Internal error - [CCC_E_AUTH_UNEXPECTED_AUTHN_STAT]"},
    {CCC_E_MISSING_RSA_TOKEN, 707, "Internal error - [CCC_E_MISSING_RSA_TOKEN]"},
    {CCC_E_SETTINGS, 800, "Failed in settings command"},
    {CCC_E_SETTINGS_ALLOC, 801, "Internal error - [CCC_E_SETTINGS_ALLOC]"},
    {CCC_E_POLICY_RULES, 802, "Failed to parse policy rules"},
    {CCC_E_KMP, 900, "Failed in kmp command"},
    {CCC_E_KMP_REFUSED, 901, "KMP server returned an error"},
    {CCC_E_KMP_ENC_KEY_LENGTH, 902, "Mismatch in encryption key lengths"},
    {CCC_E_KMP_AUTH_KEY_LENGTH, 903, "Mismatch in authentication key lengths"},
    {CCC_E_ENROLL, 1000, "Failed to enroll for a certificate"},
    {CCC_E_ENROLL_REG_KEY_TOO_LONG, 1001, "The registration key is too long"},
    {CCC_E_ENROLL_PASSWORD_TOO_LONG, 1002, "The password you've selected is too long"},
    {CCC_E_ENROLL_ALLOC, 1003, "Internal error - [CCC_E_ENROLL_ALLOC]"},
    {CCC_E_ENROLL_FILE_EXISTS, 1004, "The certificate file already exists"},
    {CCC_E_ENROLL_OPEN, 1005, "Failed to open the certificate file for writing"},
    {CCC_E_ENROLL_WRITE, 1006, "Failed to write the certificate file"},
    {CCC_E_ENROLL_REG_KEY_MALFORMED, 1007, "The registration key is malformed"},
    {CCC_E_ENROLL_SERVER, 1008, "Server internal error"},
    {CCC_E_ENROLL_UNEXPECTED, 1020, "Received an unexpected response from server"},
    {CCC_E_CLIENT_BAD_FORMAT, 1100, "The client sent a malformed request"},
    {CCC_E_CLIENT_INVALID_CERT, 1101, "The site could not validate your certificate"},
    {CCC_E_CLIENT_DISABLED, 1102, "The site does not support this client"},
    {CCC_E_CERT_AUTH_NOT_ALLOWED, 1103, "The server does not support certificate authentication"},
    {CCC_E_RENEW_OPEN, 1200, "The certificate file is missing or could not be read"},
    {CCC_E_RENEW_FSEEK, 1201, "Internal error - [CCC_E_RENEW_FSEEK]"},
    {CCC_E_RENEW_FTELL, 1202, "Internal error - [CCC_E_RENEW_FTELL]"},
    {CCC_E_RENEW_TOO_BIG, 1203, "The certificate file is too big"},
    {CCC_E_RENEW_CALLOC, 1204, "Internal error - [CCC_E_RENEW_CALLOC]"},
    {CCC_E_RENEW_FREAD, 1205, "Internal error - [CCC_E_RENEW_FREAD]"},
    {CCC_E_RENEW_PASSWORD_TOO_LONG, 1206, "The password you've selected is too long"},
    {CCC_E_RENEW_CALLOC2, 1207, "Internal error - [CCC_E_RENEW_CALLOC2]"},
    {CCC_E_RENEW_UNEXPECTED, 1208, "Received an unexpected response from server"},
    {CCC_E_RENEW_SERVER, 1209, "Server internal error"},
    {CCC_E_RENEW_REFUSED, 1210, "The server returned an error"},
    {CCC_E_RENEW_CALLOC3, 1211, "Internal error - [CCC_E_RENEW_CALLOC3]"},
    {CCC_E_RENEW_OPEN_WRITE, 1212, "The certificate file could not be opened for write"},
    {CCC_E_RENEW_WRITE, 1213, "Could not write to the certificate file"},
    {CCC_E_NAC_HELLO, 1301, "Failed in NAC hello command"},
    {CCC_E_NAC_HELLO_PORTAL_LIST_ALLOC, 1302, "Internal error - [CCC_E_NAC_HELLO_PORTAL_LIST_ALLOC]"},
    {CCC_E_NAC_TOO_MANY_PORTALS, 1303, "Too many portals"},
    {CCC_E_NAC_AUTH, 1400, "Failed in auth command"},
    {CCC_E_AUTH_CALLOC, 1401, "Internal error - [CCC_E_AUTH_CALLOC]"},
    {CCC_E_NAC_AUTH_REJECTED, 1402, "Authentication failed. Please check your credentials"},
    {CCC_E_NAC_WRONG_CREDENTIALS, 1403, "Wrong credentials"},
    {CCC_E_NAC_AUTH_METHODS, 1500, "Failed to get supported authentication methods command"},
    {CCC_E_NAC_AUTH_METHOD_UNSUPPORTED, 1501, "The authentication method is not supported"},
    {CCC_E_NAC_SETTINGS, 1600, "Failed in NAC settings command"},
    {CCC_E_NAC_KEEPALIVE, 1700, "Failed in keep-alive command"},
    {CCC_E_NAC_IP_CHANGED, 1702, "Client IP has changed, the client should restart session"},
    {CCC_E_NAC_CONFIG_CHANGED, 1703, "The session configuration has changed, please ask for the new configuration"},
    {CCC_E_NAC_UPGRADE_REQUIRED, 1704, "Client upgrade is required"},
    {CCC_E_NAC_LOGOUT, 1800, "Failed in NAC logout command"},
    {CCC_E_NAC_SESSION_UNKNOWN, 1801, "The session ID is unkown"},
    // clang-format on
};

// Each test gets the library initialized and one NAC session; TearDown destroys the session before
// shutting the library down, the reverse of SetUp.
class ErrorMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ccc_lib_init();
        // The tests only set and read the session's error fields, so these arguments need only
        // produce a session.
        s = ccc_nac_init("h", 0, 0, "", "", "");
        // A fatal failure here ends SetUp before the test body could use a null session.
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        ccc_destroy(s);
        ccc_lib_destroy();
    }
    // Starts null so the pointer has a defined value if SetUp fails before assigning it.
    ccc_session *s = nullptr;
};

TEST_F(ErrorMessageTest, EveryNamedCodeHasItsNumberAndText) {
    // Collects the numbers, so two rows sharing a number count once and shrink the set.
    std::set<int32_t> codes;
    for (const auto &expected : kAllCodes) {
        // Labels each failure with the row's number, which names the code that broke.
        SCOPED_TRACE(expected.number);
        // Compares the enum constant itself with the fixed number; renumbering a constant in the
        // header fails here.
        EXPECT_EQ(expected.name, expected.number);
        // Sets the code on the session and reads it back through both ccc_error and ccc_error_msg,
        // so the stored number and the message table are checked together.
        ccc_error_set(s, expected.name);
        EXPECT_EQ(ccc_error(s), expected.number);
        EXPECT_STREQ(ccc_error_msg(s), expected.message);
        codes.insert(expected.name);
    }
    // 141 is the number of rows: a new code needs a new row and a new count, and a duplicate or
    // dropped row makes the size differ.
    EXPECT_EQ(codes.size(), 141u);
}

// Checks which text wins when a session carries both a code and server text in error_desc.
TEST_F(ErrorMessageTest, DecisionOrder) {
    // One case: the code to set, the text placed in error_desc as if sent by the server, and the
    // message expected.
    struct Case {
        int32_t code;
        const char *errorDesc;
        const char *message;
    };
    // Rules traced by these rows: code 0 (CCC_E_NONE) ignores server text and gives its own
    // message; for another code a non-empty server text is returned as is; with empty text a named
    // code gives its table text, and an unnamed one, below -1 like -2, in a gap like 999 or past
    // the last code like 1802, gives "Unexpected error".
    const Case cases[] = {
        {CCC_E_NONE, "server text", "Internal error - [CCC_E_NONE]"},
        {CCC_E_NAC_CONFIG_CHANGED, "Please ask again", "Please ask again"},
        {999, "", "Unexpected error"},
        {CCC_E_NULL, "", "Internal error - [CCC_E_NULL]"},
        {-2, "", "Unexpected error"},
        {1802, "", "Unexpected error"},
        {CCC_E_NAC_SESSION_UNKNOWN, "", "The session ID is unkown"},
    };
    // All cases share one session, so each case writes its own error_desc, empty string included,
    // to clear the text left by the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The code is set first and error_desc written after, so whatever ccc_error_set leaves in
        // error_desc is replaced by the case's text.
        ccc_error_set(s, c.code);
        std::strcpy(s->error_desc, c.errorDesc);
        // The message is decided from the code and error_desc as they stand at this call.
        EXPECT_STREQ(ccc_error_msg(s), c.message);
    }
}

} // namespace

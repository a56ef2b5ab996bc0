// The fixed message of every protocol error code, and the message of a session's
// current error.
#include "internal.h"

#include <stddef.h>

extern "C" {

// One row of the message table: a protocol error code and the fixed English text shown for it.
typedef struct ccc_error_entry {
    // Key of the binary search in ccc_error_text; rows must appear in ascending order of this
    // value.
    int32_t code;
    // Points to a string literal with static storage, so callers can keep the returned pointer
    // indefinitely and must not free it.
    const char *message;
} ccc_error_entry;

// Sorted by code; several codes share a text on purpose (700 and 1400, for one).
static const ccc_error_entry ccc_error_table[] = {
    {CCC_E_NULL, "Internal error - [CCC_E_NULL]"},
    {CCC_E_NONE, "Internal error - [CCC_E_NONE]"},
    {CCC_E_GENERAL, "Internal error - [CCC_E_GENERAL]"},
    {CCC_E_NETWORK_SOCKET, "Internal error - [CCC_E_NETWORK_SOCKET]"},
    {CCC_E_NETWORK_UNBLOCK, "Internal error - [CCC_E_NETWORK_UNBLOCK]"},
    {CCC_E_NETWORK_RESOLVE,
     "Failed to resolve the site's address. Please verify the address and check your Internet connection"},
    {CCC_E_NETWORK_CONNECT,
     "Failed to connect to the site. Please verify the address and check your Internet connection"},
    {CCC_E_NETWORK_TIMEOUT,
     "Connection to the site timed out. Please verify the address and check your Internet connection"},
    {CCC_E_NETWORK_BLOCK, "Internal error - [CCC_E_NETWORK_BLOCK]"},
    {CCC_E_PROXY_SEND,
     "Failed to send data to the proxy server. Please verify your proxy settings and check your "
     "Internet connection"},
    {CCC_E_PROXY_READ,
     "Failed to read data from the proxy server. Please verify your proxy settings and check your "
     "Internet connection"},
    {CCC_E_PROXY_RESOLVE,
     "Failed to resolve the proxy address. Please verify your proxy settings and check your Internet "
     "connection"},
    {CCC_E_NETWORK_GETNAME, "Internal error - [CCC_E_NETWORK_GETNAME]"},
    {CCC_E_SSL_CTX, "Internal error - [CCC_E_SSL_CTX]"},
    {CCC_E_SSL_NEW, "Internal error - [CCC_E_SSL_NEW]"},
    {CCC_E_SSL_FD, "Internal error - [CCC_E_SSL_FD]"},
    {CCC_E_SSL_USE_CERT, "Internal error - [CCC_E_SSL_USE_CERT]"},
    {CCC_E_SSL_USE_PKEY, "Internal error - [CCC_E_SSL_USE_PKEY]"},
    {CCC_E_SSL_CONNECT, "SSL error - failed to connect"},
    {CCC_E_SSL_NO_PEER_CERT, "SSL error - Could not retrieve the site's certificate"},
    {CCC_E_SSL_CN_TOO_LONG, "SSL error - The site's name is too long"},
    {CCC_E_SSL_CN_MALFORMED, "SSL error - The site's name is malformed"},
    {CCC_E_SSL_CN_CHANGED, "The site's name has changed"},
    {CCC_E_SSL_READ, "SSL error - Failed to read data from the site. Check your connection"},
    {CCC_E_SSL_WRITE, "SSL error - Failed to send data to the site. Check your connection"},
    {CCC_E_SSL_FINGERPRINT, "The site used an invalid fingerprint"},
    {CCC_E_SSL_NO_ISSUER_CERT, "SSL error - could not build a certificate chain"},
    {CCC_E_SSL_CERT_SIGNATURE_UNREADABLE, "SSL error - invalid certificate [signature]"},
    {CCC_E_SSL_ISSUER_KEY_UNREADABLE, "SSL erorr - invalid certificate [public key]"},
    {CCC_E_SSL_CERT_SIGNATURE, "SSL error - a certificate signature is invalid"},
    {CCC_E_SSL_CERT_NOT_YET_VALID, "SSL error - a certificate is not yet valid. Check your system clock"},
    {CCC_E_SSL_CERT_EXPIRED, "SSL error - a certificate has expired. Check your system clock"},
    {CCC_E_SSL_CERT_NOT_BEFORE, "SSL error - invalid certificate - [not before]"},
    {CCC_E_SSL_CERT_NOT_AFTER, "SSL error - invalid certificate - [not after]"},
    {CCC_E_SSL_OUT_OF_MEM, "Internal error - [CCC_E_SSL_OUT_OF_MEM]"},
    {CCC_E_SSL_SELF_SIGNED, "SSL error - the site is using a self signed certificate"},
    {CCC_E_SSL_NO_TRUSTED_ROOT, "SSL error - missing a trusted root CA certificate"},
    {CCC_E_SSL_LEAF_SIGNATURE, "SSL error - could not verify the site's certificate signature"},
    {CCC_E_SSL_CHAIN_TOO_LONG, "SSL error - certificate chain is too long"},
    {CCC_E_SSL_CERT_REVOKED, "SSL error - a certificate has been revoked"},
    {CCC_E_SSL_INVALID_CA, "SSL error - a CA certificate is invalid"},
    {CCC_E_SSL_PATH_LENGTH, "SSL erorr - invalid certificate [basic constraints]"},
    {CCC_E_SSL_INVALID_PURPOSE, "SSL erorr - invalid certificate [purpose]"},
    {CCC_E_SSL_ROOT_UNTRUSTED, "SSL error - the root CA is not trusted for the given purpose"},
    {CCC_E_SSL_ROOT_REJECTED, "SSL error - the root CA is marked to reject the given purpose"},
    {CCC_E_SSL_CRITICAL_EXTENSION, "SSL error - an unexpected critical extnesion"},
    {CCC_E_SSL_INVALID_NON_CA, "SSL error - [X509_V_ERR_INVALID_NON_CA]"},
    {CCC_E_SSL_PROXY_PATH_LENGTH, "SSL error - [X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED]"},
    {CCC_E_SSL_KEYUSAGE_NO_DIGITAL_SIGNATURE, "SSL error - [X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE]"},
    {CCC_E_SSL_PROXY_CERTIFICATES_NOT_ALLOWED, "SSL error - [X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED]"},
    {CCC_E_SSL_INVALID_EXTENSION, "SSL error - [X509_V_ERR_INVALID_EXTENSION]"},
    {CCC_E_SSL_INVALID_POLICY_EXTENSION, "SSL error - [X509_V_ERR_INVALID_POLICY_EXTENSION]"},
    {CCC_E_SSL_NO_EXPLICIT_POLICY, "SSL error - [X509_V_ERR_NO_EXPLICIT_POLICY]"},
    {CCC_E_SSL_UNNESTED_RESOURCE, "SSL error - [X509_V_ERR_UNNESTED_RESOURCE]"},
    {CCC_E_SSL_APPLICATION_VERIFICATION, "SSL error - [X509_V_ERR_APPLICATION_VERIFICATION]"},
    {CCC_E_SSL_FAILED_TO_GET_CN, "SSL error - [CCC_E_SSL_FAILED_TO_GET_CN]"},
    {CCC_E_SSL_UNKNOWN_CA,
     "The site does not recognize your CA. Please check that you are using the right certificate"},
    {CCC_E_CERT_OPEN, "Unable to open the certificate file"},
    {CCC_E_CERT_CORRUPT, "The certificate file seems to be corrupt"},
    {CCC_E_CERT_PASSWORD, "Incorrect password"},
    {CCC_E_CERT_NOT_YET_VALID, "Your certificate is not yet valid. Check your system time"},
    {CCC_E_CERT_EXPIRED, "Your certificate has expired. Check your system time"},
    {CCC_E_CERT_NO_KEY, "The private key is missing. The file might be malformed"},
    {CCC_E_CERT_NO_CERT, "Could not find a certificate. The file might be malformed"},
    {CCC_E_REQUEST_SEND_HEADER, "Failed to send request header"},
    {CCC_E_REQUEST_SEND_BODY, "Failed to send request body"},
    {CCC_E_REQUEST_CONTENT_LENGTH, "Malformed reply from site (content-length)"},
    {CCC_E_REQUEST_ALLOC, "Internal error - [CCC_E_REQUEST_ALLOC]"},
    {CCC_E_REQUEST_READ_BODY, "Failed to read reply body"},
    {CCC_E_REQUEST_PARSE, "Failed to parse response"},
    {CCC_E_RESP_MISSING, "Failed to parse response - malformed attribute"},
    {CCC_E_RESP_TOO_LARGE, "Failed to parse response - malformed string"},
    {CCC_E_RESP_OSTRING, "Failed to parse response - malformed ostring"},
    {CCC_E_RESP_ADDRESS, "Failed to parse response - malformed address"},
    {CCC_E_RESP_UINT, "Failed to parse response - malformed uint"},
    {CCC_E_RESP_INT, "Failed to parse response - malformed int"},
    {CCC_E_RESP_BUFFER, "Failed to parse response - malformed buffer"},
    {CCC_E_HELLO, "Failed in hello command"},
    {CCC_E_UPGRADE_STATUS, "Failed to parse upgrade mode"},
    {CCC_E_LOCATION, "Failed in locate command"},
    {CCC_E_LOCATION_PARSE, "Failed to parse location information from the site"},
    {CCC_E_LOCATION_INSIDE, "Disconnected: The site's resources are already available"},
    {CCC_E_AUTH, "Failed in auth command"},
    {CCC_E_AUTH_USER_TOO_LONG, "User name is too long"},
    {CCC_E_AUTH_PASSWORD_TOO_LONG, "Password is too long"},
    {CCC_E_AUTH_REFUSED, "Authentication failed. Please check your credentials"},
    {CCC_E_AUTH_METHOD, "The authentication method is not supported"},
    {CCC_E_AUTH_ANSWER_TOO_LONG, "Credentials are too long"},
    {CCC_E_AUTH_UNEXPECTED_AUTHN_STAT, "Internal error - [CCC_E_AUTH_UNEXPECTED_AUTHN_STAT]"},
    {CCC_E_MISSING_RSA_TOKEN, "Internal error - [CCC_E_MISSING_RSA_TOKEN]"},
    {CCC_E_SETTINGS, "Failed in settings command"},
    {CCC_E_SETTINGS_ALLOC, "Internal error - [CCC_E_SETTINGS_ALLOC]"},
    {CCC_E_POLICY_RULES, "Failed to parse policy rules"},
    {CCC_E_KMP, "Failed in kmp command"},
    {CCC_E_KMP_REFUSED, "KMP server returned an error"},
    {CCC_E_KMP_ENC_KEY_LENGTH, "Mismatch in encryption key lengths"},
    {CCC_E_KMP_AUTH_KEY_LENGTH, "Mismatch in authentication key lengths"},
    {CCC_E_ENROLL, "Failed to enroll for a certificate"},
    {CCC_E_ENROLL_REG_KEY_TOO_LONG, "The registration key is too long"},
    {CCC_E_ENROLL_PASSWORD_TOO_LONG, "The password you've selected is too long"},
    {CCC_E_ENROLL_ALLOC, "Internal error - [CCC_E_ENROLL_ALLOC]"},
    {CCC_E_ENROLL_FILE_EXISTS, "The certificate file already exists"},
    {CCC_E_ENROLL_OPEN, "Failed to open the certificate file for writing"},
    {CCC_E_ENROLL_WRITE, "Failed to write the certificate file"},
    {CCC_E_ENROLL_REG_KEY_MALFORMED, "The registration key is malformed"},
    {CCC_E_ENROLL_SERVER, "Server internal error"},
    {CCC_E_ENROLL_UNEXPECTED, "Received an unexpected response from server"},
    {CCC_E_CLIENT_BAD_FORMAT, "The client sent a malformed request"},
    {CCC_E_CLIENT_INVALID_CERT, "The site could not validate your certificate"},
    {CCC_E_CLIENT_DISABLED, "The site does not support this client"},
    {CCC_E_CERT_AUTH_NOT_ALLOWED, "The server does not support certificate authentication"},
    {CCC_E_RENEW_OPEN, "The certificate file is missing or could not be read"},
    {CCC_E_RENEW_FSEEK, "Internal error - [CCC_E_RENEW_FSEEK]"},
    {CCC_E_RENEW_FTELL, "Internal error - [CCC_E_RENEW_FTELL]"},
    {CCC_E_RENEW_TOO_BIG, "The certificate file is too big"},
    {CCC_E_RENEW_CALLOC, "Internal error - [CCC_E_RENEW_CALLOC]"},
    {CCC_E_RENEW_FREAD, "Internal error - [CCC_E_RENEW_FREAD]"},
    {CCC_E_RENEW_PASSWORD_TOO_LONG, "The password you've selected is too long"},
    {CCC_E_RENEW_CALLOC2, "Internal error - [CCC_E_RENEW_CALLOC2]"},
    {CCC_E_RENEW_UNEXPECTED, "Received an unexpected response from server"},
    {CCC_E_RENEW_SERVER, "Server internal error"},
    {CCC_E_RENEW_REFUSED, "The server returned an error"},
    {CCC_E_RENEW_CALLOC3, "Internal error - [CCC_E_RENEW_CALLOC3]"},
    {CCC_E_RENEW_OPEN_WRITE, "The certificate file could not be opened for write"},
    {CCC_E_RENEW_WRITE, "Could not write to the certificate file"},
    {CCC_E_NAC_HELLO, "Failed in NAC hello command"},
    {CCC_E_NAC_HELLO_PORTAL_LIST_ALLOC, "Internal error - [CCC_E_NAC_HELLO_PORTAL_LIST_ALLOC]"},
    {CCC_E_NAC_TOO_MANY_PORTALS, "Too many portals"},
    {CCC_E_NAC_AUTH, "Failed in auth command"},
    {CCC_E_AUTH_CALLOC, "Internal error - [CCC_E_AUTH_CALLOC]"},
    {CCC_E_NAC_AUTH_REJECTED, "Authentication failed. Please check your credentials"},
    {CCC_E_NAC_WRONG_CREDENTIALS, "Wrong credentials"},
    {CCC_E_NAC_AUTH_METHODS, "Failed to get supported authentication methods command"},
    {CCC_E_NAC_AUTH_METHOD_UNSUPPORTED, "The authentication method is not supported"},
    {CCC_E_NAC_SETTINGS, "Failed in NAC settings command"},
    {CCC_E_NAC_KEEPALIVE, "Failed in keep-alive command"},
    {CCC_E_NAC_IP_CHANGED, "Client IP has changed, the client should restart session"},
    {CCC_E_NAC_CONFIG_CHANGED, "The session configuration has changed, please ask for the new configuration"},
    {CCC_E_NAC_UPGRADE_REQUIRED, "Client upgrade is required"},
    {CCC_E_NAC_LOGOUT, "Failed in NAC logout command"},
    {CCC_E_NAC_SESSION_UNKNOWN, "The session ID is unkown"},
};
// Binary search over the rows, narrowing the half-open range [low, high) each step. A code that is
// in the table returns its text; any other code returns "Unexpected error". The search only finds
// rows when codes ascend: one row out of order can hide itself or its neighbours and make them
// read as unknown.
static const char *ccc_error_text(int32_t code) {
    size_t low = 0;
    // high starts one past the last row, so the whole table is searched and an empty range ends
    // the loop.
    size_t high = sizeof(ccc_error_table) / sizeof(ccc_error_table[0]);
    while (low < high) {
        // low + (high - low) / 2 stays inside the range without forming low + high. With low 0 and
        // high 9 it picks row 4; if row 4's code is smaller than the target, low becomes 5 and the
        // next middle is 7.
        size_t middle = low + (high - low) / 2;
        if (ccc_error_table[middle].code == code) return ccc_error_table[middle].message;
        // Moving low past middle and setting high to middle both shrink the range by at least one
        // row, so the loop always ends.
        if (ccc_error_table[middle].code < code)
            low = middle + 1;
        else
            high = middle;
    }
    // Reached when the range empties without a match, for example for a gateway code the table
    // does not list.
    return "Unexpected error";
}

// Returns the text for the session's current error. Success always gives the table text for
// CCC_E_NONE; otherwise a stored description wins over the table text. The returned pointer is
// either a static literal or the session's own buffer, so it stays valid only as long as the
// session and its error_desc are unchanged.
const char *ccc_error_msg(ccc_session *s) {
    if (!s) {
        // A null session is logged and answered with a fixed literal, without any table lookup.
        CCC_LOG("%s: null object", __func__);
        return "Internal error - null object";
    }
    // A leftover server text must not turn a success into an error message.
    if (s->error == CCC_E_NONE) return ccc_error_text(CCC_E_NONE);
    // A non-empty error_desc is returned as is, in place of the fixed text for the code. An
    // example is the null reg_key text that ccc_enroll_ex stores.
    if (s->error_desc[0] != '\0') return s->error_desc;
    // With no description stored, the code alone selects the text, falling back to "Unexpected
    // error" for codes not in the table.
    return ccc_error_text(s->error);
}

} // extern "C"

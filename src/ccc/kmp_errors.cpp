// The texts of the gateway's key-management refusal codes.
#include <cstdio>

#include "tunnel_internal.h"

namespace {

struct KmpText {
    int32_t code;
    const char *text;
};

const KmpText kTexts[] = {
    {0, "OK"},
    {1000, "Internal error - CCCKMP_INTERNAL_1000"},
    {1001, "Internal error - CCCKMP_INTERNAL_1001"},
    {1002, "Internal error - CCCKMP_INTERNAL_1002"},
    {1003, "Internal error - CCCKMP_INTERNAL_1003"},
    {1004, "Internal error - CCCKMP_INTERNAL_1004"},
    {1005, "Internal error - CCCKMP_INTERNAL_1005"},
    {1006, "Internal error - CCCKMP_INTERNAL_1006"},
    {1007, "Internal error - CCCKMP_INTERNAL_1007"},
    {1008, "Internal error - CCCKMP_INTERNAL_1008"},
    {1009, "Internal error - CCCKMP_INTERNAL_1009"},
    {1010, "Internal error - CCCKMP_INTERNAL_1010"},
    {2000, "The session has expired"},
    {2001, "The session is about to expire"},
    {2002, "Failed to allocate an IP address"},
    {2003, "The site is not configured to support this client"},
    {2004, "Internal error - CCCKMP_CLIENT_SESSION_COOKIE_INVALID"},
    {2005, "Internal error - CCCKMP_SESSION_ID_IS_MISSING"},
    {2006, "Internal error - CCCKMP_NO_SUCH_SESSION"},
    {2007, "Internal error - CCCKMP_MISSING_USER_NAME"},
    {2008, "Your client is running an unsupported operating system"},
    {2009, "CCCKMP: Internal error (CCCKMP_MISSING_AUTH_METHOD)"},
    {2010, "Malformed message received (CCCKMP_MISSING_PEER_SPI)"},
    {2011, "CCCKMP: Internal error (CCCKMP_FAILED_TO_READ_USER_SET)"},
    {2012, "CCCKMP: Internal error (CCCKMP_FAILED_TO_RETRIEVE_EXP_TIME)"},
    {2013, "The user is not a member of the office mode group"},
};

} // namespace

extern "C" {

// Finds the text of a refusal code by a linear scan of kTexts and returns the first entry whose
// code matches. Any code not in the table, negative ones included, gives "Unexpected". Every
// result is a string literal with static lifetime, so the caller must neither free nor change it.
const char *kmp_error_text(int32_t code) {
    for (const auto &entry : kTexts)
        if (entry.code == code) return entry.text;
    return "Unexpected";
}

} // extern "C"

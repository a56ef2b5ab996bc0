// The rule for the password that protects an enrolled PKCS#12 file.
#include <cstring>

#include "internal.h"

namespace {

// Matches the length stated in ccc_password_constraint's text.
constexpr int kMinLength = 6;

} // namespace

extern "C" {

const char *ccc_password_constraint(void) {
    return "The password can have only ASCII characters, must have at least 6 characters, one digit, one "
           "upper case letter and one lower case letter";
}

// Returns 0 when valid and -1 otherwise. A null password is treated as empty and so fails as too
// short.
int ccc_is_valid_password(const char *password) {
    const char *logname = "ccc_is_valid_password";
    if (!password) password = "";
    const size_t length = strlen(password);
    if (ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: strlen %d\n", logname, static_cast<int>(length));
    int digits = 0, lower = 0, upper = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(password[i]);
        // Any byte with its high bit set, such as each byte of a UTF-8 accented letter, rejects
        // the password at once.
        if (c & 0x80) {
            if (ccc_debug_level != 0)
                g_loggingFunctionln(logname, __LINE__, "%s: non ascii character\n", logname);
            return -1;
        }
        // Each comparison adds 1 or 0. Other printable characters count only toward length, so
        // "Ab1!!!" passes.
        digits += c >= '0' && c <= '9';
        upper += c >= 'A' && c <= 'Z';
        lower += c >= 'a' && c <= 'z';
    }
    if (ccc_debug_level != 0)
        g_loggingFunctionln(logname, __LINE__, "%s: len %d ndigit %d nlower %d nupper %d\n", logname,
                            static_cast<int>(length), digits, lower, upper);
    // The first failed test, checked in the order length, lower, upper, digit, is the one logged.
    // For example, "abc" is reported only as too short.
    const char *fault = static_cast<int>(length) < kMinLength ? "%s: too short\n"
                        : lower == 0                          ? "%s: no lower case\n"
                        : upper == 0                          ? "%s: no upper case\n"
                        : digits == 0                         ? "%s: no digit\n"
                                                              : nullptr;
    if (fault) {
        if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, fault, logname);
        return -1;
    }
    if (ccc_debug_level != 0) g_loggingFunctionln(logname, __LINE__, "%s: valid \n", logname);
    return 0;
}

} // extern "C"

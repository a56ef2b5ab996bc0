// Reading the password an item holds, with the rules every reader follows: at
// most its first 1023 bytes, up to a NUL byte, and only if that is UTF-8.
#pragma once

#include "platform/SecretText.h"

#include <optional>
#include <string>

typedef struct _SecretItem SecretItem;

namespace sentrel::keyring {

// The password, empty when the secret is not UTF-8 text; nothing when the
// service does not hand the secret out (a locked item the user did not
// unlock), with *code and *message (if given) set from the service's error,
// -1 and empty when it gave none.
std::optional<platform::SecretText> readItemPassword(SecretItem *item, int *code, std::string *message);

} // namespace sentrel::keyring

// AGKeychain's one operation that takes a libsecret item. Such an item only
// exists in the process that holds the connection to the secret service, and
// the agent keeps no such connection (libsecret and GIO stay out of it: the
// keyring helper talks to the service). So this file is built into
// sentrel-keyring-helper, which reads every password through it, and into
// the tests that call it, never into the agent.
#include "engine/AGKeychain.h"
#include "keyring-helper/ItemPassword.h"
#include "platform/KeyringProtocol.h"

// GLib's D-Bus headers name a struct member "signals", which Qt defines as a
// keyword macro.
#undef signals
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace sentrel {

namespace keyring {

namespace {

struct ValueDeleter {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

} // namespace

std::optional<platform::SecretText> readItemPassword(SecretItem *item, int *code, std::string *message) {
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        GError *error = nullptr;
        secret_item_load_secret_sync(item, nullptr, &error);
        value.reset(secret_item_get_secret(item));
        if (!value) {
            if (code) *code = error ? error->code : -1;
            if (message) *message = error ? error->message : "";
            if (error) g_error_free(error);
            return std::nullopt;
        }
        if (error) g_error_free(error);
    }
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    if (!bytes || length == 0) return platform::SecretText();
    const gsize limit = std::min<gsize>(length, platform::kMaxKeyringPasswordBytes);
    const void *nul = std::memchr(bytes, '\0', limit);
    const gsize taken = nul ? static_cast<gsize>(static_cast<const char *>(nul) - bytes) : limit;
    const std::string_view text(bytes, taken);
    if (!platform::isUtf8Text(text)) return platform::SecretText();
    return platform::SecretText(text);
}

} // namespace keyring

std::optional<platform::SecretText> AGKeychain::getPasswordFromSecKeychainItemRef(SecretItem *item) {
    if (!item) return std::nullopt;
    return keyring::readItemPassword(item, nullptr, nullptr);
}

} // namespace sentrel

#include "engine/AGKeychain.h"

#include "log/DebuggingMessages.h"

#include <QStringDecoder>

// GLib's D-Bus headers name a struct member "signals", which Qt defines as a
// keyword macro.
#undef signals
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace sentrel {

namespace {

// Longest password handed out, in bytes.
constexpr gsize kMaxPasswordBytes = 1023;

// Items are matched on these three attributes only; the schema name is
// stored with new items but not required when searching, so items made by
// other tools (secret-tool, an older agent) are found too.
const SecretSchema *credentialSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "org.sentrel.Credentials";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"label", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"description", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

struct ItemListDeleter {
    void operator()(GList *list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

struct ValueDeleter {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// The three attributes as the service wants them. The UTF-8 copies live as
// long as this object, which must outlive every call that uses table().
class Attributes {
public:
    Attributes(const QString &itemName, const QString &itemKind, const QString &username)
        : label_(itemName.toUtf8()), description_(itemKind.toUtf8()), account_(username.toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char *>("label"), label_.data());
        g_hash_table_insert(table_, const_cast<char *>("description"), description_.data());
        g_hash_table_insert(table_, const_cast<char *>("account"), account_.data());
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes &) = delete;
    Attributes &operator=(const Attributes &) = delete;

    GHashTable *table() const { return table_; }

private:
    QByteArray label_, description_, account_;
    GHashTable *table_;
};

// libsecret keeps one shared service object per process, and setting it up
// from two threads at once (a front end asking whether the store is there
// while the engine's queue reads the password) can leave one caller with no
// service and the other waiting on an unlock prompt that never completes.
// Calls are few and short, so they take turns.
std::recursive_mutex &storeMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

int codeOf(const GError *error) {
    return error ? error->code : -1;
}
const char *messageOf(const GError *error) {
    return error ? error->message : "unknown error";
}

// A search for matching items. Fails (false, *error set) when the service
// cannot be reached or refuses the search.
bool searchItems(const Attributes &attributes, SecretSearchFlags flags, ItemList *items, ErrorPtr *error) {
    GError *raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) {
        error->reset(raw);
        return false;
    }
    GList *found = secret_service_search_sync(service.get(), credentialSchema(), attributes.table(),
                                              SecretSearchFlags(SECRET_SEARCH_ALL | flags), nullptr, &raw);
    if (raw) {
        g_list_free_full(found, g_object_unref);
        error->reset(raw);
        return false;
    }
    items->reset(found);
    return true;
}

// Whether bytes are well-formed UTF-8. Decodes into a buffer that is
// cleansed afterwards, so no copy of the password stays behind.
bool isUtf8(const char *bytes, gsize length) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    std::vector<QChar> buffer(length + 1);
    decoder.appendToBuffer(buffer.data(), QByteArrayView(bytes, static_cast<qsizetype>(length)));
    OPENSSL_cleanse(buffer.data(), buffer.size() * sizeof(QChar));
    return !decoder.hasError();
}

} // namespace

bool AGKeychain::isStoreReachable(QString *reason) {
    std::lock_guard lock(storeMutex());
    GError *raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (service) return true;
    SENTREL_LOG("secret service: %s", messageOf(error.get()));
    if (reason) *reason = QString::fromUtf8(messageOf(error.get()));
    return false;
}

bool AGKeychain::checkForExistanceOfKeychainItem(const QString &itemName, const QString &itemKind,
                                                 const QString &username) {
    std::lock_guard lock(storeMutex());
    Attributes attributes(itemName, itemKind, username);
    ItemList items;
    ErrorPtr error;
    if (!searchItems(attributes, SECRET_SEARCH_NONE, &items, &error)) {
        SENTREL_LOG("status %d from SecKeychainSearchCreateFromAttributes\n", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return false;
    }
    const int count = static_cast<int>(g_list_length(items.get()));
    SENTREL_LOG("%d items found\n", count);
    return count != 0;
}

bool AGKeychain::addKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                 const platform::SecretText &password) {
    std::lock_guard lock(storeMutex());
    Attributes attributes(itemName, itemKind, username);
    const QByteArray label = itemName.toUtf8();
    GError *raw = nullptr;
    // The default alias lets the service create the default collection when
    // there is none yet and unlock it when it is locked.
    const gboolean stored =
        secret_password_storev_sync(credentialSchema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                                    label.constData(), password.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) {
        SENTREL_LOG("Error creating new item: %d\n", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return false;
    }
    return true;
}

bool AGKeychain::modifyKeychainItem(const QString &itemName, const QString &itemKind, const QString &username,
                                    const platform::SecretText &newPassword) {
    std::lock_guard lock(storeMutex());
    Attributes attributes(itemName, itemKind, username);
    ItemList items;
    ErrorPtr error;
    if (!searchItems(attributes, SECRET_SEARCH_UNLOCK, &items, &error)) {
        SENTREL_LOG("Error modifying item: %d", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return false;
    }
    if (!items) return false;
    auto *item = static_cast<SecretItem *>(items->data);
    ValuePtr value(
        secret_value_new(newPassword.c_str(), static_cast<gssize>(newPassword.size()), "text/plain"));
    GError *raw = nullptr;
    const gboolean replaced = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
    error.reset(raw);
    if (!replaced) {
        SENTREL_LOG("Error modifying item: %d", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return false;
    }
    return true;
}

bool AGKeychain::deleteKeychainItem(const QString &itemName, const QString &itemKind,
                                    const QString &username) {
    std::lock_guard lock(storeMutex());
    Attributes attributes(itemName, itemKind, username);
    ItemList items;
    ErrorPtr error;
    // A store that cannot be searched may still hold the item: that is a
    // failure to delete, not "nothing to delete". A locked item is unlocked
    // first (the service asks the user), as the service may refuse to delete
    // it otherwise.
    if (!searchItems(attributes, SECRET_SEARCH_UNLOCK, &items, &error)) {
        SENTREL_LOG("Error deleting item: %d\n", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return false;
    }
    if (!items) return true;
    auto *item = static_cast<SecretItem *>(g_list_last(items.get())->data);
    GError *raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw);
    error.reset(raw);
    if (!deleted) {
        SENTREL_LOG("Error deleting item: %d\n", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return false;
    }
    return true;
}

std::optional<platform::SecretText> AGKeychain::getPasswordFromKeychainItem(const QString &itemName,
                                                                            const QString &itemKind,
                                                                            const QString &username) {
    std::lock_guard lock(storeMutex());
    Attributes attributes(itemName, itemKind, username);
    ItemList items;
    ErrorPtr error;
    if (!searchItems(attributes, SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), &items,
                     &error)) {
        SENTREL_LOG("SecKeychainSearchCreateFromAttributes failed, error %d\n", codeOf(error.get()));
        SENTREL_LOG("secret service: %s", messageOf(error.get()));
        return std::nullopt;
    }
    if (!items) return std::nullopt;
    std::optional<platform::SecretText> password =
        getPasswordFromSecKeychainItemRef(static_cast<SecretItem *>(items->data));
    if (!password) return platform::SecretText();
    return password;
}

std::optional<platform::SecretText> AGKeychain::getPasswordFromSecKeychainItemRef(SecretItem *item) {
    std::lock_guard lock(storeMutex());
    if (!item) return std::nullopt;
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        GError *raw = nullptr;
        secret_item_load_secret_sync(item, nullptr, &raw);
        ErrorPtr error(raw);
        value.reset(secret_item_get_secret(item));
        if (!value) {
            SENTREL_LOG("Error = %d\n", codeOf(error.get()));
            if (error) SENTREL_LOG("secret service: %s", messageOf(error.get()));
            return std::nullopt;
        }
    }
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    if (!bytes || length == 0) return platform::SecretText();
    const gsize limit = std::min(length, kMaxPasswordBytes);
    const void *nul = std::memchr(bytes, '\0', limit);
    const gsize taken = nul ? static_cast<gsize>(static_cast<const char *>(nul) - bytes) : limit;
    if (!isUtf8(bytes, taken)) return platform::SecretText();
    return platform::SecretText(std::string_view(bytes, taken));
}

} // namespace sentrel

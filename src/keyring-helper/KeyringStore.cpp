/*
 * Carries out one keyring request against the secret service through libsecret's synchronous calls
 * and turns the outcome into a reply. carryOut picks the operation; each one builds the
 * three-attribute table from the request, then searches or stores through a service handle it
 * obtains itself, and a GError becomes a Failed reply with its code and a shortened message. Every
 * GLib object is held by a unique_ptr with a matching deleter, so each early return releases what
 * was obtained. Read and Peek share one path and differ only in whether the search may unlock
 * items.
 */
#include "keyring-helper/KeyringStore.h"

#include "keyring-helper/ItemPassword.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace sentrel::keyring {

using platform::KeyringOperation;
using platform::KeyringReply;
using platform::KeyringRequest;
using platform::KeyringStatus;

namespace {

// Items are matched on these three attributes only; the schema name is
// stored with new items but not required when searching, so items made by
// other tools (secret-tool, an older agent) are found too.
const SecretSchema *credentialSchema() {
    // The lambda runs once, at the first call; the memset zeroes every attribute slot after the
    // third, and that zeroed slot ends libsecret's attribute list.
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

struct TableDeleter {
    void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableDeleter>;

// The three attributes as the service wants them; the strings belong to the
// request, which outlives every call that uses the table.
TablePtr attributesOf(const KeyringRequest &request) {
    // No destroy functions are given, so the table neither copies nor frees its keys and values,
    // and unref only releases the table itself.
    TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char *>("label"), const_cast<char *>(request.label.c_str()));
    g_hash_table_insert(table.get(), const_cast<char *>("description"),
                        const_cast<char *>(request.description.c_str()));
    g_hash_table_insert(table.get(), const_cast<char *>("account"),
                        const_cast<char *>(request.account.c_str()));
    return table;
}

KeyringReply failed(const GError *error) {
    KeyringReply reply;
    reply.status = KeyringStatus::Failed;
    // Without a GError, as at the end of carryOut, the reply carries code -1 and the message
    // "unknown error", cut to the protocol's limit.
    reply.code = error ? error->code : -1;
    reply.message =
        platform::cutUtf8(error ? error->message : "unknown error", platform::kMaxKeyringMessageBytes);
    return reply;
}

KeyringReply withStatus(KeyringStatus status) {
    KeyringReply reply;
    reply.status = status;
    return reply;
}

// A search for matching items. Fails (false, *error set) when the service
// cannot be reached or refuses the search.
bool searchItems(GHashTable *attributes, SecretSearchFlags flags, ItemList *items, ErrorPtr *error) {
    // raw can serve both calls because a service that came back non-null leaves it unset.
    GError *raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) {
        error->reset(raw);
        return false;
    }
    // SECRET_SEARCH_ALL is always added so every matching item comes back, not only the first; the
    // caller's flags add unlocking or secret loading on top.
    GList *found = secret_service_search_sync(service.get(), credentialSchema(), attributes,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | flags), nullptr, &raw);
    // The error, not the list, decides failure: a null list without an error only means that no
    // item matched.
    if (raw) {
        g_list_free_full(found, g_object_unref);
        error->reset(raw);
        return false;
    }
    items->reset(found);
    return true;
}

KeyringReply probe() {
    GError *raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    // Probe only checks that a session with the service can be opened; the service handle is
    // released on return.
    return service ? withStatus(KeyringStatus::Ok) : failed(error.get());
}

KeyringReply count(const KeyringRequest &request) {
    TablePtr attributes = attributesOf(request);
    ItemList items;
    ErrorPtr error;
    if (!searchItems(attributes.get(), SECRET_SEARCH_NONE, &items, &error)) return failed(error.get());
    KeyringReply reply = withStatus(KeyringStatus::Ok);
    // Every matching item counts, locked or not, since this search neither unlocks nor loads
    // secrets.
    reply.count = g_list_length(items.get());
    return reply;
}

KeyringReply store(const KeyringRequest &request) {
    TablePtr attributes = attributesOf(request);
    // The secret as the service stores a password: a C string.
    platform::SecretText password(request.secret.view());
    GError *raw = nullptr;
    // The default alias lets the service create the default collection when
    // there is none yet and unlock it when it is locked.
    const gboolean stored =
        secret_password_storev_sync(credentialSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                    request.label.c_str(), password.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    return stored ? withStatus(KeyringStatus::Ok) : failed(error.get());
}

KeyringReply replace(const KeyringRequest &request) {
    TablePtr attributes = attributesOf(request);
    ItemList items;
    ErrorPtr error;
    if (!searchItems(attributes.get(), SECRET_SEARCH_UNLOCK, &items, &error)) return failed(error.get());
    // A null list means no item matched, which is reported as NotFound rather than as a failure.
    if (!items) return withStatus(KeyringStatus::NotFound);
    // Only the first item of the search result gets the new secret; any other matching items keep
    // theirs.
    auto *item = static_cast<SecretItem *>(items->data);
    // Unlike store, the secret is handed over by pointer and size, so all of its bytes are kept,
    // marked as "text/plain".
    ValuePtr value(
        secret_value_new(request.secret.data(), static_cast<gssize>(request.secret.size()), "text/plain"));
    GError *raw = nullptr;
    const gboolean replaced = secret_item_set_secret_sync(item, value.get(), nullptr, &raw);
    error.reset(raw);
    return replaced ? withStatus(KeyringStatus::Ok) : failed(error.get());
}

KeyringReply remove(const KeyringRequest &request) {
    TablePtr attributes = attributesOf(request);
    ItemList items;
    ErrorPtr error;
    // A locked item is unlocked first (the service asks the user), as the
    // service may refuse to delete it otherwise.
    if (!searchItems(attributes.get(), SECRET_SEARCH_UNLOCK, &items, &error)) return failed(error.get());
    // No matching item counts as success: there is nothing left to delete.
    if (!items) return withStatus(KeyringStatus::Ok);
    // Only the last item of the search result is deleted; with several matches the others remain,
    // and a later Delete takes the next one.
    auto *item = static_cast<SecretItem *>(g_list_last(items.get())->data);
    GError *raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw);
    error.reset(raw);
    return deleted ? withStatus(KeyringStatus::Ok) : failed(error.get());
}

// unlock: whether the service may unlock the item (and ask the user to).
KeyringReply read(const KeyringRequest &request, bool unlock) {
    TablePtr attributes = attributesOf(request);
    ItemList items;
    ErrorPtr error;
    // Read may unlock and loads secrets; Peek only loads them, so it never makes the service
    // prompt the user.
    const SecretSearchFlags flags = unlock
                                        ? SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS)
                                        : SECRET_SEARCH_LOAD_SECRETS;
    if (!searchItems(attributes.get(), flags, &items, &error)) return failed(error.get());
    if (!items) return withStatus(KeyringStatus::NotFound);
    KeyringReply reply;
    // Peek on a locked item answers Unreadable without touching its secret; for Read the search
    // has already tried to unlock, and readItemPassword reports it if that did not work.
    if (!unlock && secret_item_get_locked(static_cast<SecretItem *>(items->data))) {
        reply.status = KeyringStatus::Unreadable;
        return reply;
    }
    std::string message;
    std::optional<platform::SecretText> password =
        readItemPassword(static_cast<SecretItem *>(items->data), &reply.code, &message);
    // readItemPassword has already written the service's error code into reply.code; only the
    // message still has to be cut to the protocol's limit.
    if (!password) {
        reply.status = KeyringStatus::Unreadable;
        reply.message = platform::cutUtf8(message, platform::kMaxKeyringMessageBytes);
        return reply;
    }
    reply.status = KeyringStatus::Ok;
    // Set explicitly because readItemPassword writes the code only when it fails.
    reply.code = -1;
    reply.secret = platform::WipedBytes(password->view());
    return reply;
}

} // namespace

KeyringReply carryOut(const KeyringRequest &request) {
    switch (request.operation) {
    case KeyringOperation::Probe:
        return probe();
    case KeyringOperation::Count:
        return count(request);
    case KeyringOperation::Store:
        return store(request);
    case KeyringOperation::Replace:
        return replace(request);
    case KeyringOperation::Delete:
        return remove(request);
    case KeyringOperation::Read:
        return read(request, true);
    case KeyringOperation::Peek:
        return read(request, false);
    }
    // Reached only for an operation value outside the named cases, which gets a Failed reply with
    // code -1.
    return failed(nullptr);
}

} // namespace sentrel::keyring

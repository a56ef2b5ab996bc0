// The wrapper object: its attributes, its error and the life of the session and
// helper process it holds. Attribute values may be passwords, so every value is
// wiped before its memory goes back.
#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <vector>

#include "internal.h"
#include "wrapper_internal.h"

namespace {

const char *const kAttributeNames[CCCHL_ATTR_COUNT] = {"host",        "port",     "proxyhost", "proxyport",
                                                       "fingerprint", "cn",       "auth",      "user",
                                                       "p12file",     "password", "p12pass",   "regkey"};

int attributeIndex(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < CCCHL_ATTR_COUNT; ++i)
        if (strcmp(name, kAttributeNames[i]) == 0) return i;
    return -1;
}

void freeValue(char *&value) {
    if (!value) return;
    OPENSSL_cleanse(value, strlen(value));
    free(value);
    value = nullptr;
}

// Replaces the slot's value with a copy of value (none for NULL); false when the
// copy could not be made (the slot is then empty).
bool storeValue(char *&slot, const char *value, const char *logname) {
    freeValue(slot);
    if (!value) return true;
    slot = strdup(value);
    if (slot) return true;
    g_loggingFunctionln(logname, __LINE__, "%s: value allocation failed", logname);
    return false;
}

ccchl *create(void *data, const char *client_version, const ccchl_callbacks *callbacks,
              const std::vector<const char *> &pairs) {
    const char *logname = "ccchl_init";
    auto *h = static_cast<ccchl *>(calloc(1, sizeof(ccchl)));
    if (!h) {
        g_loggingFunctionln(logname, __LINE__, "%s: struct allocation failed", logname);
        return nullptr;
    }
    h->data = data;
    h->client_version = client_version;
    if (callbacks) h->callbacks = *callbacks;
    h->helper_pid = -1;
    h->helper_output = -1;
    h->helper_input = -1;
    for (size_t i = 0; i + 1 < pairs.size() && pairs[i]; i += 2) {
        const int index = attributeIndex(pairs[i]);
        if (index < 0) {
            g_loggingFunctionln(logname, __LINE__, "%s: unknown attribute (%s)", logname, pairs[i]);
            ccchl_destroy(h);
            return nullptr;
        }
        if (!storeValue(h->attributes[index], pairs[i + 1], logname)) {
            ccchl_destroy(h);
            return nullptr;
        }
    }
    return h;
}

} // namespace

extern "C" {

ccchl *ccchl_init(void *data, const char *client_version, const ccchl_callbacks *callbacks, ...) {
    std::vector<const char *> pairs;
    va_list args;
    va_start(args, callbacks);
    for (;;) {
        const char *name = va_arg(args, const char *);
        if (!name) break;
        pairs.push_back(name);
        pairs.push_back(va_arg(args, const char *));
    }
    va_end(args);
    pairs.push_back(nullptr);
    return create(data, client_version, callbacks, pairs);
}

ccchl *ccchl_initv(void *data, const char *client_version, const ccchl_callbacks *callbacks,
                   const char *const *pairs) {
    std::vector<const char *> list;
    for (size_t i = 0; pairs && pairs[i]; i += 2) {
        list.push_back(pairs[i]);
        list.push_back(pairs[i + 1]);
    }
    list.push_back(nullptr);
    return create(data, client_version, callbacks, list);
}

void ccchl_destroy(ccchl *h) {
    if (!h) return;
    free(h->error_msg);
    h->error_msg = nullptr;
    for (char *&value : h->attributes)
        freeValue(value);
    h->data = nullptr;
    h->callbacks = ccchl_callbacks{};
    ccc_destroy(h->session);
    h->session = nullptr;
    // Closing its input tells the helper to take the tunnel down; it is not
    // waited for here. Its output is closed too so the descriptor does not leak.
    h->helper_pid = -1;
    if (h->helper_input >= 0) close(h->helper_input);
    if (h->helper_output >= 0) close(h->helper_output);
    free(h);
}

void ccchl_set(ccchl *h, const char *name, const char *value) {
    if (!h) return;
    const int index = attributeIndex(name);
    if (index < 0) return;
    storeValue(h->attributes[index], value, "ccchl_set");
}

const char *ccchl_get(ccchl *h, const char *name) {
    if (!h) return nullptr;
    const int index = attributeIndex(name);
    return index < 0 ? nullptr : h->attributes[index];
}

int32_t ccchl_error(ccchl *h) {
    return h ? h->error : -1;
}

const char *ccchl_error_msg(ccchl *h) {
    return h ? h->error_msg : nullptr;
}

void *ccchl_data(ccchl *h) {
    return h ? h->data : nullptr;
}

void ccchl_clear_error(ccchl *h) {
    h->error = 0;
    free(h->error_msg);
    h->error_msg = nullptr;
}

void ccchl_fail(ccchl *h, const char *message) {
    free(h->error_msg);
    h->error = -1;
    h->error_msg = strdup(message);
}

void ccchl_fail_session(ccchl *h, ccc_session *s) {
    free(h->error_msg);
    h->error = ccc_error(s);
    h->error_msg = strdup(ccc_error_msg(s));
}

} // extern "C"

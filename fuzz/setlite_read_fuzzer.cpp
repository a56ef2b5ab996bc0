// Feeds arbitrary bytes to the set-format reader and checks what it promises: the
// cursor accounts for every byte, every node points into the text, printing into a
// buffer agrees with counting, and the tree is released without a leak.
#include "ccc/ccc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void checkNodes(const setlite_child *node, const char *begin, const char *end, int depth) {
    for (; node; node = node->next) {
        check(depth < 17);
        if (node->name_len > 0) check(node->name >= begin && node->name + node->name_len <= end);
        if (node->attr_len > 0) check(node->attr >= begin && node->attr + node->attr_len <= end);
        checkNodes(node->child, begin, end, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 20) return 0;
    // An exact-size copy, not NUL-terminated, so that any read past the end is caught.
    std::vector<char> text(data, data + size);
    uint32_t position = 0;
    int32_t remaining = static_cast<int32_t>(size);
    setlite_child *root = setlite_read(text.data(), &position, &remaining);
    check(remaining >= 0 && position + static_cast<uint32_t>(remaining) == size);
    if (!root) return 0;

    checkNodes(root, text.data(), text.data() + size, 0);
    const int32_t length = setlite_print(root, nullptr, 0);
    std::vector<char> printed(static_cast<size_t>(length) + 1, '#');
    check(setlite_print(root, printed.data(), length + 1) == length);
    check(printed[static_cast<size_t>(length)] == '\0' &&
          strlen(printed.data()) <= static_cast<size_t>(length));
    setlite_free(root);
    return 0;
}

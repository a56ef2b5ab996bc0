// Feeds arbitrary bytes to the set-format reader and checks what it promises: the
// cursor accounts for every byte, every node points into the text, printing into a
// buffer agrees with counting, the printed text reads back into the same tree,
// and both trees are released without a leak.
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

bool sameBytes(const char *a, uint32_t aLen, const char *b, uint32_t bLen) {
    return aLen == bLen && (aLen == 0 || memcmp(a, b, aLen) == 0);
}

// The printer writes an inner double quote as a single one (the format has no
// escape), so that is the one difference a reread name may show.
bool sameName(const setlite_child *original, const setlite_child *reread) {
    if (original->name_len != reread->name_len) return false;
    for (uint32_t i = 0; i < original->name_len; ++i) {
        const char expected = original->name[i] == '"' ? '\'' : original->name[i];
        if (reread->name[i] != expected) return false;
    }
    return true;
}

bool sameTree(const setlite_child *a, const setlite_child *b) {
    for (; a && b; a = a->next, b = b->next) {
        if (!sameBytes(a->attr, a->attr_len, b->attr, b->attr_len) || !sameName(a, b)) return false;
        if (!sameTree(a->child, b->child)) return false;
    }
    return a == nullptr && b == nullptr;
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

    // The rendering, again as an exact-size buffer, reads back into the same tree
    // and leaves only its final line feed unread.
    std::vector<char> again(printed.begin(), printed.begin() + length);
    position = 0;
    remaining = length;
    setlite_child *reread = setlite_read(again.data(), &position, &remaining);
    check(reread != nullptr);
    check(remaining == 1 && again[position] == '\n');
    check(sameTree(root, reread));
    setlite_free(reread);
    setlite_free(root);
    return 0;
}

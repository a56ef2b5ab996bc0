// The set format: a reader that turns a parenthesised body into a tree of nodes that
// point into the text, lookup by attribute, a printer and the release of a tree.
// Diagnostics go to standard error: the module knows nothing of protocol sessions.
#include "ccc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int32_t setlite_debug = 0;

namespace {

// The root and 16 levels below it; deeper input is refused so that the recursive
// reader cannot be driven into the stack's limit by a hostile body.
constexpr int kMaxDepth = 17;

enum ReaderState {
    kLeadingSpace,
    kOpenParen,
    kPossibleQuote,
    kQuotedName,
    kUnquotedName,
    kMiddleSpace,
    kAttrOrClose,
    kAttribute,
    kChild,
    kDone,
};

const char *const state_name[] = {
    "leading_space:  ", "open_paren:     ", "possible_quote: ", "quoted_name:    ", "unquoted_name:  ",
    "middle_space:   ", "attr_or_close:  ", "attribute:      ", "child:          ", "done:           ",
};

__attribute__((format(printf, 1, 2))) void report(const char *fmt, ...) {
    // One lock around message and line feed keeps lines of parallel readers whole.
    flockfile(stderr);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    funlockfile(stderr);
}

void trace(int depth, int state, char c, uint32_t position) {
    const unsigned char code = static_cast<unsigned char>(c);
    const char shown = (code < 32 || code >= 127) ? '.' : c;
    report("[%2d] %s processing '%c' (%02x) at %d", depth, state_name[state], shown, code,
           static_cast<int>(position));
}

// The nodes of a tree come from blocks of their own rather than one allocation
// each: a large policy has tens of thousands of nodes, and allocating and freeing
// them one by one cost more than reading the text. The root is the first node of
// the first block, so the tree is released through its root.
struct NodeBlock {
    NodeBlock *next;
    uint32_t used;
    uint32_t capacity;

    // The nodes follow the header in the same allocation.
    setlite_child *nodes() { return reinterpret_cast<setlite_child *>(this + 1); }
};
static_assert(sizeof(NodeBlock) % alignof(setlite_child) == 0);

constexpr uint32_t kFirstBlockNodes = 16;
constexpr uint32_t kMaxBlockNodes = 4096;

NodeBlock *newBlock(uint32_t capacity) {
    auto *block = static_cast<NodeBlock *>(
        malloc(sizeof(NodeBlock) + static_cast<size_t>(capacity) * sizeof(setlite_child)));
    if (!block) return nullptr;
    block->next = nullptr;
    block->used = 0;
    block->capacity = capacity;
    return block;
}

NodeBlock *blockOfRoot(setlite_child *root) {
    return reinterpret_cast<NodeBlock *>(root) - 1;
}

void freeBlocks(NodeBlock *block) {
    while (block) {
        NodeBlock *next = block->next;
        free(block);
        block = next;
    }
}

// The blocks of the tree being read: the first one, and the one nodes come from.
struct Arena {
    NodeBlock *first = nullptr;
    NodeBlock *current = nullptr;

    setlite_child *node() {
        if (!current || current->used == current->capacity) {
            const uint32_t capacity =
                current ? std::min(current->capacity * 2, kMaxBlockNodes) : kFirstBlockNodes;
            NodeBlock *block = newBlock(capacity);
            if (!block) return nullptr;
            if (current) {
                block->next = first->next;
                first->next = block;
            } else {
                first = block;
            }
            current = block;
        }
        setlite_child *node = current->nodes() + current->used++;
        *node = setlite_child{};
        return node;
    }
};

// Character classes of the reader, one table lookup per character.
enum : unsigned char { kBlank = 1, kClose = 2, kOpen = 4 };

struct CharClasses {
    unsigned char of[256] = {};
    constexpr CharClasses() {
        of[static_cast<unsigned char>(' ')] = kBlank;
        of[static_cast<unsigned char>('\t')] = kBlank;
        of[static_cast<unsigned char>('\n')] = kBlank;
        of[static_cast<unsigned char>('\r')] = kBlank;
        of[static_cast<unsigned char>(')')] = kClose;
        of[static_cast<unsigned char>('(')] = kOpen;
    }
};
constexpr CharClasses kClasses;

unsigned char classOf(char c) {
    return kClasses.of[static_cast<unsigned char>(c)];
}

struct Reader {
    const char *text;
    uint32_t position; // of the next character
    uint32_t end;      // position just past the last character that may be read
    Arena arena;
};

// Reads one group at `depth`, starting at the reader's position. The states are
// those of the format's state machine; each run of characters that keeps the
// state is scanned in one loop. With `Traced`, every look at a character in a
// state is written out first, as the debugging switch asks.
template <bool Traced> setlite_child *readGroup(Reader &in, int depth) {
    if (depth >= kMaxDepth) {
        report("exceeded max depth");
        return nullptr;
    }
    setlite_child *node = in.arena.node();
    if (!node) {
        report("child allocation failed");
        return nullptr;
    }
    const char *const t = in.text;
    const uint32_t end = in.end;
    uint32_t p = in.position;
    int state = kLeadingSpace;
    const char *error = nullptr;
    setlite_child *lastChild = nullptr;
    auto look = [&](int inState) {
        if (Traced) trace(depth, inState, t[p], p);
    };
    // Scans while the character's class has none of `stops`, looking at each.
    auto scanUntil = [&](int inState, unsigned char stops) {
        if (Traced) {
            for (; p < end; ++p) {
                look(inState);
                if (classOf(t[p]) & stops) break;
            }
        } else {
            while (p < end && !(classOf(t[p]) & stops))
                ++p;
        }
    };
    auto skipBlanks = [&](int inState) {
        if (Traced) {
            for (; p < end; ++p) {
                look(inState);
                if (classOf(t[p]) != kBlank) break;
            }
        } else {
            while (p < end && classOf(t[p]) == kBlank)
                ++p;
        }
    };

    do {
        skipBlanks(state = kLeadingSpace);
        if (p == end) break;
        look(state = kOpenParen);
        if (t[p++] != '(') {
            error = "expected open paren";
            break;
        }
        if (p == end) {
            state = kPossibleQuote;
            break;
        }
        look(kPossibleQuote);
        if (t[p] == '"') {
            const uint32_t start = ++p;
            state = kQuotedName;
            if (Traced) {
                while (p < end && (look(state), t[p] != '"'))
                    ++p;
            } else {
                const void *quote = memchr(t + p, '"', end - p);
                p = quote ? static_cast<uint32_t>(static_cast<const char *>(quote) - t) : end;
            }
            if (p == end) break;
            node->name = t + start;
            node->name_len = p++ - start;
        } else {
            const uint32_t start = p;
            scanUntil(state = kUnquotedName, kBlank | kClose);
            if (p == end) break;
            node->name = t + start;
            node->name_len = p - start;
        }
        for (;;) {
            skipBlanks(state = kMiddleSpace);
            if (p == end) break;
            look(state = kAttrOrClose);
            const char c = t[p++];
            if (c == ')') {
                state = kDone;
                if (p < end) look(kDone);
                break;
            }
            if (c != ':') {
                error = "expected close paren";
                break;
            }
            const uint32_t attrStart = p - 1;
            scanUntil(state = kAttribute, kBlank | kOpen);
            if (p == end) break;
            const uint32_t attrLen = p - attrStart;
            look(state = kChild);
            in.position = p;
            setlite_child *child = readGroup<Traced>(in, depth + 1);
            p = in.position;
            if (!child) {
                // The failing child may have used up the input; never step past its end.
                if (p < end) ++p;
                error = "failed to read child";
                break;
            }
            child->attr = t + attrStart;
            child->attr_len = attrLen;
            if (lastChild)
                lastChild->next = child;
            else
                node->child = child;
            lastChild = child;
        }
    } while (false);

    in.position = p;
    if (error) {
        report("error '%s' in state %d depth %d", error, state, depth);
        return nullptr;
    }
    if (state == kDone) return node;
    report("failed to parse set (%d)", state);
    return nullptr;
}

setlite_child *findFrom(setlite_child *node, const char *attr, uint32_t attrLen) {
    if (attrLen == 0) return node;
    if (!attr) return nullptr;
    for (; node; node = node->next) {
        if (node->attr_len == attrLen && memcmp(node->attr, attr, attrLen) == 0) return node;
    }
    return nullptr;
}

// Where the printer's characters go: a bounded buffer, a stream, or nowhere (length
// only). The count is kept wide so that a huge tree cannot wrap it.
struct Sink {
    char *buffer = nullptr;
    int64_t size = 0;
    FILE *stream = nullptr;
    int64_t count = 0;

    void put(char c) {
        if (buffer) {
            if (count < size) buffer[count] = c;
        } else if (stream) {
            fputc(c, stream);
        }
        ++count;
    }
    // Runs of characters go out in one copy: a large tree is mostly such runs.
    void put(const char *text, uint32_t length) {
        if (buffer) {
            if (count < size)
                memcpy(buffer + count, text, static_cast<size_t>(std::min<int64_t>(length, size - count)));
        } else if (stream) {
            fwrite(text, 1, length, stream);
        }
        count += length;
    }
    void indent(int depth) {
        static const char blanks[] = "                                ";
        for (uint32_t left = static_cast<uint32_t>(depth) * 2; left > 0;) {
            const uint32_t run = std::min<uint32_t>(left, sizeof blanks - 1);
            put(blanks, run);
            left -= run;
        }
    }
};

bool isBareNameChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == '!' || c == '-' || c == '.' || c == '_' || c == '@';
}

void printName(Sink &out, const char *name, uint32_t length) {
    bool bare = true;
    for (uint32_t i = 0; i < length && bare; ++i)
        bare = isBareNameChar(static_cast<unsigned char>(name[i]));
    if (bare) {
        out.put(name, length);
        return;
    }
    out.put('"');
    // The format has no escape, so an inner double quote is rendered as a single one.
    for (const char *quote; (quote = static_cast<const char *>(memchr(name, '"', length)));) {
        const uint32_t before = static_cast<uint32_t>(quote - name);
        out.put(name, before);
        out.put('\'');
        name += before + 1;
        length -= before + 1;
    }
    out.put(name, length);
    out.put('"');
}

void printNode(Sink &out, const setlite_child *node, int depth) {
    out.indent(depth);
    if (node->attr) {
        out.put(node->attr, node->attr_len);
        out.put(' ');
    }
    out.put('(');
    if (node->name_len > 0) printName(out, node->name, node->name_len);
    if (node->child) {
        out.put('\n');
        for (const setlite_child *child = node->child; child; child = child->next)
            printNode(out, child, depth + 1);
        out.indent(depth);
    }
    out.put(")\n", 2);
}

} // namespace

setlite_child *setlite_read(const char *text, uint32_t *position, int32_t *remaining) {
    if (!text || !position || !remaining) return nullptr;
    Reader in{text, *position, *position + static_cast<uint32_t>(*remaining > 0 ? *remaining : 0), {}};
    setlite_child *root = setlite_debug > 0 ? readGroup<true>(in, 0) : readGroup<false>(in, 0);
    *remaining -= static_cast<int32_t>(in.position - *position);
    *position = in.position;
    // A failed read leaves nothing behind.
    if (!root) freeBlocks(in.arena.first);
    return root;
}

setlite_child *setlite_first(setlite_child *node, const char *attr, uint32_t attr_len) {
    if (!node) return nullptr;
    return findFrom(node->child, attr, attr_len);
}

setlite_child *setlite_next(setlite_child *node, const char *attr, uint32_t attr_len) {
    if (!node) return nullptr;
    return findFrom(node->next, attr, attr_len);
}

const char *setlite_getattr(setlite_child *node, uint32_t *length) {
    if (!length || !node) return nullptr;
    *length = node->attr_len;
    return node->attr;
}

const char *setlite_getname(setlite_child *node, uint32_t *length) {
    if (!length || !node) return nullptr;
    *length = node->name_len;
    return node->name;
}

int32_t setlite_print(setlite_child *node, void *target, int32_t size) {
    Sink out;
    if (size > 0) {
        out.buffer = static_cast<char *>(target);
        out.size = size;
    } else if (size == 0) {
        out.stream = static_cast<FILE *>(target);
    }
    if (node) printNode(out, node, 0);
    if (out.buffer && out.count < out.size) out.buffer[out.count] = '\0';
    return out.count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(out.count);
}

void setlite_free(setlite_child *node) {
    if (!node) {
        report("trying to free 0");
        return;
    }
    // Only a root (the one node without an attribute) owns memory: the nodes
    // inside a tree go with it.
    if (!node->attr) freeBlocks(blockOfRoot(node));
}

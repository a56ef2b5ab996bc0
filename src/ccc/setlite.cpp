// The set format: a reader that turns a parenthesised body into a tree of nodes that
// point into the text, lookup by attribute, a printer and the release of a tree.
// Diagnostics go to standard error: the module knows nothing of protocol sessions.
#include "ccc.h"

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

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void trace(int depth, int state, char c, uint32_t position) {
    const unsigned char code = static_cast<unsigned char>(c);
    const char shown = (code < 32 || code >= 127) ? '.' : c;
    report("[%2d] %s processing '%c' (%02x) at %d", depth, state_name[state], shown, code,
           static_cast<int>(position));
}

// Siblings are released in a loop: a reply may hold very many of them, while the
// depth of the recursion is bounded by the reader.
void freeChain(setlite_child *node) {
    while (node) {
        setlite_child *next = node->next;
        freeChain(node->child);
        free(node);
        node = next;
    }
}

struct Cursor {
    const char *text;
    uint32_t *position;
    int32_t *remaining;

    char peek() const { return text[*position]; }
    void consume() const {
        ++*position;
        --*remaining;
    }
};

setlite_child *readGroup(const Cursor &in, int depth) {
    if (depth >= kMaxDepth) {
        report("exceeded max depth");
        return nullptr;
    }
    auto *node = static_cast<setlite_child *>(calloc(1, sizeof(setlite_child)));
    if (!node) {
        report("child allocation failed");
        return nullptr;
    }

    setlite_child *lastChild = nullptr;
    uint32_t attrStart = 0;
    uint32_t attrLen = 0;
    uint32_t nameStart = 0;
    const char *error = nullptr;
    int state = kLeadingSpace;

    while (*in.remaining > 0 && !error) {
        const char c = in.peek();
        if (setlite_debug > 0) trace(depth, state, c, *in.position);
        switch (state) {
        case kLeadingSpace:
            if (isBlank(c))
                in.consume();
            else
                state = kOpenParen;
            break;
        case kOpenParen:
            in.consume();
            if (c == '(')
                state = kPossibleQuote;
            else
                error = "expected open paren";
            break;
        case kPossibleQuote:
            if (c == '"') {
                in.consume();
                nameStart = *in.position;
                state = kQuotedName;
            } else {
                nameStart = *in.position;
                state = kUnquotedName;
            }
            break;
        case kQuotedName:
            if (c == '"') {
                node->name = in.text + nameStart;
                node->name_len = *in.position - nameStart;
                state = kMiddleSpace;
            }
            in.consume();
            break;
        case kUnquotedName:
            if (isBlank(c) || c == ')') {
                node->name = in.text + nameStart;
                node->name_len = *in.position - nameStart;
                state = kMiddleSpace;
            } else {
                in.consume();
            }
            break;
        case kMiddleSpace:
            if (isBlank(c))
                in.consume();
            else
                state = kAttrOrClose;
            break;
        case kAttrOrClose:
            in.consume();
            if (c == ')') {
                state = kDone;
            } else if (c == ':') {
                attrStart = *in.position - 1;
                state = kAttribute;
            } else {
                error = "expected close paren";
            }
            break;
        case kAttribute:
            if (isBlank(c) || c == '(') {
                attrLen = *in.position - attrStart;
                state = kChild;
            } else {
                in.consume();
            }
            break;
        case kChild: {
            setlite_child *child = readGroup(in, depth + 1);
            if (!child) {
                // The failing child may have used up the input; never step past its end.
                if (*in.remaining > 0) in.consume();
                error = "failed to read child";
                break;
            }
            child->attr = in.text + attrStart;
            child->attr_len = attrLen;
            if (lastChild)
                lastChild->next = child;
            else
                node->child = child;
            lastChild = child;
            state = kMiddleSpace;
            break;
        }
        case kDone:
            return node;
        }
    }

    if (error) {
        report("error '%s' in state %d depth %d", error, state, depth);
        freeChain(node);
        return nullptr;
    }
    if (state == kDone) return node;
    report("failed to parse set (%d)", state);
    freeChain(node);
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
    void put(const char *text, uint32_t length) {
        for (uint32_t i = 0; i < length; ++i)
            put(text[i]);
    }
    void indent(int depth) {
        for (int i = 0; i < depth; ++i)
            put("  ", 2);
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
    if (!bare) out.put('"');
    // The format has no escape, so an inner double quote is rendered as a single one.
    for (uint32_t i = 0; i < length; ++i)
        out.put(name[i] == '"' ? '\'' : name[i]);
    if (!bare) out.put('"');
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
    return readGroup(Cursor{text, position, remaining}, 0);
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
    freeChain(node);
}

// The set-format reader, lookup, printer and release, with the exact diagnostics on
// standard error.
#include "ccc/ccc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Skips null roots because setlite_free(nullptr) writes "trying to free 0" to standard error.
struct TreeDeleter {
    void operator()(setlite_child *node) const {
        if (node) setlite_free(node);
    }
};
using Tree = std::unique_ptr<setlite_child, TreeDeleter>;

// Reads `text` from position 0, capturing what the reader writes to standard error.
// The result keeps its own copy of the text, which the tree points into.
struct ReadResult {
    // Kept on the heap so its characters stay at one address when the ReadResult is moved out of
    // readSet; a moved std::string may relocate short text held inline.
    std::unique_ptr<std::string> text;
    Tree root;
    uint32_t position = 0;
    int32_t remaining = 0;
    std::string diagnostics;
};

// Reading starts at position 0 with the whole text remaining. The reader advances position and
// lowers remaining, and standard error is captured only around the read.
ReadResult readSet(const std::string &text) {
    ReadResult result;
    result.text = std::make_unique<std::string>(text);
    result.remaining = static_cast<int32_t>(text.size());
    testing::internal::CaptureStderr();
    result.root.reset(setlite_read(result.text->data(), &result.position, &result.remaining));
    result.diagnostics = testing::internal::GetCapturedStderr();
    return result;
}

// Names are not NUL-terminated, so the returned length bounds the copy, which keeps embedded NUL
// bytes. A null result gives an empty string.
std::string nameOf(setlite_child *node) {
    uint32_t length = 0;
    const char *name = setlite_getname(node, &length);
    return name ? std::string(name, length) : std::string();
}

std::string attrOf(setlite_child *node) {
    uint32_t length = 0;
    const char *attr = setlite_getattr(node, &length);
    return attr ? std::string(attr, length) : std::string();
}

// The first call, with no buffer, returns the length only. The second gives length plus one bytes
// so the terminator fits, since a buffer of exactly the length gets none, and the resize then
// drops the terminator.
std::string printed(setlite_child *node) {
    const int32_t length = setlite_print(node, nullptr, 0);
    std::string out(static_cast<size_t>(length) + 1, '\0');
    setlite_print(node, out.data(), static_cast<int32_t>(out.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

// For example, nested(2) yields "(n :c (n))": each level after the first is a ":c" child, and all
// the closing parens come at the end.
std::string nested(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += i == 0 ? "(n" : " :c (n";
    for (int i = 0; i < levels; ++i)
        text += ")";
    return text;
}

// 38 characters long. The outer ')' sits at offset 36, so the reader stops at position 37 and
// leaves the final newline unread.
const std::string kExample = "(a\n  :b (k)\n  :d (e\n     :f (g)\n  )\n)\n";

TEST(SetliteRead, ExampleTreeStopsAfterOuterParen) {
    ASSERT_EQ(kExample.size(), 38u);
    ReadResult r = readSet(kExample);
    ASSERT_TRUE(r.root);
    EXPECT_EQ(r.diagnostics, "");
    EXPECT_EQ(r.position, 37u);
    EXPECT_EQ(r.remaining, 1);

    EXPECT_EQ(nameOf(r.root.get()), "a");
    EXPECT_EQ(attrOf(r.root.get()), "");
    setlite_child *b = r.root->child;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(attrOf(b), ":b");
    EXPECT_EQ(nameOf(b), "k");
    setlite_child *d = b->next;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(attrOf(d), ":d");
    EXPECT_EQ(nameOf(d), "e");
    EXPECT_EQ(d->next, nullptr);
    ASSERT_NE(d->child, nullptr);
    EXPECT_EQ(attrOf(d->child), ":f");
    EXPECT_EQ(nameOf(d->child), "g");

    // The printer re-indents by two spaces per depth, so ":f" gets four spaces where the input had
    // five.
    EXPECT_EQ(printed(r.root.get()), "(a\n  :b (k)\n  :d (e\n    :f (g)\n  )\n)\n");
}

TEST(SetliteRead, EmptyGroup) {
    ReadResult r = readSet("()");
    ASSERT_TRUE(r.root);
    EXPECT_EQ(r.root->name_len, 0u);
    EXPECT_EQ(r.root->child, nullptr);
    EXPECT_EQ(printed(r.root.get()), "()\n");
}

struct FailCase {
    std::string input;
    std::string diagnostics;
    uint32_t position;
};

TEST(SetliteRead, FailuresReportOnStandardErrorAndReturnNone) {
    // On failure, position marks where reading stopped; "(x " for instance stops at 3 with nothing
    // remaining. Nested failures add one "failed to read child" line per enclosing level.
    const FailCase cases[] = {
        {"", "failed to parse set (0)\n", 0},
        {"  \n", "failed to parse set (0)\n", 3},
        {"(x", "failed to parse set (4)\n", 2},
        {"(x ", "failed to parse set (5)\n", 3},
        {"(\"abc", "failed to parse set (3)\n", 5},
        {"(a :b", "failed to parse set (7)\n", 5},
        {"x", "error 'expected open paren' in state 1 depth 0\n", 1},
        {"(a b)", "error 'expected close paren' in state 6 depth 0\n", 4},
        {"(a :b c)",
         "error 'expected open paren' in state 1 depth 1\n"
         "error 'failed to read child' in state 8 depth 0\n",
         8},
        // Input ends right after a child: the child is whole, its parent is not.
        {"(a :b (c)", "failed to parse set (5)\n", 9},
        // The child used up the input: its parent must not step past the end.
        {"(a :b ",
         "failed to parse set (0)\n"
         "error 'failed to read child' in state 8 depth 0\n",
         6},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.input);
        ReadResult r = readSet(c.input);
        EXPECT_FALSE(r.root);
        EXPECT_EQ(r.diagnostics, c.diagnostics);
        EXPECT_EQ(r.position, c.position);
        // Position plus remaining always equals the input size, failure included.
        EXPECT_EQ(r.remaining, static_cast<int32_t>(c.input.size()) - static_cast<int32_t>(c.position));
    }
}

struct NameCase {
    std::string input;
    std::string name;
    std::string printed;
};

TEST(SetliteRead, QuotedAndUnquotedNames) {
    // Unquoted names may hold '(' and ':'. A quote inside one is printed as a single quote within
    // quotes. Names with characters outside letters, digits and "!-._@" are printed quoted, and an
    // empty or blank-only name prints as "()".
    const NameCase cases[] = {
        {"(\"x (y)\")", "x (y)", "(\"x (y)\")\n"},
        {"(a\"b)", "a\"b", "(\"a'b\")\n"},
        {"(a(b:c)", "a(b:c", "(\"a(b:c\")\n"},
        {"( \t\r\n)", "", "()\n"},
        {"(\"\")", "", "()\n"},
        {"(\" \")", " ", "(\" \")\n"},
        {"(Az09!-._@)", "Az09!-._@", "(Az09!-._@)\n"},
        {"(a+b)", "a+b", "(\"a+b\")\n"},
        {std::string("(a\0b)", 5), std::string("a\0b", 3), std::string("(\"a\0b\")\n", 8)},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.input);
        ReadResult r = readSet(c.input);
        ASSERT_TRUE(r.root);
        EXPECT_EQ(nameOf(r.root.get()), c.name);
        EXPECT_EQ(printed(r.root.get()), c.printed);
    }
}

TEST(SetliteRead, AttributesAndLists) {
    // Attributes may be a bare ":", may follow a name with no space as in ":a(z)", or may come
    // after newlines and tabs.
    ReadResult r = readSet("(r :(x) :(y ):a(z)\n\t:long-attr\n (w))");
    ASSERT_TRUE(r.root) << r.diagnostics;
    std::string seen;
    // A null attribute walks every child in order.
    for (setlite_child *c = setlite_first(r.root.get(), nullptr, 0); c; c = setlite_next(c, nullptr, 0))
        seen += attrOf(c) + "=" + nameOf(c) + ";";
    EXPECT_EQ(seen, ":=x;:=y;:a=z;:long-attr=w;");

    std::string list;
    // Matching is on the whole attribute, so ":" finds the two bare-colon children but not ":a" or
    // ":long-attr".
    for (setlite_child *c = setlite_first(r.root.get(), ":", 1); c; c = setlite_next(c, ":", 1))
        list += nameOf(c);
    EXPECT_EQ(list, "xy");
}

TEST(SetliteRead, DepthIsBoundedAtSeventeenLevels) {
    ReadResult ok = readSet(nested(17));
    EXPECT_TRUE(ok.root);
    EXPECT_EQ(ok.diagnostics, "");

    // At 18 levels the reader reports the depth limit. Then each of the 17 enclosing levels
    // reports its failed child, innermost first, from depth 16 down to 0.
    ReadResult deep = readSet(nested(18));
    EXPECT_FALSE(deep.root);
    std::string expected = "exceeded max depth\n";
    for (int depth = 16; depth >= 0; --depth)
        expected += "error 'failed to read child' in state 8 depth " + std::to_string(depth) + "\n";
    EXPECT_EQ(deep.diagnostics, expected);
}

TEST(SetliteRead, LongSiblingListIsReadAndReleased) {
    std::string text = "(list";
    for (int i = 0; i < 300000; ++i)
        text += " :()";
    text += ")";
    // 300000 children sit at one level. Remaining 0 shows the final ')' was the last byte read,
    // and the Tree deleter releases them all at scope end.
    ReadResult r = readSet(text);
    ASSERT_TRUE(r.root);
    EXPECT_EQ(r.remaining, 0);
}

TEST(SetliteRead, TraceLinesWhileDebugIsOn) {
    // setlite_debug is global, so it is reset right after the read and before any assertion can
    // end the test. Each trace line shows depth, state, the character (a newline shown as '.'),
    // its hex code and its offset.
    setlite_debug = 1;
    ReadResult r = readSet("()\n");
    setlite_debug = 0;
    ASSERT_TRUE(r.root);
    EXPECT_EQ(r.diagnostics, "[ 0] leading_space:   processing '(' (28) at 0\n"
                             "[ 0] open_paren:      processing '(' (28) at 0\n"
                             "[ 0] possible_quote:  processing ')' (29) at 1\n"
                             "[ 0] unquoted_name:   processing ')' (29) at 1\n"
                             "[ 0] middle_space:    processing ')' (29) at 1\n"
                             "[ 0] attr_or_close:   processing ')' (29) at 1\n"
                             "[ 0] done:            processing '.' (0a) at 2\n");
}

TEST(SetliteLookup, FirstAndNextOnExample) {
    ReadResult r = readSet(kExample);
    ASSERT_TRUE(r.root);
    // Lookups see direct children only. ":f" belongs to a grandchild, and ":" and ":bb" match no
    // attribute exactly.
    setlite_child *b = setlite_first(r.root.get(), ":b", 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(nameOf(b), "k");
    EXPECT_EQ(setlite_first(r.root.get(), ":f", 2), nullptr);
    EXPECT_EQ(setlite_first(r.root.get(), ":", 1), nullptr);
    EXPECT_EQ(setlite_first(r.root.get(), ":bb", 3), nullptr);
    EXPECT_EQ(setlite_first(r.root.get(), nullptr, 0), b);
    setlite_child *d = setlite_next(b, nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(nameOf(d), "e");
    EXPECT_EQ(setlite_next(b, ":d", 2), d);
    EXPECT_EQ(setlite_next(d, nullptr, 0), nullptr);
    // A leaf such as b has no children, so setlite_first on it returns null.
    EXPECT_EQ(setlite_first(r.root->child, nullptr, 0), nullptr);
}

TEST(SetliteLookup, AccessorsNeedTheirLengthOutput) {
    ReadResult r = readSet(kExample);
    ASSERT_TRUE(r.root);
    // Without a length output, both accessors return null, even for a node that has an attribute.
    EXPECT_EQ(setlite_getattr(r.root->child, nullptr), nullptr);
    EXPECT_EQ(setlite_getname(r.root->child, nullptr), nullptr);
    uint32_t length = 99;
    // The root has no attribute, so the result is null and length is set to 0.
    EXPECT_EQ(setlite_getattr(r.root.get(), &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(SetlitePrint, BufferStreamAndLengthOnly) {
    ReadResult r = readSet(kExample);
    ASSERT_TRUE(r.root);
    const std::string full = "(a\n  :b (k)\n  :d (e\n    :f (g)\n  )\n)\n";
    const int32_t length = static_cast<int32_t>(full.size());

    // As with snprintf, the return value is the full rendering length, whatever the buffer size.
    EXPECT_EQ(setlite_print(r.root.get(), nullptr, 0), length);

    std::string exact(full.size() + 1, '#');
    EXPECT_EQ(setlite_print(r.root.get(), exact.data(), length), length);
    EXPECT_EQ(exact.substr(0, full.size()), full);
    EXPECT_EQ(exact.back(), '#') << "no terminator when the rendering fills the buffer";

    std::string roomy(full.size() + 2, '#');
    EXPECT_EQ(setlite_print(r.root.get(), roomy.data(), length + 1), length);
    EXPECT_EQ(std::string(roomy.c_str()), full);
    EXPECT_EQ(roomy.back(), '#');

    std::string small(6, '#');
    // A five-byte buffer takes the first five characters and no terminator; the sixth byte keeps
    // its '#'.
    EXPECT_EQ(setlite_print(r.root.get(), small.data(), 5), length);
    EXPECT_EQ(small, "(a\n  #");

    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    // A non-null target with size 0 is used as a FILE stream.
    EXPECT_EQ(setlite_print(r.root.get(), stream, 0), length);
    rewind(stream);
    std::string written(full.size() + 8, '\0');
    written.resize(fread(written.data(), 1, written.size(), stream));
    fclose(stream);
    EXPECT_EQ(written, full);
}

TEST(SetlitePrint, SubtreeStartsWithItsAttribute) {
    ReadResult r = readSet(kExample);
    ASSERT_TRUE(r.root);
    // A printed subtree begins with its own attribute and is indented as if it were at depth zero.
    EXPECT_EQ(printed(r.root->child->next), ":d (e\n  :f (g)\n)\n");
    EXPECT_EQ(printed(r.root->child), ":b (k)\n");
}

TEST(SetliteFree, NoneIsReported) {
    testing::internal::CaptureStderr();
    setlite_free(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "trying to free 0\n");
}

} // namespace

/*
 * Checks printable() against a table of inputs. Text that displays as itself, including letters of
 * other scripts and four-byte characters, passes unchanged. Controls, invisible,
 * direction-changing and formatting characters, and malformed UTF-8 are replaced by '?'. A
 * disallowed but well-formed character becomes one '?' whatever its byte length, while bytes that
 * form no valid character become one '?' each.
 */
#include <gtest/gtest.h>

#include <string>

#include "trust/PrintableText.h"

namespace {

using sentrel::trust::printable;

// what names the case in failure output; shown is the expected result for text.
struct Case {
    const char *what;
    std::string text;
    std::string shown;
};

class PrintableText : public ::testing::TestWithParam<Case> {};

TEST_P(PrintableText, ReplacesWhatIsNotShownAsItself) {
    EXPECT_EQ(printable(GetParam().text), GetParam().shown) << GetParam().what;
}

// Adjacent literals are split so that a hex escape does not swallow the letter after it: "\x7f"
// "b" is two characters, while "\x7fb" would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableText,
    ::testing::Values(Case{"plain ASCII", "pdp.example.com", "pdp.example.com"},
                      Case{"letters of other scripts", "Zürich-ПДП-東京", "Zürich-ПДП-東京"},
                      Case{"four-byte letters", "\xF0\x9D\x90\x80x", "\xF0\x9D\x90\x80x"},
                      Case{"line feed, carriage return, tab", "a\nb\rc\td", "a?b?c?d"},
                      Case{"escape sequence", "\x1b]0;owned\x07", "?]0;owned?"},
                      Case{"delete and C1 controls",
                           "a\x7f"
                           "b\xC2\x9B"
                           "c\xC2\x85",
                           "a?b?c?"},
                      Case{"line and paragraph separators",
                           "pdp\xE2\x80\xA8"
                           "Trust\xE2\x80\xA9x",
                           "pdp?Trust?x"},
                      Case{"right-to-left override",
                           "pdp\xE2\x80\xAE"
                           "moc.live",
                           "pdp?moc.live"},
                      Case{"bidi embeddings and isolates",
                           "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD"
                           "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                           "????????"},
                      Case{"marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "???"},
                      Case{"zero-width characters",
                           "p\xE2\x80\x8B"
                           "d\xE2\x80\x8C"
                           "p\xE2\x80\x8D"
                           "x\xE2\x81\xA0y\xEF\xBB\xBF",
                           "p?d?p?x?y?"},
                      Case{"soft hyphen, grapheme joiner, Hangul filler",
                           "a\xC2\xAD"
                           "b\xCD\x8F"
                           "c\xE3\x85\xA4",
                           "a?b?c?"},
                      Case{"tag characters", "x\xF3\xA0\x80\x81\xF3\xA0\x81\xA1", "x??"},
                      Case{"invalid bytes",
                           "a\xFF"
                           "b\xC0\xAF"
                           "c",
                           "a?b??c"},
                      Case{"truncated sequence", "ab\xE2\x80", "ab??"},
                      Case{"encoded surrogate", "\xED\xA0\x80", "???"}, Case{"empty", "", ""}));

} // namespace

#include "trust/PrintableText.h"

#include <algorithm>
#include <iterator>

namespace sentrel::trust {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Unicode's format characters (general category Cf) and its default-ignorable
// code points (shown as nothing when a font has no glyph for them), merged and
// sorted. Line and paragraph separators (Zl, Zp) are the two single points
// U+2028 and U+2029.
constexpr Range kHidden[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// The length of the UTF-8 sequence at text[at] and its code point, or 0 when
// the bytes there are no valid sequence (overlong forms and surrogates included).
size_t decode(std::string_view text, size_t at, char32_t *out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    char32_t c;
    if (lead < 0x80) {
        *out = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return length;
}

} // namespace

bool isHiddenOrControl(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    const auto *after = std::upper_bound(std::begin(kHidden), std::end(kHidden), c,
                                         [](char32_t value, const Range &r) { return value < r.first; });
    return after != std::begin(kHidden) && c <= std::prev(after)->last;
}

std::string printable(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t at = 0; at < utf8.size();) {
        char32_t c = 0;
        const size_t length = decode(utf8, at, &c);
        if (length == 0 || isHiddenOrControl(c)) {
            out += '?';
            at += length == 0 ? 1 : length;
            continue;
        }
        out.append(utf8.substr(at, length));
        at += length;
    }
    return out;
}

} // namespace sentrel::trust

#include "PrintableText.h"

namespace tunnelcli {

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // The C1 controls in UTF-8 (U+0080 to U+009F): some terminals act on them too.
            out += '?';
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace tunnelcli

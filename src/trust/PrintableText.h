// Text that came from a server or gateway (a certificate's name, a message, a
// challenge) made safe to show on a terminal or in a window. Every character
// that is not shown as itself becomes "?": control characters (which move the
// cursor or retitle a terminal), format characters such as the bidi overrides
// and isolates (which reorder what follows them), zero-width and other
// invisible characters (which hide a difference between two names), and the
// line and paragraph separators (which add lines to a dialog). Bytes that are
// not UTF-8 become "?" too.
#pragma once

#include <string>
#include <string_view>

namespace sentrel::trust {

// Whether the code point is shown as "?".
bool isHiddenOrControl(char32_t c);

// utf8 with each such character, and each byte that is not part of a valid
// UTF-8 sequence, replaced by "?".
std::string printable(std::string_view utf8);

} // namespace sentrel::trust

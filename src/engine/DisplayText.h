// Text from outside (a server's certificate name, a PDP's message, a settings
// value) made safe to show in a window or on a terminal: the printable-text
// filter of the trust library for Qt's strings. Control, format, invisible and
// separator characters become "?", so the text cannot add lines, move the
// cursor or reorder what follows it.
#pragma once

#include <QString>

namespace sentrel {

QString printable(const QString &text);

} // namespace sentrel

// Text from outside (a server's certificate name, a PDP's message) made safe to
// show in a window: control and format characters become "?", so the text
// cannot add lines or reorder what follows it.
#pragma once

#include <QString>

namespace sentrel::displaytext {

QString printable(const QString &text);

} // namespace sentrel::displaytext

// Overwriting a password in place once it is no longer needed.
#pragma once

#include <QString>

namespace sentrel::platform {

class SecretText;

// Replaces every character of text by '0'; the length stays and an empty text is
// left alone. Qt shares QString data between copies and detaches on write, so
// this clears only this QString's own buffer: copies made earlier keep the
// secret. Hold passwords in SecretText, which cannot be shared.
void wipeCharacters(QString &text);
void wipeCharacters(SecretText &text);

} // namespace sentrel::platform

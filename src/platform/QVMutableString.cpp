/*
 * Overwrites a secret's characters in place: a QString through its data() buffer, a SecretText
 * through its own wipeCharacters().
 */
#include "platform/QVMutableString.h"

#include "platform/SecretText.h"

namespace sentrel::platform {

void wipeCharacters(QString &text) {
    if (text.isEmpty()) return;
    QChar *characters = text.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        characters[i] = u'0';
}

void wipeCharacters(SecretText &text) {
    text.wipeCharacters();
}

} // namespace sentrel::platform

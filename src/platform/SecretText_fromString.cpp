#include "platform/SecretText.h"

#include "platform/QVMutableString.h"

#include <openssl/crypto.h>

namespace sentrel::platform {

SecretText SecretText::fromString(QString &source) {
    QByteArray utf8 = source.toUtf8();
    SecretText secret(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    // The conversion's buffer is ours alone, so cleansing it reaches the bytes.
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    platform::wipeCharacters(source);
    return secret;
}

} // namespace sentrel::platform

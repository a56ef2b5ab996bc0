#include "platform/SecretText.h"

#include "platform/QVMutableString.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace sentrel::platform {

SecretText::SecretText(std::string_view utf8) {
    if (utf8.empty()) return;
    data_ = std::make_unique<char[]>(utf8.size() + 1);
    std::memcpy(data_.get(), utf8.data(), utf8.size());
    data_[utf8.size()] = '\0';
    size_ = utf8.size();
}

SecretText SecretText::fromString(QString &source) {
    QByteArray utf8 = source.toUtf8();
    SecretText secret(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    // The conversion's buffer is ours alone, so cleansing it reaches the bytes.
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    platform::wipeCharacters(source);
    return secret;
}

SecretText::~SecretText() {
    clear();
}

SecretText::SecretText(SecretText &&other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretText &SecretText::operator=(SecretText &&other) noexcept {
    if (this == &other) return *this;
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

SecretText SecretText::clone() const {
    return SecretText(view());
}

void SecretText::wipeCharacters() {
    if (size_ == 0) return;
    std::memset(data_.get(), '0', size_);
}

void SecretText::clear() {
    if (data_) OPENSSL_cleanse(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

} // namespace sentrel::platform

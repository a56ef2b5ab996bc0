// Everything here is plain C++, so that programs without Qt (the keyring
// helper) can hold a SecretText too; the conversion from QString is in
// SecretText_fromString.cpp.
#include "platform/SecretText.h"

#include "platform/Cleanse.h"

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
    if (data_) cleanse(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

} // namespace sentrel::platform

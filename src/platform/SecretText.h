// A password or other secret held in memory: one private buffer that is never
// shared or copied implicitly, wiped with OPENSSL_cleanse when it is released.
//
// How the engine keeps a password: take it out of the dialog's QString at once
// with fromString() (which also overwrites that QString's characters), keep and
// hand over only the SecretText (by move or reference), give the library c_str(),
// and call wipeCharacters() when the password is to be forgotten. Converting
// back to QString makes a copy Qt may share and no one wipes; avoid it.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <memory>
#include <string_view>

namespace sentrel::platform {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view utf8);
    // Copies the text as UTF-8 and overwrites the characters of source.
    static SecretText fromString(QString &source);
    ~SecretText();

    SecretText(SecretText &&other) noexcept;
    SecretText &operator=(SecretText &&other) noexcept;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    // An explicit copy, for the rare place that must keep the secret twice.
    SecretText clone() const;

    bool isEmpty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    // Always terminated; "" when empty.
    const char *c_str() const { return data_ ? data_.get() : ""; }
    std::string_view view() const { return {c_str(), size_}; }

    // Overwrites every byte with '0'; the length stays. Empty text is left alone.
    void wipeCharacters();
    // Cleanses and frees the buffer.
    void clear();

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

} // namespace sentrel::platform

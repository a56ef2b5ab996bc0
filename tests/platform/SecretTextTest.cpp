/*
 * Tests in-place wiping and the SecretText holder. wipeCharacters replaces each UTF-16 unit of a
 * QString, or each byte of a SecretText, with '0' and keeps the length. fromString converts to
 * UTF-8 and wipes the source text. A move leaves the source empty, while clone makes an
 * independent copy.
 */
#include "platform/SecretText.h"
#include "platform/QVMutableString.h"

#include <gtest/gtest.h>

#include <string>

using sentrel::platform::SecretText;
using sentrel::platform::wipeCharacters;

namespace {

// The length is counted in UTF-16 units: "pässwörd 🔑" is 8 letters, a space and a key emoji that
// takes a surrogate pair, so 11 zeros. Null and empty strings stay as they are.
TEST(WipeCharactersTest, EveryCharacterBecomesZeroAndTheLengthStays) {
    const struct {
        QString text;
        QString wiped;
    } cases[] = {
        {QStringLiteral("abc"), QStringLiteral("000")},
        {QString(), QString()},
        {QStringLiteral(""), QStringLiteral("")},
        {QStringLiteral("pässwörd 🔑"), QString(11, u'0')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        QString text = c.text;
        // Gives the copy its own buffer before the in-place wipe, so the table's strings are not
        // overwritten.
        text.detach();
        wipeCharacters(text);
        EXPECT_EQ(text, c.wiped);
    }
}

// é takes two bytes in UTF-8, so the secret is 7 bytes. The typed text had 6 UTF-16 characters, so
// 6 zeros remain.
TEST(SecretTextTest, TakesThePasswordOutOfTheDialogText) {
    QString typed = QStringLiteral("s3cr\u00e9t");
    typed.detach();
    const SecretText secret = SecretText::fromString(typed);
    EXPECT_EQ(secret.view(), "s3cr\xc3\xa9t");
    EXPECT_STREQ(secret.c_str(), "s3cr\xc3\xa9t");
    EXPECT_EQ(typed, QStringLiteral("000000"));
}

TEST(SecretTextTest, WipeKeepsTheLengthAndClearEmpties) {
    SecretText secret("abc");
    wipeCharacters(secret);
    EXPECT_EQ(secret.view(), "000");

    // Wiping an empty secret is harmless, and c_str gives "" rather than a null pointer both then
    // and after clear.
    SecretText empty;
    empty.wipeCharacters();
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_STREQ(empty.c_str(), "");

    secret.clear();
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_STREQ(secret.c_str(), "");
}

TEST(SecretTextTest, MovesLeaveNothingBehindAndClonesAreIndependent) {
    SecretText first("password");
    SecretText second(std::move(first));
    EXPECT_TRUE(first.isEmpty());
    EXPECT_EQ(second.view(), "password");

    SecretText copy = second.clone();
    second.wipeCharacters();
    EXPECT_EQ(copy.view(), "password");

    // Move assignment replaces the clone with second's wiped bytes and leaves second empty.
    copy = std::move(second);
    EXPECT_EQ(copy.view(), "00000000");
    EXPECT_TRUE(second.isEmpty());
}

} // namespace

/*
 * Exercises the length-prefixed binary keyring protocol: requests and replies go through the
 * encode and decode functions and come back unchanged, and malformed or mismatched bytes are
 * refused with a message. A reply is always decoded against the operation of the request it
 * answers, so the same bytes can be valid for one operation and wrong for another. The small
 * builders below write raw frames by hand, so the rejection tests can produce bytes the encoders
 * would never emit. Two UTF-8 helpers, a strict validator and a cutter that never splits a
 * character, are checked at the end.
 */
#include "platform/KeyringProtocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace sentrel::platform;

namespace {

// Writes v as four bytes, most significant first; u32(100) gives the bytes 0, 0, 0, 100.
std::string u32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string field(const std::string &bytes) {
    return u32(static_cast<std::uint32_t>(bytes.size())) + bytes;
}
// A request frame is a version byte and an operation byte, then label, description, account and
// secret, each as a four-byte length followed by its bytes; with NAC, UserPwd, alice and no secret
// that comes to 2 + 7 + 11 + 9 + 4 = 33 bytes.
std::string request(int operation, const std::string &label, const std::string &description,
                    const std::string &account, const std::string &secret, int version = 1) {
    return std::string{char(version), char(operation)} + field(label) + field(description) + field(account) +
           field(secret);
}
// A reply frame is a version byte and a status byte, then a four-byte word these builders always
// fill with 0xFFFFFFFF, a four-byte count, and the message and secret fields.
std::string reply(int status, std::uint32_t count, const std::string &message, const std::string &secret,
                  int version = 1) {
    return std::string{char(version), char(status)} + u32(0xFFFFFFFF) + u32(count) + field(message) +
           field(secret);
}

TEST(KeyringProtocolTest, RequestsAndRepliesComeBackAsTheyWent) {
    KeyringRequest out;
    out.operation = KeyringOperation::Store;
    out.label = "NAC";
    out.description = "UserPwd";
    out.account = "Jörg";
    // The length is given so that the embedded NUL stays in the secret; secrets are raw bytes,
    // while the text fields refuse NUL.
    out.secret = WipedBytes(std::string("p\0ss wörd", 10));
    WipedBytes wire;
    std::string error;
    ASSERT_TRUE(encodeKeyringRequest(out, &wire, &error)) << error;
    KeyringRequest in;
    ASSERT_TRUE(decodeKeyringRequest(wire.view(), &in, &error)) << error;
    EXPECT_EQ(in.operation, KeyringOperation::Store);
    EXPECT_EQ(in.label, "NAC");
    EXPECT_EQ(in.description, "UserPwd");
    EXPECT_EQ(in.account, "Jörg");
    EXPECT_EQ(in.secret.view(), std::string_view("p\0ss wörd", 10));

    KeyringReply answer;
    answer.status = KeyringStatus::Ok;
    // Exactly kMaxKeyringPasswordBytes must still decode, so that limit is inclusive.
    answer.secret = WipedBytes(std::string(kMaxKeyringPasswordBytes, 'x'));
    ASSERT_TRUE(encodeKeyringReply(answer, KeyringOperation::Read, &wire, &error)) << error;
    KeyringReply back;
    ASSERT_TRUE(decodeKeyringReply(wire.view(), KeyringOperation::Read, &back, &error)) << error;
    EXPECT_EQ(back.status, KeyringStatus::Ok);
    EXPECT_EQ(back.secret.view(), std::string(kMaxKeyringPasswordBytes, 'x'));

    KeyringReply refusal;
    refusal.status = KeyringStatus::Failed;
    refusal.code = 2;
    refusal.message = "Cannot autolaunch D-Bus without X11 $DISPLAY";
    ASSERT_TRUE(encodeKeyringReply(refusal, KeyringOperation::Probe, &wire, &error)) << error;
    ASSERT_TRUE(decodeKeyringReply(wire.view(), KeyringOperation::Probe, &back, &error)) << error;
    EXPECT_EQ(back.status, KeyringStatus::Failed);
    EXPECT_EQ(back.code, 2);
    EXPECT_EQ(back.message, refusal.message);

    KeyringReply counted;
    counted.status = KeyringStatus::Ok;
    counted.count = 3;
    ASSERT_TRUE(encodeKeyringReply(counted, KeyringOperation::Count, &wire, &error)) << error;
    ASSERT_TRUE(decodeKeyringReply(wire.view(), KeyringOperation::Count, &back, &error)) << error;
    EXPECT_EQ(back.count, 3u);
}

TEST(KeyringProtocolTest, MalformedRequestsAreRejected) {
    const std::string big(kMaxKeyringAttributeBytes + 1, 'a');
    // The operation numbers in these raw frames follow the case names: 1 is a probe, 2 a count, 5
    // a delete, 6 a read, and 3 an operation allowed to carry a secret. In the cut case, keeping
    // 20 of the 33 bytes leaves only the header, label and description (2 + 7 + 11), so the
    // account field is missing.
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", std::string{1, 2}},
        {"other version", request(2, "NAC", "UserPwd", "alice", "", 2)},
        {"operation 0", request(0, "NAC", "UserPwd", "alice", "")},
        {"operation 8", request(8, "NAC", "UserPwd", "alice", "")},
        {"cut in a field", request(2, "NAC", "UserPwd", "alice", "").substr(0, 20)},
        {"length past the end", std::string{1, 2} + u32(100) + "NAC"},
        {"length of 4 GiB", std::string{1, 2} + u32(0xFFFFFFFF) + "NAC"},
        {"attribute over the limit", request(2, big, "UserPwd", "alice", "")},
        {"secret over the limit",
         request(3, "NAC", "UserPwd", "alice", std::string(kMaxKeyringSecretBytes + 1, 's'))},
        {"bytes after the end", request(2, "NAC", "UserPwd", "alice", "") + "x"},
        {"NUL in the account", request(2, "NAC", "UserPwd", std::string("alice\0bob", 9), "")},
        {"NUL in the label", request(2, std::string("NAC\0", 4), "UserPwd", "alice", "")},
        {"account not UTF-8", request(2, "NAC", "UserPwd", "al\xff", "")},
        {"overlong slash", request(2, "NAC", "UserPwd", "\xc0\xaf", "")},
        {"surrogate", request(2, "NAC", "UserPwd", "\xed\xa0\x80", "")},
        {"probe with attributes", request(1, "NAC", "", "", "")},
        {"secret with a count", request(2, "NAC", "UserPwd", "alice", "pw")},
        {"secret with a read", request(6, "NAC", "UserPwd", "alice", "pw")},
        {"secret with a delete", request(5, "NAC", "UserPwd", "alice", "pw")},
    };
    // Each case must fail, and the failure must come with a non-empty message.
    for (const auto &c : cases) {
        KeyringRequest decoded;
        std::string error;
        EXPECT_FALSE(decodeKeyringRequest(c.bytes, &decoded, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // The same rules hold when the agent writes a request.
    KeyringRequest withNul;
    // Encoding applies the NUL rule too, and its message names NUL.
    withNul.operation = KeyringOperation::Count;
    withNul.account = std::string("alice\0bob", 9);
    WipedBytes wire;
    std::string error;
    EXPECT_FALSE(encodeKeyringRequest(withNul, &wire, &error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

TEST(KeyringProtocolTest, RepliesThatDoNotFitTheRequestAreRejected) {
    // Each reply is judged against the operation it answers. Status 1 (not found) fits neither a
    // store nor a count, and status 3 does not fit a delete. A count is refused on a read and on a
    // failed count, and a secret is refused on a probe and on a failed read. The cut header keeps
    // 7 of the 10 header bytes (2 + 4 + 4), so it ends one byte into the count.
    const struct {
        const char *name;
        KeyringOperation operation;
        std::string bytes;
    } cases[] = {
        {"empty", KeyringOperation::Probe, ""},
        {"cut header", KeyringOperation::Probe, reply(0, 0, "", "").substr(0, 7)},
        {"other version", KeyringOperation::Probe, reply(0, 0, "", "", 0)},
        {"status 4", KeyringOperation::Probe, reply(4, 0, "", "")},
        {"bytes after the end", KeyringOperation::Probe, reply(0, 0, "", "") + '\0'},
        {"not found for a store", KeyringOperation::Store, reply(1, 0, "", "")},
        {"not found for a count", KeyringOperation::Count, reply(1, 0, "", "")},
        {"unreadable for a delete", KeyringOperation::Delete, reply(3, 0, "", "")},
        {"count for a read", KeyringOperation::Read, reply(0, 1, "", "")},
        {"count with a failure", KeyringOperation::Count, reply(2, 1, "", "")},
        {"secret for a probe", KeyringOperation::Probe, reply(0, 0, "", "pw")},
        {"secret with a failed read", KeyringOperation::Read, reply(2, 0, "", "pw")},
        {"secret over 1023 bytes", KeyringOperation::Read, reply(0, 0, "", std::string(1024, 'p'))},
        {"message over the limit", KeyringOperation::Probe,
         reply(2, 0, std::string(kMaxKeyringMessageBytes + 1, 'm'), "")},
    };
    for (const auto &c : cases) {
        KeyringReply decoded;
        std::string error;
        EXPECT_FALSE(decodeKeyringReply(c.bytes, c.operation, &decoded, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        // Even a rejected reply must leave no secret bytes in the output.
        EXPECT_TRUE(decoded.secret.empty()) << c.name;
    }
}

TEST(KeyringProtocolTest, Utf8IsCheckedStrictlyAndCutBetweenLetters) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"pässwörd ✓ 🔑", true},
        {"\xef\xbf\xbe", true},      // a noncharacter is still text
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xe0\x80\xaf", false},     // overlong
        {"\xc3", false},             // cut short
        {"\xe2\x9c", false},
        {"\x80", false},
        {"\xff\xfe", false},
    };
    // isUtf8Text accepts noncharacters and every code point up to U+10FFFF, and refuses overlong,
    // truncated or otherwise ill-formed sequences.
    for (const auto &c : cases)
        EXPECT_EQ(isUtf8Text(c.text), c.valid) << c.text;

    // cutUtf8 keeps at most the given number of bytes and backs off to a character boundary.
    // Because é takes two bytes, a 3-byte cut of abé keeps only ab, and the 4-byte key emoji
    // survives only with a 6-byte cut of ab🔑c.
    EXPECT_EQ(cutUtf8("abcdef", 4), "abcd");
    EXPECT_EQ(cutUtf8("abé", 3), "ab");
    EXPECT_EQ(cutUtf8("ab🔑c", 5), "ab");
    EXPECT_EQ(cutUtf8("ab🔑c", 6), "ab🔑");
    EXPECT_EQ(cutUtf8("short", 100), "short");
}

} // namespace

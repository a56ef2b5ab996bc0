// What the agent and sentrel-keyring-helper say to each other over the helper's
// standard input and output: one request in, one reply out, then the helper
// exits. Plain C++ (no Qt, no GLib) so that both sides build it.
//
//   request = version:u8 operation:u8 label description account secret
//   reply   = version:u8 status:u8 code:i32 count:u32 message secret
//   field   = length:u32 bytes        (integers big-endian)
//
// Decoding is strict: a wrong version, an unknown operation or status, a field
// longer than its limit or than what is left, bytes left over, or a field that
// makes no sense for the operation all reject the message. The secret travels
// only in these messages; every buffer that holds one is cleansed when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sentrel::platform {

// A fixed-size byte buffer that is cleansed when it is released, so that no
// copy of a secret is left behind by a reallocation or a free.
class WipedBytes {
public:
    WipedBytes() = default;
    explicit WipedBytes(std::string_view bytes);
    ~WipedBytes();
    WipedBytes(WipedBytes &&other) noexcept;
    WipedBytes &operator=(WipedBytes &&other) noexcept;
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;

    // Room for capacity bytes; the contents are cleansed and dropped.
    void allocate(std::size_t capacity);
    char *data() { return data_.get(); }
    const char *data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    // Sets the size within the capacity.
    void setSize(std::size_t size);
    // Appends within the capacity; false (nothing appended) when it would not fit.
    bool append(const void *bytes, std::size_t length);
    std::string_view view() const { return {data_.get(), size_}; }
    void clear();

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

enum class KeyringOperation : std::uint8_t {
    Probe = 1,   // can the service be reached at all
    Count = 2,   // how many items match
    Store = 3,   // store the secret (replacing a twin)
    Replace = 4, // replace the secret of the first match
    Delete = 5,  // delete the last match
    Read = 6,    // the password of the first match
    Peek = 7,    // the same, but never unlocking anything (no prompt)
};

enum class KeyringStatus : std::uint8_t {
    Ok = 0,
    NotFound = 1,   // Replace, Read and Peek: nothing matched
    Failed = 2,     // the service could not be reached or refused; code and message say why
    Unreadable = 3, // Read and Peek: an item matched but its secret could not be had
};

struct KeyringRequest {
    KeyringOperation operation = KeyringOperation::Probe;
    std::string label, description, account;
    WipedBytes secret; // Store and Replace only
};

struct KeyringReply {
    KeyringStatus status = KeyringStatus::Failed;
    std::int32_t code = -1;  // the service's error code; -1 when there is none
    std::uint32_t count = 0; // Count: the matches
    std::string message;     // the service's words for a failure
    WipedBytes secret;       // Read and Peek: the password
};

constexpr std::uint8_t kKeyringProtocolVersion = 1;
// Longest attribute value accepted, in bytes.
constexpr std::size_t kMaxKeyringAttributeBytes = 4096;
// Longest secret a request may carry.
constexpr std::size_t kMaxKeyringSecretBytes = 65536;
// Longest password handed out, in bytes.
constexpr std::size_t kMaxKeyringPasswordBytes = 1023;
// Longest failure message; the helper cuts longer ones.
constexpr std::size_t kMaxKeyringMessageBytes = 4096;
// The longest well-formed messages, for the readers' buffers.
constexpr std::size_t kMaxKeyringRequestBytes =
    2 + 4 * 4 + 3 * kMaxKeyringAttributeBytes + kMaxKeyringSecretBytes;
constexpr std::size_t kMaxKeyringReplyBytes =
    2 + 4 + 4 + 2 * 4 + kMaxKeyringMessageBytes + kMaxKeyringPasswordBytes;

// Whether bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence. NUL bytes count as text.
bool isUtf8Text(std::string_view bytes);

// text cut to at most limit bytes, never inside a UTF-8 sequence.
std::string cutUtf8(std::string_view text, std::size_t limit);

// Both false (and *error says why, for the log) when the message breaks the
// rules above. Attribute values must be UTF-8 without NUL bytes: the service
// takes them as C strings, and a NUL would match a different, shorter name.
bool encodeKeyringRequest(const KeyringRequest &request, WipedBytes *out, std::string *error);
bool decodeKeyringRequest(std::string_view bytes, KeyringRequest *request, std::string *error);

bool encodeKeyringReply(const KeyringReply &reply, KeyringOperation operation, WipedBytes *out,
                        std::string *error);
// operation is the request's: a reply that does not fit it is rejected.
bool decodeKeyringReply(std::string_view bytes, KeyringOperation operation, KeyringReply *reply,
                        std::string *error);

} // namespace sentrel::platform

/*
 * Encodes and decodes the one-request, one-reply messages between the agent and the keyring
 * helper, and supplies the wiped buffer that carries secrets. Each encoder first checks the
 * message against the same rules its decoder applies (checkRequest or checkReply), sizes a
 * WipedBytes to the exact encoded length, and appends the header and the length-prefixed fields in
 * order. Each decoder reads through a Reader that takes fields off the front of a view, rejects
 * any shortfall, overlong field or leftover bytes, and writes to its output only after every check
 * has passed. A reply's checks depend on the operation of the request it answers, so both reply
 * functions need that operation.
 */
#include "platform/KeyringProtocol.h"

#include "platform/Cleanse.h"

#include <cstring>
#include <utility>

namespace sentrel::platform {

// Sized exactly to bytes, so the append always fits; an empty view gives capacity 0, still with
// its spare byte.
WipedBytes::WipedBytes(std::string_view bytes) {
    allocate(bytes.size());
    append(bytes.data(), bytes.size());
}

// Cleanses the whole allocation and not just size bytes, so bytes past the current size, such as a
// read cut short, are wiped too.
WipedBytes::~WipedBytes() {
    clear();
}

// Takes the buffer and zeroes the source's size and capacity, so the moved-from object's clear has
// nothing to cleanse.
WipedBytes::WipedBytes(WipedBytes &&other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// The current buffer is cleansed before it is replaced; without the self-check a self-move would
// wipe the data it means to keep.
WipedBytes &WipedBytes::operator=(WipedBytes &&other) noexcept {
    if (this == &other) return *this;
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
}

// clear runs first, so earlier contents are wiped and size restarts at 0.
void WipedBytes::allocate(std::size_t capacity) {
    clear();
    // One spare byte, so that an empty buffer still has storage.
    data_ = std::make_unique<char[]>(capacity + 1);
    capacity_ = capacity;
}

// Clamping keeps size within capacity, which append's subtraction relies on: with capacity 10,
// setSize(15) leaves size 10.
void WipedBytes::setSize(std::size_t size) {
    size_ = size <= capacity_ ? size : capacity_;
}

bool WipedBytes::append(const void *bytes, std::size_t length) {
    // capacity_ - size_ cannot wrap because size_ never exceeds capacity_, and comparing with the
    // room left avoids overflowing size_ + length for a huge length.
    if (length > capacity_ - size_) return false;
    // Skipped for an empty append, whose source may be the null data of an empty view.
    if (length != 0) std::memcpy(data_.get() + size_, bytes, length);
    size_ += length;
    return true;
}

void WipedBytes::clear() {
    if (data_) cleanse(data_.get(), capacity_ + 1);
    data_.reset();
    size_ = capacity_ = 0;
}

// The lead byte fixes how many continuation bytes follow (1 to 3) and the range of the first one;
// later ones must lie in 0x80..0xBF. Lead bytes 0x80..0xC1 and 0xF5..0xFF fail, 0xC0 and 0xC1
// because they only start overlong forms.
bool isUtf8Text(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        unsigned int low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // E0 A0 80 is U+0800, the first code point needing three bytes, hence the A0 floor for
            // E0; ED A0 80 would be U+D800, hence the 9F ceiling for ED.
            extra = 2;
            if (lead == 0xE0) low = 0xA0;  // overlong
            if (lead == 0xED) high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // F0 90 80 80 is U+10000, the first four-byte code point; F4 8F BF BF is U+10FFFF, the
            // last allowed.
            extra = 3;
            if (lead == 0xF0) low = 0x90;  // overlong
            if (lead == 0xF4) high = 0x8F; // above U+10FFFF
        } else {
            return false;
        }
        // A lone C3 at the end leaves end - p = 1, not more than extra = 1, so the truncated
        // sequence fails.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= extra; ++i)
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        p += extra + 1;
    }
    return true;
}

// Does not validate the text. Example: "aé" is 61 C3 A9; with limit 2, text[2] = A9 is a
// continuation byte, end falls to 1 and the result is "a".
std::string cutUtf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    // Back off continuation bytes to the start of the sequence that crosses the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

namespace {

// Most significant byte first: 300 becomes 00 00 01 2C.
void putU32(WipedBytes *out, std::uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    out->append(bytes, 4);
}

// The encoders have already bounded every field and sized the buffer for prefix plus bytes, so the
// cast keeps the length and the appends fit.
void putField(WipedBytes *out, std::string_view field) {
    putU32(out, static_cast<std::uint32_t>(field.size()));
    out->append(field.data(), field.size());
}

// Reads fields off the front of a message.
class Reader {
public:
    // rest_ is a view into the caller's bytes, which must outlive the Reader; each read takes
    // bytes off its front.
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool u8(std::uint8_t *value) {
        if (rest_.empty()) return false;
        *value = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return true;
    }
    bool u32(std::uint32_t *value) {
        if (rest_.size() < 4) return false;
        const auto *b = reinterpret_cast<const unsigned char *>(rest_.data());
        *value = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        rest_.remove_prefix(4);
        return true;
    }
    // A field of at most limit bytes; *why says what was wrong.
    bool field(std::size_t limit, std::string_view *value, const char *name, std::string *why) {
        std::uint32_t length = 0;
        if (!u32(&length)) {
            *why = std::string("truncated before the ") + name;
            return false;
        }
        // The limit is checked before what is left, so a length above the limit is reported as too
        // long even when the message is also short.
        if (length > limit) {
            *why = std::string("the ") + name + " is longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        if (length > rest_.size()) {
            *why = std::string("truncated in the ") + name;
            return false;
        }
        *value = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return true;
    }
    bool atEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Leaves a null error alone and always returns false, so callers can write return fail(...).
bool fail(std::string *error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// The operations are numbered 1 to 7 without gaps, so 0 and anything from 8 up are unknown.
bool validOperation(std::uint8_t value) {
    return value >= std::uint8_t(KeyringOperation::Probe) && value <= std::uint8_t(KeyringOperation::Peek);
}

bool carriesSecret(KeyringOperation operation) {
    return operation == KeyringOperation::Store || operation == KeyringOperation::Replace;
}

// The rules a request's fields follow, whichever side checks them.
bool checkRequest(KeyringOperation operation, std::string_view label, std::string_view description,
                  std::string_view account, std::size_t secretSize, std::string *error) {
    // Attributes are checked in label, description, account order and the first breach is the one
    // reported; the secret's length is checked before whether the operation may carry one. Both
    // encoder and decoder call this, so the agent cannot send what the helper refuses.
    const std::pair<const char *, std::string_view> attributes[] = {
        {"label", label}, {"description", description}, {"account", account}};
    for (const auto &[name, value] : attributes) {
        if (operation == KeyringOperation::Probe && !value.empty())
            return fail(error, std::string("a probe carries no ") + name);
        if (value.size() > kMaxKeyringAttributeBytes)
            return fail(error, std::string("the ") + name + " is longer than " +
                                   std::to_string(kMaxKeyringAttributeBytes) + " bytes");
        if (value.find('\0') != std::string_view::npos)
            return fail(error, std::string("the ") + name + " holds a NUL byte");
        if (!isUtf8Text(value)) return fail(error, std::string("the ") + name + " is not UTF-8");
    }
    if (secretSize > kMaxKeyringSecretBytes)
        return fail(error, "the secret is longer than " + std::to_string(kMaxKeyringSecretBytes) + " bytes");
    if (secretSize != 0 && !carriesSecret(operation)) return fail(error, "a secret where none belongs");
    return true;
}

bool checkReply(KeyringOperation operation, KeyringStatus status, std::uint32_t count,
                std::size_t messageSize, std::size_t secretSize, std::string *error) {
    // Ok and Failed fit any operation; NotFound fits Read, Peek and Replace, Unreadable only Read
    // and Peek. A Delete answered NotFound, or an Ok Read carrying a count of 3, is rejected.
    const bool read = operation == KeyringOperation::Read || operation == KeyringOperation::Peek;
    if (status == KeyringStatus::NotFound && !read && operation != KeyringOperation::Replace)
        return fail(error, "\"not found\" does not answer this operation");
    if (status == KeyringStatus::Unreadable && !read)
        return fail(error, "\"unreadable\" does not answer this operation");
    if (count != 0 && !(operation == KeyringOperation::Count && status == KeyringStatus::Ok))
        return fail(error, "a count where none belongs");
    if (secretSize != 0 && !(read && status == KeyringStatus::Ok))
        return fail(error, "a secret where none belongs");
    // Applies to reads too: a 1024-byte password is refused, 1023 passes.
    if (secretSize > kMaxKeyringPasswordBytes)
        return fail(error,
                    "the secret is longer than " + std::to_string(kMaxKeyringPasswordBytes) + " bytes");
    if (messageSize > kMaxKeyringMessageBytes)
        return fail(error,
                    "the message is longer than " + std::to_string(kMaxKeyringMessageBytes) + " bytes");
    return true;
}

} // namespace

bool encodeKeyringRequest(const KeyringRequest &request, WipedBytes *out, std::string *error) {
    // An enum with a uint8 base can hold any byte, not just the named values, so this check comes
    // before everything else.
    if (!validOperation(std::uint8_t(request.operation))) return fail(error, "unknown operation");
    if (!checkRequest(request.operation, request.label, request.description, request.account,
                      request.secret.size(), error))
        return false;
    // Two header bytes, four 4-byte prefixes, then the fields: a Count request with label "ab" and
    // nothing else takes 2 + 16 + 2 = 20 bytes.
    out->allocate(2 + 4 * 4 + request.label.size() + request.description.size() + request.account.size() +
                  request.secret.size());
    const unsigned char head[2] = {kKeyringProtocolVersion, std::uint8_t(request.operation)};
    out->append(head, 2);
    putField(out, request.label);
    putField(out, request.description);
    putField(out, request.account);
    putField(out, request.secret.view());
    return true;
}

bool decodeKeyringRequest(std::string_view bytes, KeyringRequest *request, std::string *error) {
    // Nothing is written to request until every check has passed, so a rejected message leaves it
    // as it was.
    Reader in(bytes);
    std::uint8_t version = 0, operation = 0;
    if (!in.u8(&version) || !in.u8(&operation)) return fail(error, "truncated header");
    if (version != kKeyringProtocolVersion) return fail(error, "version " + std::to_string(version));
    if (!validOperation(operation)) return fail(error, "unknown operation " + std::to_string(operation));
    std::string_view label, description, account, secret;
    std::string why;
    if (!in.field(kMaxKeyringAttributeBytes, &label, "label", &why) ||
        !in.field(kMaxKeyringAttributeBytes, &description, "description", &why) ||
        !in.field(kMaxKeyringAttributeBytes, &account, "account", &why) ||
        !in.field(kMaxKeyringSecretBytes, &secret, "secret", &why))
        return fail(error, why);
    if (!in.atEnd()) return fail(error, "bytes after the request");
    const auto op = KeyringOperation(operation);
    // The field reads bound only the lengths; checkRequest adds the rules on contents and
    // operation, UTF-8 and NUL bytes included.
    if (!checkRequest(op, label, description, account, secret.size(), error)) return false;
    request->operation = op;
    request->label.assign(label);
    request->description.assign(description);
    request->account.assign(account);
    // The views point into bytes; the secret is copied into a new WipedBytes, and the move
    // cleanses whatever secret request held before.
    request->secret = WipedBytes(secret);
    return true;
}

bool encodeKeyringReply(const KeyringReply &reply, KeyringOperation operation, WipedBytes *out,
                        std::string *error) {
    if (std::uint8_t(reply.status) > std::uint8_t(KeyringStatus::Unreadable))
        return fail(error, "unknown status");
    if (!checkReply(operation, reply.status, reply.count, reply.message.size(), reply.secret.size(), error))
        return false;
    // A Failed reply with a 10-byte message takes 2 + 4 + 4 + 8 + 10 = 28 bytes.
    out->allocate(2 + 4 + 4 + 2 * 4 + reply.message.size() + reply.secret.size());
    const unsigned char head[2] = {kKeyringProtocolVersion, std::uint8_t(reply.status)};
    out->append(head, 2);
    // The signed code travels as its 32-bit pattern: -1 goes out as FF FF FF FF and
    // decodeKeyringReply turns it back into -1.
    putU32(out, static_cast<std::uint32_t>(reply.code));
    putU32(out, reply.count);
    putField(out, reply.message);
    putField(out, reply.secret.view());
    return true;
}

bool decodeKeyringReply(std::string_view bytes, KeyringOperation operation, KeyringReply *reply,
                        std::string *error) {
    Reader in(bytes);
    std::uint8_t version = 0, status = 0;
    std::uint32_t code = 0, count = 0;
    if (!in.u8(&version) || !in.u8(&status) || !in.u32(&code) || !in.u32(&count))
        return fail(error, "truncated header");
    if (version != kKeyringProtocolVersion) return fail(error, "version " + std::to_string(version));
    if (status > std::uint8_t(KeyringStatus::Unreadable))
        return fail(error, "unknown status " + std::to_string(status));
    std::string_view message, secret;
    std::string why;
    if (!in.field(kMaxKeyringMessageBytes, &message, "message", &why) ||
        !in.field(kMaxKeyringPasswordBytes, &secret, "secret", &why))
        return fail(error, why);
    if (!in.atEnd()) return fail(error, "bytes after the reply");
    // The reply does not carry its operation, so the request's one decides which statuses, counts
    // and secrets fit.
    if (!checkReply(operation, KeyringStatus(status), count, message.size(), secret.size(), error))
        return false;
    reply->status = KeyringStatus(status);
    reply->code = static_cast<std::int32_t>(code);
    reply->count = count;
    reply->message.assign(message);
    // As for requests, the password is copied out of bytes, and the move cleanses reply's earlier
    // secret.
    reply->secret = WipedBytes(secret);
    return true;
}

} // namespace sentrel::platform

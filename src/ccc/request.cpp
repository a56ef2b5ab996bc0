// One request/response exchange over a session's TLS connection: an HTTP/1.0 POST
// whose body is set-format text, answered by a reply whose body is read by its
// declared length and parsed into a set tree. Also the reader of version texts.
#include "internal.h"
#include "socket_io.h"
#include "transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char nac_clients_url[] = "/_SentrelAgent/ccc";
const char vpn_clients_url[] = "/clients/";
const char header_format[] = "POST %.128s HTTP/1.0\nContent-length: %u\n\n";
const char cl_name[] = "content-length:";
constexpr size_t kClNameLength = sizeof cl_name - 1;
constexpr size_t kHeaderCap = 180;
// The largest body sent in one write with its header: what one TLS record holds.
constexpr size_t kOneWriteBody = 16 * 1024 - kHeaderCap;
// A header line holds at most this many characters, its line feed included.
constexpr size_t kLineCap = 1024;
constexpr int kWantReadRetries = 3;
// A real reply header is a status line and a handful of fields; a server that
// keeps sending header lines is stopped here rather than read until it tires.
constexpr int kMaxHeaderLines = 64;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// The body buffer starts at this size and doubles as bytes arrive, so a declared
// length costs memory only once the server actually sends that much.
constexpr int32_t kFirstBodyChunk = 64 * 1024;

// Every line of the exchange is logged under the public entry point's name, also
// when it comes in through request_ex.
#define REQUEST_LOG(...) g_loggingFunctionln("request", __LINE__, __VA_ARGS__)

const char *requestPath(const ccc_session *s, int32_t use_client_cert) {
    if (s->nac_mode) return nac_clients_url;
    return use_client_cert ? s->cert_url : vpn_clients_url;
}

bool isTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads the reply header a record at a time: it looks at the bytes that have
// arrived without taking them, takes out exactly those of the header lines it
// used, and so leaves everything after the header's empty line for the body read.
// Reading the header one byte per TLS read cost a call into the TLS library for
// every byte.
class HeaderReader {
public:
    explicit HeaderReader(ccc_session *s) : s_(s) {}
    ~HeaderReader() { OPENSSL_cleanse(window_, sizeof window_); }
    HeaderReader(const HeaderReader &) = delete;
    HeaderReader &operator=(const HeaderReader &) = delete;

    // Reads one line into `line` (kLineCap + 1 bytes), strips its trailing blanks
    // and line ending and lowercases it. Returns the line's length, or -1 when the
    // header ends: at the empty line, at a line that fills the buffer without a
    // line feed, or when reading fails.
    int next(char *line);

private:
    // Takes the bytes used so far out of the connection and looks at what follows;
    // returns 0 or the error class of the failed read.
    int refill();
    // Takes the bytes used so far out of the connection.
    void take();

    ccc_session *s_;
    char window_[kLineCap];
    int32_t seen_ = 0; // bytes in window_
    int32_t used_ = 0; // of those, the ones that went into lines
};

void HeaderReader::take() {
    if (used_ > 0) read_buf(s_, window_, used_);
    seen_ = used_ = 0;
}

int HeaderReader::refill() {
    take();
    const int got = peek_buf(s_, window_, sizeof window_);
    if (got < 0) return -got;
    seen_ = got;
    return 0;
}

int HeaderReader::next(char *line) {
    size_t length = 0;
    int retries = 0;
    bool complete = false;
    while (length < kLineCap && !complete) {
        if (used_ == seen_) {
            const int rc = refill();
            if (rc == 0) continue;
            if (rc == SSL_ERROR_WANT_READ && retries < kWantReadRetries && !ccc_io::deadline_expired()) {
                ++retries;
                g_loggingFunctionln(
                    "read_line", __LINE__,
                    "read_line: ERROR: got SSL_ERROR_WANT_READ (counter is %d) -> try again...", retries);
                continue;
            }
            if (rc == SSL_ERROR_WANT_READ)
                g_loggingFunctionln("read_line", __LINE__,
                                    "read_line: ERROR: got SSL_ERROR_WANT_READ (more than 3 times)... -> "
                                    "abort and return ZERO");
            else if (rc == SSL_ERROR_SYSCALL)
                g_loggingFunctionln("read_line", __LINE__,
                                    "read_line: ERROR: got SSL_ERROR_SYSCALL -> abort.");
            return -1;
        }
        const size_t available = std::min(static_cast<size_t>(seen_ - used_), kLineCap - length);
        const char *from = window_ + used_;
        const char *feed = static_cast<const char *>(memchr(from, '\n', available));
        const size_t count = feed ? static_cast<size_t>(feed - from) + 1 : available;
        memcpy(line + length, from, count);
        length += count;
        used_ += static_cast<int32_t>(count);
        complete = feed != nullptr;
    }
    if (!complete) {
        take();
        return -1;
    }
    while (length > 0 && isTrailingSpace(line[length - 1]))
        --length;
    line[length] = '\0';
    if (length == 0) {
        take();
        return -1;
    }
    for (size_t i = 0; i < length; ++i) {
        if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
    }
    return static_cast<int>(length);
}

// The value of a content-length line after its name. A value outside the 32-bit
// range is as unusable as a negative one: it cannot be a body we could read.
int64_t contentLengthValue(const char *value) {
    while (*value == ' ' || *value == '\t')
        ++value;
    const long long parsed = strtoll(value, nullptr, 10);
    return parsed > INT32_MAX ? -1 : parsed;
}

// Reads the reply header; returns the last declared content length, -1 when none
// or when the header runs past its limits.
int64_t readReplyHeader(ccc_session *s) {
    int64_t contentLength = -1;
    char line[kLineCap + 1];
    int lines = 0;
    size_t bytes = 0;
    int length;
    HeaderReader reader(s);
    while ((length = reader.next(line)) >= 0) {
        bytes += static_cast<size_t>(length);
        if (++lines > kMaxHeaderLines || bytes > kMaxHeaderBytes) {
            REQUEST_LOG("request: reply header too long (%d lines, %zu bytes)", lines, bytes);
            return -1;
        }
        if (strncmp(line, cl_name, kClNameLength) == 0)
            contentLength = contentLengthValue(line + kClNameLength);
    }
    return contentLength;
}

// Replaces the reply buffer by a zero-filled one of `capacity` bytes (and the
// terminator) holding the `kept` bytes received so far; the old one is wiped.
char *growReply(char *reply, int32_t kept, int32_t capacity) {
    char *grown = static_cast<char *>(calloc(static_cast<size_t>(capacity) + 1, 1));
    if (!grown) return nullptr;
    memcpy(grown, reply, static_cast<size_t>(kept));
    OPENSSL_cleanse(reply, static_cast<size_t>(kept));
    free(reply);
    return grown;
}

// Reads the `length` bytes of the body into a buffer that grows as they arrive.
// The buffer is handed to the caller at once and again after every growth, with
// its size in *reply_len_out: that is the declared length once the whole body is
// in, and a body of up to kFirstBodyChunk bytes gets its full buffer at once.
// Returns 0, or the failing code (CCC_E_REQUEST_ALLOC, CCC_E_REQUEST_READ_BODY).
int32_t readReplyBody(ccc_session *s, int32_t length, char **reply_out, int32_t *reply_len_out) {
    int32_t capacity = std::min(length, kFirstBodyChunk);
    char *reply = static_cast<char *>(calloc(static_cast<size_t>(capacity) + 1, 1));
    if (!reply) {
        REQUEST_LOG("request: failed to allocate response body (%d)", length);
        return CCC_E_REQUEST_ALLOC;
    }
    *reply_out = reply;
    *reply_len_out = capacity;
    // A declared length of 0 is a failed read too: a reply without a body is no reply.
    if (length == 0) return CCC_E_REQUEST_READ_BODY;
    int32_t received = 0;
    for (;;) {
        if (read_buf(s, reply + received, capacity - received) != 0) return CCC_E_REQUEST_READ_BODY;
        received = capacity;
        if (received == length) return 0;
        const int32_t next = length - capacity > capacity ? capacity * 2 : length;
        char *grown = growReply(reply, received, next);
        if (!grown) {
            REQUEST_LOG("request: failed to allocate response body (%d)", length);
            return CCC_E_REQUEST_ALLOC;
        }
        reply = grown;
        capacity = next;
        *reply_out = reply;
        *reply_len_out = capacity;
    }
}

setlite_child *exchange(ccc_session *s, const char *body, int32_t use_client_cert, char **reply_out,
                        int32_t *reply_len_out, int flags) {
    const size_t bodyLength = strlen(body);
    if (bodyLength > INT32_MAX) {
        REQUEST_LOG("request: writing failed due to length (%zu)", bodyLength);
        return nullptr;
    }

    char header[kHeaderCap];
    const int headerLength = snprintf(header, sizeof header, header_format, requestPath(s, use_client_cert),
                                      static_cast<unsigned>(bodyLength));
    const auto logBody = [&] {
        if (!(flags & CCC_REQ_QUIET_BODY)) REQUEST_LOG("Reaquest: \n%s\n", body);
    };
    // A request that fits one TLS record goes out with its header in one write: as
    // two, the second waits for the server's acknowledgement of the first wherever
    // Nagle's algorithm is in force, and costs a record and a system call more. The
    // body is logged once the header is out, as with two writes.
    if (bodyLength <= kOneWriteBody) {
        char request[kHeaderCap + kOneWriteBody];
        memcpy(request, header, static_cast<size_t>(headerLength));
        memcpy(request + headerLength, body, bodyLength);
        const int rc = write_buf(s, request, headerLength + static_cast<int32_t>(bodyLength));
        OPENSSL_cleanse(request, static_cast<size_t>(headerLength) + bodyLength);
        if (rc != 0) {
            REQUEST_LOG("request: writing header failed");
            s->error = CCC_E_REQUEST_SEND_HEADER;
            return nullptr;
        }
        logBody();
    } else {
        if (write_buf(s, header, headerLength) != 0) {
            REQUEST_LOG("request: writing header failed");
            s->error = CCC_E_REQUEST_SEND_HEADER;
            return nullptr;
        }
        logBody();
        if (write_buf(s, body, static_cast<int32_t>(bodyLength)) != 0) {
            REQUEST_LOG("request: writing body failed");
            s->error = CCC_E_REQUEST_SEND_BODY;
            return nullptr;
        }
    }

    const int64_t contentLength = readReplyHeader(s);
    if (contentLength < 0) {
        REQUEST_LOG("request: no %s", cl_name);
        s->error = CCC_E_REQUEST_CONTENT_LENGTH;
        return nullptr;
    }
    const int32_t length = static_cast<int32_t>(contentLength);

    const int32_t failure = readReplyBody(s, length, reply_out, reply_len_out);
    if (failure == CCC_E_REQUEST_READ_BODY) REQUEST_LOG("request: failed to read response body");
    if (failure != 0) {
        s->error = failure;
        return nullptr;
    }
    const char *reply = *reply_out;
    const bool quietReply = flags & CCC_REQ_QUIET_REPLY;
    if (!quietReply) REQUEST_LOG("Response: \n%.*s\n", length, reply);

    uint32_t position = 0;
    int32_t remaining = length;
    setlite_child *tree = setlite_read(reply, &position, &remaining);
    if (!tree) {
        if (ccc_debug_level != 0 && !quietReply) REQUEST_LOG("%.2048s", reply);
        REQUEST_LOG("failed to parse response");
        s->error = CCC_E_REQUEST_PARSE;
    }
    return tree;
}

} // namespace

setlite_child *request_ex(ccc_session *s, const char *body, int32_t use_client_cert, char **reply_out,
                          int32_t *reply_len_out, int flags) {
    if (!s || !body || !reply_out || !reply_len_out) {
        REQUEST_LOG("request: null object");
        return nullptr;
    }
    // The socket's time-outs bound each read; this bounds the whole exchange, so
    // that a server trickling its reply cannot hold the caller for ever.
    const int timeout_ms = ccc_transport::effective_timeout(s) * 1000;
    ccc_io::DeadlineScope limit(timeout_ms, int64_t{timeout_ms} * ccc_io::kExchangeTimeouts);
    const bool ownConnection = s->hold_connection == 0;
    if (ownConnection && ssl_connect(s, use_client_cert) != 0) {
        REQUEST_LOG("request: ssl_connect failed");
        ssl_close(s);
        return nullptr;
    }
    setlite_child *tree = exchange(s, body, use_client_cert, reply_out, reply_len_out, flags);
    if (limit.expired()) {
        REQUEST_LOG("request: no complete reply within %d seconds",
                    timeout_ms / 1000 * ccc_io::kExchangeTimeouts);
        s->error = CCC_E_NETWORK_TIMEOUT;
    }
    if (ownConnection) ssl_close(s);
    return tree;
}

setlite_child *request(ccc_session *s, const char *body, int32_t use_client_cert, char **reply_out,
                       int32_t *reply_len_out) {
    return request_ex(s, body, use_client_cert, reply_out, reply_len_out, 0);
}

int read_version(const char *text) {
    if (!text) return -1;
    long long version = 0;
    for (const char *p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            version = version * 10 + (*p - '0');
            // More digits than an int holds: not a version this library can compare.
            if (version > INT_MAX) return -1;
            continue;
        }
        if (*p != '.' || p[1] < '0' || p[1] > '9') return -1;
        version = version * 10 + (p[1] - '0');
        return version > INT_MAX ? -1 : static_cast<int>(version);
    }
    return static_cast<int>(version);
}

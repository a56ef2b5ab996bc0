// Plays arbitrary reply headers through the library's exchange: the input is
// what the server sends before a fixed, well-formed body, so the header reader
// meets every kind of status line, Content-length field (signs, blanks, huge and
// repeated values, any case) and line length, over the same TLS server as the
// reply target. A reply can only be read by a declared length, so a tree coming
// back from a header that names none is a fault.
//
// Run with scripts/fuzz reply_header SECONDS.
#include "ReplyServer.h"
#include "ccc/ccc.h"

#include <stdlib.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const char kBody[] = "(CCCserverResponse\n\t:ResponseHeader (\n\t\t:id (0)\n\t\t:return_code (600)\n\t)\n)\n";
const char kRequestBody[] = "(CCCclientRequest\n\t:RequestHeader (\n\t\t:id (0)\n\t)\n)\n";

bool namesALength(const uint8_t *data, size_t size) {
    std::string lower(reinterpret_cast<const char *>(data), size);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("content-length:") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzreply::startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 16)) return 0;
    std::string reply(reinterpret_cast<const char *>(data), size);
    reply += kBody;
    fuzzreply::setReply(reinterpret_cast<const uint8_t *>(reply.data()), reply.size());

    ccc_session *s = fuzzreply::newSession(true);
    char *buffer = nullptr;
    int32_t length = 0;
    setlite_child *tree = request(s, kRequestBody, 0, &buffer, &length);
    if (tree && !namesALength(data, size)) abort();
    if (tree) setlite_free(tree);
    if (buffer) OPENSSL_cleanse(buffer, static_cast<size_t>(length > 0 ? length : 0));
    free(buffer);
    fuzzreply::endSession(s);
    return 0;
}

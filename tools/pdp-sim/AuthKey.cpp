/*
 * Holds one RSA private key for the simulator's password exchange. loadOrCreate reads or generates
 * the key and builds its public text, and decrypt turns the agent's ciphertext back into the
 * password. Both texts are hex of byte-reversed data: the DER encoding is reversed before hexing,
 * and decrypt puts the hex pairs back in reverse order before RSA.
 */
#include "pdp-sim/AuthKey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sentrel::pdpsim {
namespace {

// -1 marks a character that is not a hex digit, which decrypt rejects.
int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Writes an unencrypted PEM to path.tmp with mode 0600 and then renames it over path, so path
// never holds a partly written key.
bool storeKey(const std::string &path, EVP_PKEY *key) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return false;
    }
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose flushes the buffered PEM, so its result counts even when the write itself succeeded.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

AuthKey::~AuthKey() {
    EVP_PKEY_free(key_);
}

int AuthKey::modulusBytes() const {
    return key_ ? EVP_PKEY_get_size(key_) : 0;
}

bool AuthKey::loadOrCreate(const std::string &path, int bits, std::string *error) {
    EVP_PKEY_free(key_);
    key_ = nullptr;
    if (!path.empty()) {
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            key_ = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            // A key that is not RSA or whose size differs from bits is dropped, as is an
            // unreadable file, and a new key is generated below.
            if (key_ && (EVP_PKEY_get_base_id(key_) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key_) != bits)) {
                EVP_PKEY_free(key_);
                key_ = nullptr;
            }
        }
    }
    if (!key_) {
        key_ = EVP_RSA_gen(static_cast<unsigned int>(bits));
        // The comma expression stores the message and then returns false.
        if (!key_) return *error = "cannot create the authentication key", false;
        if (!path.empty() && !storeKey(path, key_)) return *error = "cannot write " + path, false;
    }
    unsigned char *der = nullptr;
    int len = i2d_PublicKey(key_, &der);
    if (len <= 0) return *error = "cannot encode the authentication key", false;
    // The DER buffer is reversed in place, so its first bytes end the text: bytes 30 82 01 0a
    // become the last eight characters, "0a018230".
    std::reverse(der, der + len);
    static const char digits[] = "0123456789abcdef";
    publicText_.clear();
    for (int i = 0; i < len; ++i) {
        publicText_ += digits[der[i] >> 4];
        publicText_ += digits[der[i] & 15];
    }
    OPENSSL_free(der);
    return true;
}

bool AuthKey::decrypt(const std::string &hexText, std::string *plaintext) const {
    size_t size = static_cast<size_t>(modulusBytes());
    // A 2048-bit key has modulusBytes 256, so exactly 512 hex characters are accepted; with no key
    // the size is 0 and the null check rejects.
    if (!key_ || hexText.size() != 2 * size) return false;
    std::vector<unsigned char> cipher(size);
    for (size_t i = 0; i < size; ++i) {
        int hi = hexValue(hexText[2 * i]);
        int lo = hexValue(hexText[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first hex pair fills the last byte, undoing the sender's reversal.
        cipher[size - 1 - i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::vector<unsigned char> out(size);
    size_t outLen = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &outLen, cipher.data(), cipher.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // On failure plaintext is left as it was.
    if (ok) plaintext->assign(reinterpret_cast<const char *>(out.data()), outLen);
    // The decrypted buffer is wiped whether or not decryption succeeded.
    OPENSSL_cleanse(out.data(), out.size());
    return ok;
}

} // namespace sentrel::pdpsim

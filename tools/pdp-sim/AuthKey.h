// The RSA key the agent encrypts passwords with: offered as the reversed-byte hex
// of its DER RSAPublicKey, used here to decrypt what the agent sends.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace sentrel::pdpsim {

class AuthKey {
public:
    AuthKey() = default;
    ~AuthKey();
    AuthKey(const AuthKey &) = delete;
    AuthKey &operator=(const AuthKey &) = delete;

    // Loads path when it exists, else creates a key of that many bits and, when
    // path is not empty, stores it there (mode 0600). A stored key of another size
    // is replaced.
    bool loadOrCreate(const std::string &path, int bits, std::string *error);

    // The :publicKey text: DER RSAPublicKey, bytes reversed, lowercase hex.
    const std::string &publicKeyText() const { return publicText_; }
    int modulusBytes() const;

    // Decrypts the :password text (reversed-byte hex of a PKCS#1 v1.5 ciphertext).
    // Returns false when it is not hex of the modulus size or does not decrypt.
    bool decrypt(const std::string &hexText, std::string *plaintext) const;

private:
    EVP_PKEY *key_ = nullptr;
    std::string publicText_;
};

} // namespace sentrel::pdpsim

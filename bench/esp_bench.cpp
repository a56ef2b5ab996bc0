// The ESP codec alone, per algorithm pair: sealing and opening 1400-byte inner
// packets in place, as the datapath does, against the bare OpenSSL cipher (and
// HMAC) over the same bytes, the floor of any implementation. Shows what the
// framing, padding, replay window and context handling add per packet.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "tunnel/esp/Association.h"

using namespace sentrel::esp;

namespace {

constexpr size_t kInner = 1400;

EspSuite suite(int index) {
    static const char *const names[][2] = {
        {"AES-GCM-256", ""}, {"AES-GCM-128", ""}, {"AES-256", "SHA1"}, {"AES-128", "SHA256"}};
    EspSuite s;
    std::string why;
    suiteFromNames(names[index][0], names[index][1], &s, &why);
    return s;
}

std::unique_ptr<Association> make(Direction d, const EspSuite &s) {
    const std::vector<uint8_t> enc(s.encKeyBytes(), 7), auth(s.authKeyBytes(), 9);
    std::string why;
    return Association::create(d, s, 0x1234, enc.data(), enc.size(), auth.data(), auth.size(), &why);
}

void SealAndOpen(benchmark::State &state) {
    const EspSuite s = suite(int(state.range(0)));
    auto out = make(Direction::Outbound, s), in = make(Direction::Inbound, s);
    std::vector<uint8_t> buf(kHeadroom + kInner + kTailroom, 0x45);
    for (auto _ : state) {
        uint8_t *esp = nullptr, *inner = nullptr;
        size_t len = 0, innerLen = 0;
        out->seal(buf.data(), kInner, &esp, &len);
        if (in->open(esp, len, &inner, &innerLen) != Verdict::Ok) state.SkipWithError("not opened");
        benchmark::DoNotOptimize(inner);
    }
    state.SetLabel(s.name());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInner));
}

// The floor: the cipher over the same bytes both ways (and HMAC for CBC), one
// context each, without any ESP framing or checks.
void BareCipher(benchmark::State &state) {
    const EspSuite s = suite(int(state.range(0)));
    const std::vector<uint8_t> key(32, 7), hkey(32, 9);
    std::vector<uint8_t> data(kInner + 18, 0x45), iv(16, 1);
    const EVP_CIPHER *c = s.cipher == Cipher::AesGcm256   ? EVP_aes_256_gcm()
                          : s.cipher == Cipher::AesGcm128 ? EVP_aes_128_gcm()
                          : s.cipher == Cipher::AesCbc256 ? EVP_aes_256_cbc()
                                                          : EVP_aes_128_cbc();
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, c, nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, c, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    const EVP_MD *md = s.integrity == Integrity::HmacSha256_128 ? EVP_sha256() : EVP_sha1();
    uint8_t mac[32], tag[16];
    unsigned macLen = 0;
    int n = 0;
    const int len = int(data.size()) / 16 * 16;
    for (auto _ : state) {
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(enc, data.data(), &n, data.data(), len);
        EVP_EncryptFinal_ex(enc, data.data() + n, &n);
        if (s.aead()) {
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        } else {
            HMAC(md, hkey.data(), int(s.authKeyBytes()), data.data(), size_t(len), mac, &macLen);
            HMAC(md, hkey.data(), int(s.authKeyBytes()), data.data(), size_t(len), mac, &macLen);
        }
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
        EVP_DecryptUpdate(dec, data.data(), &n, data.data(), len);
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetLabel(s.name());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kInner));
}

BENCHMARK(SealAndOpen)->DenseRange(0, 3);
BENCHMARK(BareCipher)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();

// The encrypted verification field of the e-invoice's left QR code: AES-128 in CBC mode
// with PKCS#7 padding under a fixed IV, the key given in hexadecimal, the ciphertext
// handed back as Base64 text.
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "velto/print.h"

namespace {

constexpr int kKeySize = 16;  // AES-128
constexpr int kBlockSize = 16;

// The fixed IV, "q7RmX2vLc9TzN4bWp0EhYg==" in Base64.
constexpr unsigned char kIv[kKeySize] = {0xAB, 0xB4, 0x66, 0x5F, 0x6B, 0xCB, 0x73, 0xD4,
                                         0xF3, 0x37, 0x86, 0xD6, 0xA7, 0x41, 0x21, 0x62};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key from exactly 32 hexadecimal digits; false for anything else.
bool key_from_hex(const char *hex, unsigned char key[kKeySize]) {
    if (std::strlen(hex) != 2 * kKeySize) return false;
    for (int i = 0; i < kKeySize; ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// Ciphertext of plain, or false when the cipher could not run.
bool encrypt(const unsigned char key[kKeySize], const char *plain,
             std::vector<unsigned char> &out) {
    std::size_t n = std::strlen(plain);
    out.assign(n + kBlockSize, 0);  // PKCS#7 adds 1 to 16 bytes
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int len = 0, tail = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, kIv) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char *>(plain),
                          static_cast<int>(n)) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(tail));
    return true;
}

}  // namespace

void aes_string_encryption(char *key_hex, char *plain, char *output) {
    if (output == nullptr) return;
    output[0] = '\0';
    if (key_hex == nullptr || plain == nullptr) return;
    unsigned char key[kKeySize];
    std::vector<unsigned char> cipher;
    if (!key_from_hex(key_hex, key) || !encrypt(key, plain, cipher)) return;
    // Base64 without line breaks, zero-terminated by EVP_EncodeBlock.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(output), cipher.data(),
                    static_cast<int>(cipher.size()));
}

/*
 * Picks an OpenSSL ECB algorithm from the cipher and key length, runs the whole input through one
 * context and returns either the output or a status. Key length is checked first, then alignment,
 * so a call wrong in both reports the key. Once the key is copied, every path out wipes the copy.
 */
#include "platform/crypto/ecb.h"

#include <openssl/evp.h>

#include <array>

#include "platform/crypto/crypto.h"

namespace qm::crypto {

EcbResult ecb_crypt(EcbCipher cipher, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                    bool encrypt) {
    EcbResult result;
    const std::size_t block = cipher == EcbCipher::aes ? 16 : 8;
    const EVP_CIPHER* algorithm = nullptr;
    std::array<std::uint8_t, 32> keyBytes{};
    if (cipher == EcbCipher::aes) {
        switch (key.size()) {
        case 16: algorithm = EVP_aes_128_ecb(); break;
        case 24: algorithm = EVP_aes_192_ecb(); break;
        case 32: algorithm = EVP_aes_256_ecb(); break;
        default: result.status = cipher_status::keySizeError; return result;
        }
        std::copy(key.begin(), key.end(), keyBytes.begin());
    } else {
        if (key.size() != 8) {
            result.status = cipher_status::keySizeError;
            return result;
        }
        algorithm = EVP_des_ede3_ecb();
        // Fills bytes 0 to 23. With three equal keys the middle decryption undoes the first
        // encryption, leaving one DES pass.
        for (int i = 0; i < 3; ++i) std::copy(key.begin(), key.end(), keyBytes.begin() + 8 * i);
    }
    // For AES, 20 bytes leave 20 % 16 = 4 and are refused; empty data passes this check.
    if (data.size() % block != 0) {
        result.status = cipher_status::alignmentError;
        wipe(keyBytes.data(), keyBytes.size());
        return result;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        result.status = cipher_status::memoryFailure;
        wipe(keyBytes.data(), keyBytes.size());
        return result;
    }
    std::vector<std::uint8_t> out(data.size() + block, 0);
    int moved = 0;
    int tail = 0;
    // Padding must go off before the final call, or encrypting 16 bytes would yield 32.
    bool ok = EVP_CipherInit_ex(ctx, algorithm, nullptr, keyBytes.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &moved, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + moved, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    wipe(keyBytes.data(), keyBytes.size());
    if (!ok) {
        // A failed run may have written some output already.
        wipe(out.data(), out.size());
        result.status = cipher_status::unspecifiedError;
        return result;
    }
    out.resize(static_cast<std::size_t>(moved + tail));
    result.data = std::move(out);
    return result;
}

}  // namespace qm::crypto

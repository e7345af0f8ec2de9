// ChaCha20-Poly1305 per message, sealing and opening 1200-byte packets and 64 KiB messages,
// through each way the libraries offer it, side by side in one run:
//   Prepared       the ChaChaPolyKey the tunnel uses
//   CombinedEvp    EVP's combined AEAD, a context per key, nonce and tag set per message
//   ProviderDirect the default provider's cipher functions called without the EVP layer
//   Sodium         libsodium's detached IETF functions, key passed per call
//   EvpOneShot     EVP with the key installed again for every message
// Every variant's output is checked against libsodium's before it is timed.
#include <benchmark/benchmark.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/crypto/crypto.h"

namespace aead_bench {

namespace c = qm::crypto;

// Measures several implementations of one AEAD behind a shared shape: each variant struct has
// seal(out, nonce, in, n), which writes n bytes of ciphertext and then a 16-byte tag, and open(),
// whose n counts that tag. BM_Seal and BM_Open are templates over the variant; they construct it,
// pass it through check() and only then enter the timed loop, so context creation stays outside
// the figures. The variants share bench_key and feed no associated data, which is why their output
// can be compared byte for byte. Messages differ by the nonce that nonce_for() builds from a
// counter.
const c::Key32 bench_key = [] {
    c::Key32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x80 + i);
    return k;
}();

// Lays out the 12-byte nonce as four zero bytes and then the counter in the machine's own byte
// order. On a little-endian machine 0x0102030405060708 gives 00 00 00 00 08 07 06 05 04 03 02 01.
void nonce_for(std::uint64_t counter, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, &counter, 8);
}

// Ends the whole run, so a variant that fails a call or a check leaves no figure that could be
// read as a result.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "aead_bench: %s\n", what);
    std::abort();
}

// ---- EVP's combined AEAD, a context per key and direction; per message: nonce, data, tag ----
struct CombinedEvp {
    EVP_CIPHER_CTX* seal_ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open_ctx = EVP_CIPHER_CTX_new();
    // Installs the key once per direction with no nonce yet. The last argument fixes the
    // direction, 1 to seal and 0 to open, and seal() and open() repeat it at every message.
    CombinedEvp() {
        EVP_CipherInit_ex(seal_ctx, EVP_chacha20_poly1305(), nullptr, bench_key.data(), nullptr, 1);
        EVP_CipherInit_ex(open_ctx, EVP_chacha20_poly1305(), nullptr, bench_key.data(), nullptr, 0);
    }
    ~CombinedEvp() {
        EVP_CIPHER_CTX_free(seal_ctx);
        EVP_CIPHER_CTX_free(open_ctx);
    }
    bool seal(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        int w = 0;
        // Null cipher and key keep what the constructor installed; only the nonce changes, and the
        // context starts a new message. This is the saving over EvpOneShot, which hands in the key
        // again here.
        if (EVP_CipherInit_ex(seal_ctx, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
        // An empty message skips the update, and the final step still produces its tag. The count
        // in w is ignored because a stream cipher returns exactly as many bytes as it is given.
        if (n > 0 && EVP_CipherUpdate(seal_ctx, out, &w, in, static_cast<int>(n)) != 1) return false;
        if (EVP_CipherFinal_ex(seal_ctx, out + n, &w) != 1) return false;
        // The tag exists only after the final step, so it is read last. It lands right behind the
        // ciphertext, which means out must have room for n + 16 bytes.
        return EVP_CIPHER_CTX_ctrl(seal_ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
    }
    bool open(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        // n must be at least 16, since the subtraction is unsigned. A sealed packet of 1216 bytes
        // gives a body of 1200.
        const std::size_t body = n - 16;
        std::uint8_t tag[16];
        // The tag is copied because the control call takes a non-const pointer, while in is const.
        std::memcpy(tag, in + body, 16);
        int w = 0;
        if (EVP_CipherInit_ex(open_ctx, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
        // Plaintext is written to out before the tag has been compared. When open() returns false,
        // the contents of out must not be used.
        if (body > 0 && EVP_CipherUpdate(open_ctx, out, &w, in, static_cast<int>(body)) != 1) return false;
        if (EVP_CIPHER_CTX_ctrl(open_ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
        // The final step compares the tag set just above with the computed one, so its result is
        // the verdict on the message.
        return EVP_CipherFinal_ex(open_ctx, out + body, &w) == 1;
    }
};

// ---- The default provider's functions, called directly ----
struct ProviderCipher {
    OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
    OSSL_FUNC_cipher_update_fn* update = nullptr;
    OSSL_FUNC_cipher_final_fn* final = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn* set_params = nullptr;
    void* provctx = nullptr;
};

// Looks the functions up once, on first use, and hands the same table to every ProviderDirect. The
// static's initializer runs a single time even if several threads arrive together.
const ProviderCipher& provider_cipher() {
    static const ProviderCipher pc = [] {
        ProviderCipher r;
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (cipher == nullptr) fail("no ChaCha20-Poly1305 in the default provider");
        const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
        int no_cache = 0;
        const OSSL_ALGORITHM* algs =
            OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache);
        // The algorithm array ends at an entry with a null name, and each dispatch table below
        // ends at function id 0.
        for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; ++a) {
            // An entry may list several names in one string, so only its first 17 characters, the
            // length of this name, are compared.
            if (std::string_view(a->algorithm_names).substr(0, 17) != "ChaCha20-Poly1305") continue;
            for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
                switch (d->function_id) {
                    case OSSL_FUNC_CIPHER_NEWCTX: r.newctx = OSSL_FUNC_cipher_newctx(d); break;
                    case OSSL_FUNC_CIPHER_FREECTX: r.freectx = OSSL_FUNC_cipher_freectx(d); break;
                    case OSSL_FUNC_CIPHER_ENCRYPT_INIT: r.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
                    case OSSL_FUNC_CIPHER_DECRYPT_INIT: r.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
                    case OSSL_FUNC_CIPHER_UPDATE: r.update = OSSL_FUNC_cipher_update(d); break;
                    case OSSL_FUNC_CIPHER_FINAL: r.final = OSSL_FUNC_cipher_final(d); break;
                    case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: r.get_params = OSSL_FUNC_cipher_get_ctx_params(d); break;
                    case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: r.set_params = OSSL_FUNC_cipher_set_ctx_params(d); break;
                    default: break;
                }
            }
            break;
        }
        // newctx takes the provider's own context as its argument, so it is kept beside the
        // function pointers.
        r.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
        if (r.newctx == nullptr || r.einit == nullptr || r.update == nullptr) fail("provider functions missing");
        // The provider and its functions stay loaded while the fetched cipher is held.
        return r;
    }();
    return pc;
}

struct ProviderDirect {
    // Must stay declared before the two contexts: members are initialized in declaration order,
    // and both contexts are created through pc.
    const ProviderCipher& pc = provider_cipher();
    void* seal_ctx = pc.newctx(pc.provctx);
    void* open_ctx = pc.newctx(pc.provctx);
    ProviderDirect() {
        // Key only, with a null nonce of length 0. The calls in seal() and open() do the reverse,
        // a null key and a 12-byte nonce, so the key set here stays in force.
        pc.einit(seal_ctx, bench_key.data(), 32, nullptr, 0, nullptr);
        pc.dinit(open_ctx, bench_key.data(), 32, nullptr, 0, nullptr);
    }
    ~ProviderDirect() {
        pc.freectx(seal_ctx);
        pc.freectx(open_ctx);
    }
    bool seal(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        std::size_t w = 0;
        if (pc.einit(seal_ctx, nullptr, 0, nonce, 12, nullptr) != 1) return false;
        // Unlike the EVP call, the provider's update also takes the size of the output buffer,
        // here n, ahead of the input.
        if (n > 0 && pc.update(seal_ctx, out, &w, n, in, n) != 1) return false;
        // The output size is 0 because a stream cipher holds back no partial block; final only
        // completes the tag, which is then fetched as a parameter.
        if (pc.final(seal_ctx, out + n, &w, 0) != 1) return false;
        OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, 16),
                           OSSL_PARAM_construct_end()};
        return pc.get_params(seal_ctx, p) == 1;
    }
    bool open(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        const std::size_t body = n - 16;
        std::uint8_t tag[16];
        std::memcpy(tag, in + body, 16);
        std::size_t w = 0;
        OSSL_PARAM p[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                           OSSL_PARAM_construct_end()};
        // The expected tag goes in with the nonce, before any data, where the EVP variants set it
        // between update and final. The comparison still happens in final.
        if (pc.dinit(open_ctx, nullptr, 0, nonce, 12, p) != 1) return false;
        if (body > 0 && pc.update(open_ctx, out, &w, body, in, body) != 1) return false;
        return pc.final(open_ctx, out + body, &w, 0) == 1;
    }
};

// ---- libsodium ----
struct Sodium {
    Sodium() {
        // sodium_init() returns 1 when the library is already initialized, which happens here
        // because check() and BM_Open construct a Sodium of their own. Only a negative result is a
        // failure.
        if (sodium_init() < 0) fail("sodium_init");
    }
    bool seal(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        // The detached form takes a separate tag pointer; passing out + n gives the same
        // ciphertext-then-tag layout as the other variants.
        return crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in, n, nullptr, 0,
                                                                  nullptr, nonce, bench_key.data()) == 0;
    }
    bool open(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, n - 16, in + n - 16, nullptr,
                                                                  0, nonce, bench_key.data()) == 0;
    }
};

// ---- EVP with key and nonce installed for each message ----
struct EvpOneShot {
    // One context serves both directions, since each init call sets the direction along with the
    // key and nonce. The cipher is fetched once, so the lookup is not part of the cost per
    // message.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ~EvpOneShot() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    bool seal(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        int w = 0;
        if (EVP_EncryptInit_ex2(ctx, cipher, bench_key.data(), nonce, nullptr) != 1) return false;
        if (n > 0 && EVP_EncryptUpdate(ctx, out, &w, in, static_cast<int>(n)) != 1) return false;
        if (EVP_EncryptFinal_ex(ctx, out + n, &w) != 1) return false;
        return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
    }
    bool open(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        const std::size_t body = n - 16;
        std::uint8_t tag[16];
        std::memcpy(tag, in + body, 16);
        int w = 0;
        if (EVP_DecryptInit_ex2(ctx, cipher, bench_key.data(), nonce, nullptr) != 1) return false;
        if (body > 0 && EVP_DecryptUpdate(ctx, out, &w, in, static_cast<int>(body)) != 1) return false;
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
        return EVP_DecryptFinal_ex(ctx, out + body, &w) == 1;
    }
};


// ---- The prepared key, as the tunnel calls it ----
struct Prepared {
    c::ChaChaPolyKey key{bench_key};
    bool seal(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        return key.seal(out, nonce, {}, c::ByteView(in, n));
    }
    bool open(std::uint8_t* out, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n) {
        return key.open(out, nonce, {}, c::ByteView(in, n));
    }
};

// A fixed pattern that repeats every 256 bytes: 7, 38, 69 and so on, wrapping from 255 at index 8
// to 30 at index 9.
std::vector<std::uint8_t> plain_of(std::size_t n) {
    std::vector<std::uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return p;
}

// The variant must seal to the prepared key's bytes, open them, and refuse a flipped bit.
template <typename V>
void check(V& v, std::size_t n) {
    const auto plain = plain_of(n);
    std::uint8_t nonce[12];
    // The eight counter bytes all differ, so a variant that dropped or reordered some of them
    // would seal to other bytes than the reference.
    nonce_for(0x0102030405060708ull, nonce);
    std::vector<std::uint8_t> want(n + 16), got(n + 16), back(n);
    // The expected bytes come from libsodium, whichever variant is under test.
    Sodium ref;
    if (!ref.seal(want.data(), nonce, plain.data(), n) || !v.seal(got.data(), nonce, plain.data(), n))
        fail("seal failed");
    if (want != got) fail("sealed bytes differ from libsodium's");
    if (!v.open(back.data(), nonce, got.data(), got.size()) || back != plain) fail("open failed");
    // For 1200 bytes this flips the lowest bit of byte 600, inside the ciphertext, so the tag no
    // longer matches.
    got[n / 2] ^= 1;
    // Only the result is looked at, as back may hold rejected plaintext. The same v goes on to the
    // timed loop, so a variant has to work again after a refused message; the EVP and provider
    // contexts do so by starting afresh with each nonce.
    if (v.open(back.data(), nonce, got.data(), got.size())) fail("a tampered message opened");
}

template <typename V>
void BM_Seal(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    V v;
    check(v, n);
    const auto plain = plain_of(n);
    std::vector<std::uint8_t> out(n + 16);
    std::uint64_t counter = 0;
    std::uint8_t nonce[12];
    for (auto _ : state) {
        // Each message gets a new nonce, and building it is inside the timed loop for every
        // variant alike.
        nonce_for(counter++, nonce);
        if (!v.seal(out.data(), nonce, plain.data(), n)) fail("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plaintext only: a 1200-byte message adds 1200, not the 1216 bytes written.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

template <typename V>
void BM_Open(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    V v;
    check(v, n);
    const auto plain = plain_of(n);
    // A ring of sealed messages under consecutive nonces, opened in turn.
    constexpr std::uint64_t ring = 64;
    // The ring takes 64 × 1216 = 77,824 bytes for packets but about 4 MiB for 64 KiB messages.
    // BM_Seal reads one plaintext buffer over and over, so memory weighs differently in the two
    // benchmarks.
    std::vector<std::vector<std::uint8_t>> sealed(ring, std::vector<std::uint8_t>(n + 16));
    Sodium ref;
    std::uint8_t nonce[12];
    for (std::uint64_t i = 0; i < ring; ++i) {
        nonce_for(i, nonce);
        // Sealed by libsodium for every variant, so all of them open identical input.
        ref.seal(sealed[i].data(), nonce, plain.data(), n);
    }
    std::vector<std::uint8_t> out(n);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        const std::uint64_t i = counter++ % ring;
        // The nonce follows the slot, not the running counter: message 64 reads slot 0 again and
        // needs nonce 0, or its tag would not match.
        nonce_for(i, nonce);
        if (!v.open(out.data(), nonce, sealed[i].data(), n + 16)) fail("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Registers sealing and opening at three sizes each, six benchmarks for a variant. The expansion
// ends in its own semicolon, so the uses below carry none.
#define AEAD_VARIANT(V)                                                   \
    BENCHMARK_TEMPLATE(BM_Seal, V)->Arg(1200)->Arg(4096)->Arg(65536);                \
    BENCHMARK_TEMPLATE(BM_Open, V)->Arg(1200)->Arg(4096)->Arg(65536);

AEAD_VARIANT(Prepared)
AEAD_VARIANT(CombinedEvp)
AEAD_VARIANT(ProviderDirect)
AEAD_VARIANT(Sodium)
AEAD_VARIANT(EvpOneShot)

}  // namespace aead_bench

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();

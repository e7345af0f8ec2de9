// The C face of the grant book.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/capi/result_buffer.h"
#include "core/grants/call.h"
#include "core/include/quillmere_net.h"
#include "platform/crypto/crypto.h"

// Answers -3 for a null request or one that is not valid UTF-8, before any key is copied. A null
// `secret_key` is allowed and reaches the call as an empty optional; otherwise it must point to 32
// readable bytes.
extern "C" int64_t qm_grant_book(const char* request, const uint8_t* secret_key, char* buffer, size_t capacity) {
    if (!request) return -3;
    std::string_view text(request);
    if (!quillmere_net::capi::valid_utf8(text)) return -3;
    std::optional<std::array<std::uint8_t, 32>> key;
    if (secret_key) {
        key.emplace();
        std::memcpy(key->data(), secret_key, 32);
    }
    std::string answer = quillmere_net::grant_book::call(text, key);
    // The local copy of the key is cleared as soon as the call is back, before the answer is
    // written.
    if (key) qm::crypto::wipe(key->data(), key->size());
    return quillmere_net::capi::write_result(answer, buffer, capacity);
}

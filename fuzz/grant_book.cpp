// Requests to the grant book, as the daemon's owner or a program hands them over. The input is
// up to six request texts split at 0xFF, run in order like one device's history: where a
// request has no "state", the state of the previous answer is put in; a "text" of "@" becomes
// the token the previous answer issued. So the fuzzer's requests meet books holding genuine
// signed grants and removals. Every answer must be one JSON object.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/grants/call.h"
#include "core/grants/token.h"

using nlohmann::json;

namespace {

constexpr std::array<std::uint8_t, 32> owner_seed{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

const std::string& owner_key() {
    static const std::string key = quillmere_net::grants::Signer::from_seed(owner_seed).public_key.text();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool with_key = data[0] & 1;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::optional<json> state;
    std::optional<std::string> issued;
    for (int n = 0; n < 6 && !input.empty(); ++n) {
        const std::size_t cut = input.find('\xff');
        std::string request(input.substr(0, cut));
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

        json parsed = json::parse(request, nullptr, false);
        if (parsed.is_object()) {
            if (!parsed.contains("state") && state) parsed["state"] = *state;
            if (!parsed.contains("me")) parsed["me"] = owner_key();
            if (auto it = parsed.find("text"); it != parsed.end() && *it == "@" && issued) *it = *issued;
            request = parsed.dump();
        }
        const std::string answer = quillmere_net::grant_book::call(
            request, with_key ? std::optional(owner_seed) : std::nullopt);
        json reply = json::parse(answer, nullptr, false);
        if (!reply.is_object() || !reply.contains("ok")) std::abort();
        if (auto it = reply.find("state"); it != reply.end()) state = *it;
        if (auto it = reply.find("text"); it != reply.end() && it->is_string()) issued = it->get<std::string>();
    }
    return 0;
}

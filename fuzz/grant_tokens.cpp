// Grant and removal tokens from other devices. The first byte picks whether the rest is a whole
// token text, or a token body that the target signs with an owner's key first, so that hostile
// bodies with genuine signatures reach every check after the signature. A token that passes
// must sign again to a token that passes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/grants/checker.h"
#include "core/grants/token.h"

using namespace quillmere_net::grants;

namespace {

struct World {
    Signer owner = Signer::from_seed({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
    Id network = *Id::parse("00112233445566778899aabbccddeeff");
    Key device = *Key::parse(std::string(64, 'a'));
};

const World& world() {
    static const World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const World& w = world();
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text = (mode & 1) ? sign_body(mode & 2, rest, w.owner) : std::string(rest);

    TokenCache cache;
    (void)read(text, (mode & 4) ? &cache : nullptr);
    Removals removals;
    const Key owners[] = {w.owner.public_key};
    Checker checker{owners, removals, w.network, w.device, 1'700'000'000 + (mode >> 3) * 1'000'000ull, (mode & 4) ? &cache : nullptr};
    if (auto removal = checker.removal(text); removal.ok()) {
        removals.apply(*removal.value);
        removals.prune(checker.now);
        auto again = sign(*removal.value, w.owner);
        if (!again.ok() || !checker.removal(*again.value).ok()) std::abort();
    }
    auto grant = checker.grant(text);
    if (grant.ok()) {
        auto again = sign(*grant.value, w.owner);
        if (!again.ok() || !checker.grant(*again.value).ok()) std::abort();
        (void)Checker::live(removals, checker.now, *grant.value);
    }
    (void)checker.grant_for_others(text);
    (void)is_port_rule(rest);
    return 0;
}

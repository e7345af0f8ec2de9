// What another node sends outside and inside the tunnel: control messages (UDP 47100 inside),
// path probes and their acknowledgements (outside), and the candidate lists a program hands
// over as JSON. The first byte picks which. Probes and acknowledgements get a correct tag
// written in (in half of the cases) so their contents are read past the tag check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/control/control.h"
#include "core/paths/address.h"
#include "core/paths/candidate_set.h"
#include "core/paths/candidates.h"

namespace cand = quillmere_net::candidates;
namespace control = quillmere_net::control;

namespace {

const cand::Key32& key() {
    static const cand::Key32 k = [] {
        cand::Key32 v{};
        v.fill(9);
        return v;
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> in(data + 1, data + size);
    switch (mode & 3) {
        case 0: {
            auto message = control::decode(in);
            if (!message) break;
            auto bytes = control::encode(*message);
            auto again = control::decode(bytes);
            if (!again || control::encode(*again) != bytes) std::abort();
            break;
        }
        case 1: {
            if ((mode & 4) && in.size() == cand::probe_size) {
                auto tag = cand::mac(key(), std::span(in).first(41));
                std::copy(tag.begin(), tag.end(), in.begin() + 41);
            }
            if (auto nonce = cand::verify_probe(in, key())) {
                // A stamped nonce reads back as the second and serial it was made of.
                if (auto stamp = cand::nonce_stamp(*nonce)) {
                    const std::uint32_t serial = (std::uint32_t((*nonce)[5]) << 16) |
                                                 (std::uint32_t((*nonce)[6]) << 8) | (*nonce)[7];
                    if (cand::stamped_nonce(*stamp, serial) != *nonce) std::abort();
                }
            }
            break;
        }
        case 2: {
            if ((mode & 4) && in.size() >= 16) {
                auto tag = cand::mac(key(), std::span(in).first(in.size() - 16));
                std::copy(tag.begin(), tag.end(), in.end() - 16);
            }
            auto ack = cand::verify_ack(in, key());
            if (ack) {
                cand::Key32 sender{};
                std::copy(in.begin() + 1, in.begin() + 33, sender.begin());
                auto back = cand::verify_ack(cand::encode_ack(sender, ack->nonce, ack->observed, key()), key());
                if (!back || back->nonce != ack->nonce || back->observed.port != ack->observed.port) std::abort();
            }
            break;
        }
        case 3: {
            const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
            auto set = cand::CandidateSet::parse(text);
            if (auto* s = std::get_if<cand::CandidateSet>(&set)) {
                (void)s->to_candidates();
                auto json = s->to_json();
                if (!std::holds_alternative<cand::CandidateSet>(cand::CandidateSet::parse(json))) std::abort();
            }
            (void)cand::parse_socket_addr(text);
            (void)cand::parse_ip(text);
            break;
        }
    }
    return 0;
}

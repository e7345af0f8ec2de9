// The candidate-set JSON through which the host hands a peer's candidates to the core and reads
// the node's own: {"candidates":[{"addr":..,"kind":..} or "addr", ...],"nat":..}.
// Pure values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/paths/candidates.h"

namespace quillmere_net::candidates {

struct CandidateEntry {
    std::string addr;
    std::optional<std::string> kind;
    bool bare = false;  // written as the address string alone
};

struct CandidateSet {
    std::vector<CandidateEntry> candidates;
    std::optional<std::string> nat;

    // The object form, or else a bare array of entries; the error is the reader's text.
    static std::variant<CandidateSet, std::string> parse(std::string_view text);
    static CandidateSet from_candidates(std::span<const Candidate> list, std::string_view nat);
    // The usable candidates, in order (bad addresses, port 0, unspecified and multicast dropped).
    std::vector<Candidate> to_candidates() const;
    std::string to_json() const;
};

}  // namespace quillmere_net::candidates

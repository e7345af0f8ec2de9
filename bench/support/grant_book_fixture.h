// A signed grant book for the grant benchmarks: 500 grants of one owner on one network (every
// fiftieth an owner grant when asked) and 100 removals of every fifth of them. Built once per
// program; header-only, for benchmark programs that link core_grants.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/grants/token.h"

namespace qm::bench {

struct SignedBook {
    quillmere_net::grants::Id network;
    std::vector<std::string> grants;
    std::vector<std::string> removals;
};

inline SignedBook signedBook(const quillmere_net::grants::Signer& owner, std::uint64_t issued, bool someOwners) {
    using namespace quillmere_net::grants;
    SignedBook book;
    book.network.bytes.fill(0x11);
    for (int i = 0; i < 500; ++i) {
        Grant g;
        g.network = book.network;
        g.id.bytes[0] = static_cast<std::uint8_t>(i);
        g.id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        g.subject.name = "device " + std::to_string(i);
        g.subject.device_key.bytes[0] = static_cast<std::uint8_t>(i);
        g.subject.device_key.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        g.permissions.screen = true;
        g.role = someOwners && i % 50 == 0 ? Role::owner : Role::member;
        g.issued = issued + static_cast<std::uint64_t>(i);
        g.issuer = owner.public_key;
        book.grants.push_back(*sign(g, owner).value);
    }
    for (int i = 0; i < 100; ++i) {
        Removal r;
        r.network = book.network;
        r.grant = Id{};
        r.grant->bytes[0] = static_cast<std::uint8_t>(i * 5);
        r.grant->bytes[1] = static_cast<std::uint8_t>((i * 5) >> 8);
        r.issued = issued + 1000 + static_cast<std::uint64_t>(i);
        r.issuer = owner.public_key;
        book.removals.push_back(*sign(r, owner).value);
    }
    return book;
}

}  // namespace qm::bench

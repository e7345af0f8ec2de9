// Keys, a network and token builders shared by the grant tests.
#pragma once

#include <string>

#include "core/grants/checker.h"
#include "core/grants/token.h"

namespace grant_fixture {

using namespace quillmere_net::grants;

// Filling all 32 bytes with one number gives each key pair below a fixed, distinct seed, so runs
// repeat exactly.
inline std::array<std::uint8_t, 32> seed(std::uint8_t n) {
    std::array<std::uint8_t, 32> s{};
    s.fill(n);
    return s;
}

struct World {
    Signer owner = Signer::from_seed(seed(1));
    Signer outsider = Signer::from_seed(seed(2));
    Key device = Signer::from_seed(seed(3)).public_key;
    Id network = [] { Id i; i.bytes.fill(0x11); return i; }();
    Id other_network = [] { Id i; i.bytes.fill(0x22); return i; }();
    Id removed_id = [] { Id i; i.bytes.fill(0x33); return i; }();
    Key removed_device = [] { Key k; k.bytes.fill(0x44); return k; }();
    std::uint64_t now = 10'000;
    // This initializer calls base_removal through this, so network, owner, removed_id and
    // removed_device must stay declared above it, or it would read members not yet built.
    Removals removals = [this] {
        Removals r;
        Removal by_id = base_removal();
        r.apply(by_id);
        Removal by_device = base_removal();
        // A removal names either a grant or a device, so the id set by base_removal has to go
        // first.
        by_device.grant.reset();
        by_device.subject = removed_device;
        by_device.issued = 50;
        r.apply(by_device);
        return r;
    }();

    // Passes the grant check at now as it stands, so a test that changes one field knows what
    // caused the refusal.
    Grant base_grant() const {
        Grant g;
        g.network = network;
        g.id.bytes.fill(0x55);
        g.subject.name = "Phone";
        g.subject.device_key = device;
        g.targets.all = true;
        g.permissions.screen = true;
        g.issued = 1000;
        g.issuer = owner.public_key;
        return g;
    }
    Removal base_removal() const {
        Removal r;
        r.network = network;
        r.grant = removed_id;
        r.issued = 900;
        r.issuer = owner.public_key;
        return r;
    }
    // The value() call throws when sign refuses, so a malformed grant has to go through sign_raw.
    std::string signed_grant(const Grant& g) const { return sign(g, owner).value.value(); }
    std::string signed_removal(const Removal& r) const { return sign(r, owner).value.value(); }
    // Signs the text as given with the owner's key, whatever issuer it names.
    std::string sign_raw(bool removal, const std::string& body) const { return sign_body(removal, body, owner); }
};

}  // namespace grant_fixture

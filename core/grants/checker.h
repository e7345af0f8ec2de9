// Deciding whether a grant or removal token counts on this device: signed by an owner of its
// network, for that network, meant for this device and still in force, and the index of the
// removals in force that grants are checked against. Short-lived values; no locks.
#pragma once

#include <map>
#include <span>

#include "core/grants/token.h"

namespace quillmere_net::grants {

// Grants are refused when issued more than this long after now, so that a future-dated grant
// cannot outlive every removal of its device.
inline constexpr std::uint64_t max_issue_ahead = 86'400;

class Removals {
public:
    struct DeviceEntry {
        std::uint64_t issued = 0;
        std::optional<std::uint64_t> until;
    };

    void apply(const Removal& r);
    void prune(std::uint64_t now);
    bool cancel(const Grant& g) const;
    bool empty() const { return grants_.empty() && devices_.empty(); }

    const std::map<Id, std::optional<std::uint64_t>>& grants() const { return grants_; }
    const std::map<Key, DeviceEntry>& devices() const { return devices_; }

private:
    std::map<Id, std::optional<std::uint64_t>> grants_;
    std::map<Key, DeviceEntry> devices_;
};

struct Checker {
    std::span<const Key> owners;
    const Removals& removals;
    Id network;
    Key device;
    std::uint64_t now = 0;
    TokenCache* cache = nullptr;  // optional memo of token texts

    Outcome<Grant> grant(std::string_view text) const;
    Outcome<Grant> grant_for_others(std::string_view text) const;
    Outcome<Removal> removal(std::string_view text) const;
    static Outcome<Grant> live(const Removals& removals, std::uint64_t now, const Grant& g);

private:
    Outcome<Grant> genuine_grant(std::string_view text) const;
    bool is_owner(const Key& k) const;
};

}  // namespace quillmere_net::grants

// The refusals of the rendezvous code and of the signed records Macs exchange (grant letters,
// rosters): the store cannot be used (with the reason), a secret of the wrong size, or a record
// that did not pass its checks. Carries no detail beyond its case. Plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qm::reach {

struct RendezvousError {
    enum class Kind { unavailable, badSecret, badRecord };

    Kind kind = Kind::badRecord;
    std::string text;  // unavailable only: why the store cannot be used
    // When the store asked to be left alone for a while (seconds); not part of equality.
    std::optional<double> retryAfterSeconds;

    static RendezvousError unavailable(std::string why) { return {Kind::unavailable, std::move(why), {}}; }
    static RendezvousError badSecret() { return {Kind::badSecret, {}, {}}; }
    static RendezvousError badRecord() { return {Kind::badRecord, {}, {}}; }

    friend bool operator==(const RendezvousError& a, const RendezvousError& b) {
        return a.kind == b.kind && (a.kind != Kind::unavailable || a.text == b.text);
    }
};

}  // namespace qm::reach

// What the knock client writes and reads: port lists of a knock and the routes of an answer.
#include "kit/relay/invite_rendezvous.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kit/mesh/callable_address.h"
#include "kit/wire/pairing_records.h"

namespace qm::relay {

namespace {

class KnockCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "knock"; }
    std::string message(int code) const override {
        switch (static_cast<KnockErrc>(code)) {
            case KnockErrc::badServerResponse: return "bad server response";
            case KnockErrc::cannotParseResponse: return "cannot parse response";
            case KnockErrc::notConnectedToInternet: return "no port to knock with";
            case KnockErrc::timedOut: return "timed out";
        }
        return "unknown";
    }
};

// A route the computer may send probes to: a literal address that is not loopback,
// unspecified, multicast, link-local or overlay, with a port of at least 1024; canonical text.
std::optional<std::string> probeTarget(const std::string& route) {
    auto canonical = mesh::CallableAddress::canonical(route);
    if (!canonical) return std::nullopt;
    // The port is split from the canonical text, so what is checked is what is returned. 1023 is
    // refused, 1024 passes.
    const auto split = pairing::PairingInvite::splitAddress(*canonical);
    if (!split || split->second < InviteRendezvous::lowestPort) return std::nullopt;
    return canonical;
}

// All or nothing: one item that is not a string voids the whole list, and the conversion below
// never meets a type it would throw on.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

const std::error_category& knock_category() {
    // Error codes compare their category by address, so there has to be one instance for the whole
    // process.
    static const KnockCategory category;
    return category;
}

std::error_code make_error_code(KnockErrc code) { return {static_cast<int>(code), knock_category()}; }

// Order of first appearance is kept. Ports 5000, 80, 5000, 6000 give 5000 and 6000: 80 is below
// the limit, and the repeat is skipped without using up a place.
std::vector<std::uint16_t> InviteRendezvous::ports(const std::vector<std::string>& candidates) {
    std::vector<std::uint16_t> out;
    for (const auto& candidate : candidates) {
        if (out.size() == portsPerList) break;
        const auto split = pairing::PairingInvite::splitAddress(candidate);
        if (!split || split->second < lowestPort) continue;
        if (std::find(out.begin(), out.end(), split->second) == out.end()) out.push_back(split->second);
    }
    return out;
}

std::optional<std::string> InviteRendezvous::knockBody(const std::vector<std::string>& enrollment,
                                                       const std::vector<std::string>& desktop) {
    const auto e = ports(enrollment);
    const auto d = ports(desktop);
    if (e.empty() || d.empty()) return std::nullopt;
    nlohmann::json body = nlohmann::json::object();
    body["desktop"] = d;
    body["enrollment"] = e;
    // The library's default object sorts its keys and dump adds no spaces, so enrollment port 5001
    // and desktop port 5000 give {"desktop":[5000],"enrollment":[5001]}.
    return body.dump();
}

InviteRendezvous::ReadResult InviteRendezvous::parseRoutes(std::string_view body) {
    // With exceptions off, malformed text comes back as a discarded value.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return {KnockErrc::cannotParseResponse, std::nullopt};
    // Neither error nor routes, which callers must tell apart from routes with empty lists.
    if (json.is_null()) return {};
    // json is const, and indexing a const object by a missing key is undefined, so both keys are
    // checked first.
    if (!json.is_object() || !json.contains("enrollment") || !json.contains("desktop"))
        return {KnockErrc::cannotParseResponse, std::nullopt};
    auto enrollment = stringList(json["enrollment"]);
    auto desktop = stringList(json["desktop"]);
    if (!enrollment || !desktop || !pairing::PairingInvite::validEnrollmentCandidates(*enrollment) ||
        !pairing::PairingInvite::validEnrollmentCandidates(*desktop))
        return {KnockErrc::cannotParseResponse, std::nullopt};
    Routes routes;
    // Filtering comes after validation, so a route unfit for probing is dropped without failing
    // the answer. If all are dropped, the list is empty and the result still a success.
    for (const auto& route : *enrollment)
        if (auto target = probeTarget(route)) routes.enrollment.push_back(std::move(*target));
    for (const auto& route : *desktop)
        if (auto target = probeTarget(route)) routes.desktop.push_back(std::move(*target));
    return {{}, std::move(routes)};
}

}  // namespace qm::relay

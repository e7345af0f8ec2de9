// Grants and removals: the signed statements by which a network's owners let devices in and
// take them out again, their JSON bodies, their token texts ("qmg1."/"qmr1." + base64url body
// + "." + base64url signature) and the refusals every grant operation reports.
// Pure values and functions; any thread.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/crypto/crypto.h"

namespace quillmere_net::grants {

// N raw bytes written as 2N lower-case hex digits.
template <std::size_t N>
struct Hex {
    std::array<std::uint8_t, N> bytes{};

    std::string text() const;
    // nullopt with `error` set to "wrong length" or "not lowercase hex".
    static std::optional<Hex> parse(std::string_view text, std::string* error = nullptr);
    friend auto operator<=>(const Hex&, const Hex&) = default;
    friend bool operator==(const Hex&, const Hex&) = default;
};

using Id = Hex<16>;
using Key = Hex<32>;

struct Subject {
    std::string name;
    Key device_key;
    std::optional<Key> network_key;
};

struct Permissions {
    bool screen = false;
    bool audio = false;
    bool control = false;
    bool clipboard = false;
    bool files = false;
    bool private_network = false;
    bool console = false;
};

enum class Role { member, owner };

struct Targets {
    bool all = true;
    std::vector<Key> keys;  // when not all

    bool include(const Key& device) const;
};

struct Grant {
    std::uint8_t v = 1;
    Id network;
    Id id;
    Subject subject;
    Targets targets;
    Permissions permissions;
    std::vector<std::string> ports;
    Role role = Role::member;
    std::uint64_t issued = 0;
    std::optional<std::uint64_t> expires;
    Key issuer;

    static Id random_id();
};

struct Removal {
    std::uint8_t v = 1;
    Id network;
    std::optional<Id> grant;
    std::optional<Key> subject;
    std::uint64_t issued = 0;
    std::optional<std::uint64_t> until;
    Key issuer;
};

enum class Refusal {
    tooLarge,
    malformed,
    unknownVersion,
    notAnOwner,
    badSignature,
    otherNetwork,
    notForThisDevice,
    expired,
    removed,
};

// "tooLarge", ... as in JSON answers.
std::string_view code(Refusal r);
// "too large", "signature doesn't match", ... as shown to people.
std::string_view message(Refusal r);

// A value or the refusal that took its place.
template <class T>
struct Outcome {
    std::optional<T> value;
    Refusal refusal = Refusal::malformed;

    bool ok() const { return value.has_value(); }
    static Outcome refused(Refusal r) { return Outcome{std::nullopt, r}; }
    static Outcome of(T v) { return Outcome{std::move(v), Refusal::malformed}; }
};

// An Ed25519 key pair; the seed is wiped when dropped.
struct Signer {
    qm::crypto::SecretKey32 seed;
    Key public_key;

    static Signer from_seed(const std::array<std::uint8_t, 32>& seed);
};

inline constexpr std::size_t max_token = 8192;

// The fixed signing context of grants (18 bytes) or removals (20 bytes).
std::string_view signing_context(bool removal);

// The token text of any body, signed under the kind's context (no check of the body).
std::string sign_body(bool removal, std::string_view body, const Signer& key);

// The compact JSON bodies that are signed.
std::string body(const Grant& g);
std::string body(const Removal& r);
// The JSON forms of a grant's parts, as bodies and answers write them.
std::string subject_json(const Subject& s);
std::string permissions_json(const Permissions& p);
std::string targets_json(const Targets& t);
std::string_view role_text(Role r);

// nothing when the grant obeys every rule of form, else malformed.
std::optional<Refusal> well_formed(const Grant& g);

Outcome<std::string> sign(const Grant& g, const Signer& key);
Outcome<std::string> sign(const Removal& r, const Signer& key);

// Whether a text is an access rule: protocol word (tcp, udp, any; any case), colon, then a
// port or an ascending range, white space around it allowed.
bool is_port_rule(std::string_view text);

// A token text taken apart once: its kind by tag, the refusal met before the signature check
// (size, form, body), the record, and the strict signature check made at most once.
struct Token {
    bool removal_tag = false;
    std::optional<Refusal> refusal;
    std::variant<std::monostate, Grant, Removal> record;
    std::string body;
    qm::crypto::Signature64 signature{};

    // Strict Ed25519 verification against the record's issuer under the kind's context.
    bool signature_ok() const;

private:
    mutable std::optional<bool> verified_;
};

// Memo of token texts for one batch of work, so each text is taken apart and its signature
// checked once. Single-threaded; lives for one request.
class TokenCache {
public:
    const Token& get(std::string_view text);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::unique_ptr<Token>, TextHash, std::equal_to<>> tokens_;
};

// The number of strict signature checks made on this thread so far (for measurements).
std::uint64_t signature_checks();

using Record = std::variant<Grant, Removal>;

// Reads a grant or removal token without knowing any network: proves the issuer signed it and
// that it is well formed. `cache` may be null.
Outcome<Record> read(std::string_view text, TokenCache* cache = nullptr);

}  // namespace quillmere_net::grants

// The host's face over the network core's grant book: a plain value holding the book's opaque
// state and this device's key, one method per operation, each sent to the core as one
// self-contained JSON request through qm_grant_book, and the typed records of the last answer.
// The face never reads a token itself. No locks and no shared state: one owner at a time, any
// thread; every call runs synchronously on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/date.h"
#include "kit/coding/expected.h"
#include "kit/wire/permissions.h"

namespace qm::grants {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Role { member, owner };

struct Subject {
    std::string name;
    Bytes deviceKey;                  // 32 bytes
    std::optional<Bytes> networkKey;  // 32 bytes when known
    friend bool operator==(const Subject&, const Subject&) = default;
};

// What a grant reaches: the listed computers (by device key, in order) or all of them.
struct Targets {
    enum class Kind { devices, all };
    Kind kind = Kind::all;
    std::vector<Bytes> devices;

    static Targets all() { return {}; }
    static Targets only(std::vector<Bytes> keys) { return {Kind::devices, std::move(keys)}; }
    friend bool operator==(const Targets& a, const Targets& b) {
        return a.kind == b.kind && (a.kind == Kind::all || a.devices == b.devices);
    }
};

struct Invitation {
    Subject subject;
    Targets targets;
    wire::DevicePermissions permissions;
    std::vector<std::string> ports;
    Role role = Role::member;
    std::optional<coding::Date> expires;
};

// The access one device holds on the network, as the core computed it.
struct Access {
    Subject subject;
    wire::DevicePermissions permissions;
    std::vector<std::string> ports;
    std::optional<coding::Date> expires;
    Role role = Role::member;
    std::vector<std::string> grants;  // identifiers of the grants behind it
    Bytes issuer;
    friend bool operator==(const Access&, const Access&) = default;
};

// One signed grant or removal token with what the core read from it.
struct Parcel {
    enum class Kind { grant, removal };
    std::string text;
    Kind kind = Kind::grant;
    std::optional<std::string> id;
    std::optional<Bytes> subject;
    std::optional<Targets> targets;
    std::optional<coding::Date> expires;
    std::optional<std::string> name;
    std::optional<Bytes> networkKey;
    std::optional<Role> role;
    Bytes issuer;  // empty when the core named none
    friend bool operator==(const Parcel&, const Parcel&) = default;
};

enum class Offered { grant, removal, carried, known };

// Why an operation was refused: the core's code and message, or the face's own "malformed".
struct Refusal {
    std::string code;
    std::string message;
    const std::string& description() const { return message; }
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

class GrantBook {
public:
    // The core's entry point, replaceable so that a test can put itself between the face and the
    // core (a short buffer, a forged answer).
    using CoreCall = std::int64_t (*)(const char* request, const std::uint8_t* key, char* buffer, std::size_t capacity);
    static CoreCall realCore();

    // Runs "open" and keeps whatever its answer carried; never fails.
    GrantBook(std::optional<std::string> state, Bytes me, coding::Date now, CoreCall core = realCore());

    const Bytes& me() const { return me_; }
    CoreCall core() const { return core_; }
    // Compact JSON with sorted keys; "{}" for a new book.
    const std::string& state() const { return state_; }
    const std::vector<Access>& access() const { return access_; }
    const std::vector<Parcel>& parcels() const { return parcels_; }
    const std::vector<Bytes>& effectiveOwners() const { return effectiveOwners_; }

    // Read from the stored state on every call.
    std::optional<Bytes> network() const;
    std::vector<Bytes> owners() const;
    std::vector<std::string> outbox() const;
    std::vector<std::string> grants() const;
    std::vector<std::string> carried() const;
    std::vector<std::string> removals() const;
    bool isOwner() const;

    // One token read without any book; nothing when the core cannot read it.
    static std::optional<Parcel> read(std::string_view text);

    void foundNetwork(coding::Date now);
    Expected<Done, Refusal> join(ByteView network, coding::Date now);
    void switchNetwork(ByteView network, coding::Date now);
    void setOwners(const std::vector<Bytes>& owners, coding::Date now);
    Expected<Offered, Refusal> offer(std::string_view text, coding::Date now);
    // `signer` is the device's 32-byte Ed25519 seed; it is copied only for the core call and
    // wiped after it.
    Expected<std::string, Refusal> issue(const Invitation& invitation, ByteView signer, coding::Date now);
    Expected<std::string, Refusal> removeGrant(std::string_view grant, std::optional<coding::Date> until,
                                               ByteView signer, coding::Date now);
    Expected<std::string, Refusal> removeDevice(ByteView device, std::optional<coding::Date> until, ByteView signer,
                                                coding::Date now);
    void delivered(std::string_view text, coding::Date now);

    // The common request step: `arguments` maps argument names to JSON texts (the value of each
    // argument as written). Gives the answer as compact JSON.
    Expected<std::string, Refusal> call(std::string_view op, const std::map<std::string, std::string>& arguments,
                                        std::optional<ByteView> signer, coding::Date now);

    // Hexadecimal forms of keys in requests and answers.
    static std::string hexPairs(ByteView bytes);
    static std::optional<Bytes> fromHex(std::string_view text);

    static Refusal badRequest() { return {"malformed", "bad request"}; }
    static Refusal noAnswer() { return {"malformed", "no answer"}; }

private:
    friend struct BookCalls;
    Bytes me_;
    std::string state_ = "{}";
    std::vector<Access> access_;
    std::vector<Parcel> parcels_;
    std::vector<Bytes> effectiveOwners_;
    CoreCall core_;
};

}  // namespace qm::grants

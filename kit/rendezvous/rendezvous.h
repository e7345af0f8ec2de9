// Where a Mac and its paired phones meet when they cannot reach each other directly: the shared
// secret of one pairing, the presence and knock records sealed under it, the error of the
// rendezvous code, and the contracts of the stores that carry the sealed notes. Values and pure
// functions cross threads freely; store implementations say what they serialise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/coding/date.h"
#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "kit/coding/uuid.h"
#include "kit/wire/reach_types.h"
#include "kit/reach/network_info.h"
#include "kit/reach/rendezvous_error.h"
#include "kit/runtime/task.h"

namespace qm::rendezvous {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The fixed texts that every device uses for its notes: each kind is both the additional
// authenticated data of a seal and part of the record-name input, so notes of one kind never open
// or collide as another.
inline constexpr std::string_view presenceKind = "presence";   // 8 bytes
inline constexpr std::string_view knockKind = "knock";         // 5 bytes
inline constexpr std::string_view recordNamePrefix = "qmnote-v1:";  // 10 bytes
static_assert(presenceKind.size() == 8 && knockKind.size() == 5 && recordNamePrefix.size() == 10);

// The refusals of the rendezvous code are the library's one rendezvous error.
using RendezvousError = reach::RendezvousError;

// Why opening a sealed note failed: too short, the tag did not verify under this secret and kind,
// or the text inside is not the record's JSON form.
struct OpenError {
    enum class Kind { tooShort, authentication, decoding };
    Kind kind = Kind::authentication;
    std::optional<coding::CodingError> decoding;
};

// The 256-bit secret of one pairing (or of one person's account network). Its bytes are wiped
// when dropped and never shown.
class PresenceSecret {
public:
    static constexpr std::size_t size = 32;

    static Expected<PresenceSecret, RendezvousError> make(ByteView raw);
    static PresenceSecret random();

    PresenceSecret(const PresenceSecret& other);
    PresenceSecret(PresenceSecret&& other) noexcept;
    PresenceSecret& operator=(const PresenceSecret& other);
    PresenceSecret& operator=(PresenceSecret&& other) noexcept;
    ~PresenceSecret();

    const Bytes& raw() const { return raw_; }

    // 40 lower-case hexadecimal characters: HMAC-SHA256 under the secret of prefix ‖ text, cut
    // to 20 bytes.
    std::string recordName(std::string_view text) const;

    // nonce(12) ‖ AES-256-GCM ciphertext ‖ tag(16) of the JSON text, the kind as additional data.
    Expected<Bytes, RendezvousError> sealJSON(ByteView json, std::string_view kind) const;
    Expected<Bytes, OpenError> openJSON(ByteView sealed, std::string_view kind) const;

    template <class T>
    Expected<Bytes, RendezvousError> seal(const T& value, std::string_view kind) const {
        auto json = coding::encode(value);
        if (!json) return unexpected(RendezvousError::badRecord());
        return sealJSON(*json, kind);
    }
    template <class T>
    Expected<T, OpenError> open(ByteView sealed, std::string_view kind) const {
        auto json = openJSON(sealed, kind);
        if (!json) return unexpected(std::move(json.error()));
        auto value = coding::decode<T>(*json);
        if (!value) return unexpected(OpenError{OpenError::Kind::decoding, value.error()});
        return std::move(*value);
    }

    // JSON form {"raw": standard Base64}. Reading refuses anything but 32 bytes (badSecret), so
    // that no secret of another length ever names or seals a note.
    static Expected<PresenceSecret, RendezvousError> fromJSON(ByteView json);
    std::string toJSON() const;

    friend bool operator==(const PresenceSecret& a, const PresenceSecret& b);

private:
    explicit PresenceSecret(Bytes raw) : raw_(std::move(raw)) {}
    Bytes raw_;

    friend struct coding::Coding<PresenceSecret>;
};

// Where a Mac can be reached and whether it sleeps, as it tells one paired phone.
struct Presence {
    std::vector<reach::ReachableEndpoint> endpoints;
    std::vector<std::string> meshCandidates;
    bool asleep = false;
    coding::Date updated;
    std::optional<bool> removed;
    std::optional<std::vector<std::string>> vpnCandidates;

    static constexpr std::string_view codingName = "Presence";
    static constexpr auto codingFields() {
        using Self = Presence;
        return coding::fieldList(QM_FIELD("endpoints", endpoints), QM_FIELD("meshCandidates", meshCandidates),
                                 QM_FIELD("asleep", asleep), QM_FIELD("updated", updated), QM_FIELD("removed", removed),
                                 QM_FIELD("vpnCandidates", vpnCandidates));
    }
    QM_RECORD_EQUALITY(Presence)

    // The endpoints by kind (lan, ipv6, mapped, publicAddress), keeping their order within a kind.
    std::vector<reach::ReachableEndpoint> connectionCandidates() const;
    // Awake, written less than 1200 s before `now` (or in the future), and with a LAN endpoint on
    // one of the given IPv4 networks.
    bool saysMacIsOn(const std::vector<reach::NetworkInfo::IPv4Network>& networks, coding::Date now) const;
    static Presence removedNote(coding::Date now);
};

// A phone's request that the Mac open a path towards the phone's candidates.
struct Knock {
    std::vector<std::string> candidates;
    coding::Uuid nonce;
    coding::Date sent;
    std::optional<std::vector<std::string>> vpnCandidates;

    static constexpr std::string_view codingName = "Knock";
    static constexpr auto codingFields() {
        using Self = Knock;
        return coding::fieldList(QM_FIELD("candidates", candidates), QM_FIELD("nonce", nonce), QM_FIELD("sent", sent),
                                 QM_FIELD("vpnCandidates", vpnCandidates));
    }
    QM_RECORD_EQUALITY(Knock)
};

template <class T>
using Result = Expected<T, RendezvousError>;

// The presence-and-knock store. Operations may be awaited from any task.
class Rendezvous {
public:
    virtual ~Rendezvous() = default;
    // The presence sealed under each secret, replacing each secret's previous presence note.
    virtual runtime::Task<Result<Done>> publish(Presence presence, std::vector<PresenceSecret> secrets) = 0;
    // None when there is no note; an error when a note exists but does not open.
    virtual runtime::Task<Result<std::optional<Presence>>> presence(PresenceSecret secret) = 0;
    virtual runtime::Task<Result<Done>> knock(Knock knock, PresenceSecret secret) = 0;
    // The knocks of the given secrets in their order; missing and unopenable notes left out.
    virtual runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> knocks(
        std::vector<PresenceSecret> secrets) = 0;
};

// A plain store of named opaque notes with an atomic create-if-absent.
class NoteBoard {
public:
    virtual ~NoteBoard() = default;
    virtual runtime::Task<Result<std::map<std::string, Bytes>>> allNotes() = 0;
    virtual runtime::Task<Result<Done>> write(std::map<std::string, Bytes> notes) = 0;
    // True when this call created the note; of two concurrent creators exactly one gets true.
    virtual runtime::Task<Result<bool>> create(std::string name, Bytes note) = 0;
    virtual runtime::Task<Result<Done>> remove(std::vector<std::string> names) = 0;
};

// Where the account network key is kept. Called synchronously.
class AccountKeyStore {
public:
    virtual ~AccountKeyStore() = default;
    // None when nothing is stored or it cannot be read.
    virtual std::optional<PresenceSecret> load() = 0;
    // 0 on success, else the secret store's status (its keychain numbering).
    virtual std::int32_t save(const PresenceSecret& secret) = 0;
};

}  // namespace qm::rendezvous

namespace qm::coding {
template <>
struct Coding<rendezvous::PresenceSecret> {
    static void write(Writer& w, const rendezvous::PresenceSecret& v);
    static rendezvous::PresenceSecret read(Reader& r);
};
}  // namespace qm::coding

/*
 * Keeps a grant book as JSON state text and changes it only by asking the core, a C function that
 * takes a JSON request and writes a JSON answer. Each operation goes through BookCalls::call,
 * which sends the whole state along and stores the state and the lists that come back. The access,
 * parcel and effective owner lists come from the latest answer that held a state, while network(),
 * owners(), outbox() and the like parse the stored text on each call. The constructor runs "open",
 * so the lists are filled before the first query if the core answers.
 */
#include "kit/grants/grant_book.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/include/quillmere_net.h"
#include "kit/coding/json_coding.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

namespace qm::grants {

using Json = nlohmann::json;

namespace {

// The length required of this device's key and of a signer before the core is called.
constexpr std::size_t keySize = 32;
constexpr std::size_t networkIdSize = 16;

// Bytes that are not UTF-8 become replacement characters here instead of an exception; the request
// itself is written with the strict form in BookCalls::call.
std::string dumpCompact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Never throws: text that does not parse, or is not an object, counts as an empty object, so an
// unreadable state acts as an empty book.
Json parseObjectOrEmpty(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return Json::object();
    return value;
}

// Whole seconds since 1970, cut toward zero; nothing for a value that is not finite or out of range.
std::optional<std::int64_t> unixSeconds(coding::Date date) {
    const double s = std::trunc(date.unixSeconds());
    // The bounds lie just inside the range of a 64-bit integer (about 9.22e18), because converting
    // a double outside that range is undefined.
    if (!std::isfinite(s) || s >= 9.2e18 || s <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(s);
}

// "now" is never negative: an earlier clock counts as the start of 1970.
std::int64_t requestNow(coding::Date now) {
    const double s = now.unixSeconds();
    // The NaN test is needed because a NaN fails each of the comparisons and would reach the cast.
    if (std::isnan(s) || s <= 0) return 0;
    if (s >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(s));
}

// "expires" and "until": a time before 1970 cannot be a deadline the core reads, so it is refused
// here instead of being sent as a negative number.
std::optional<std::int64_t> deadline(coding::Date date) {
    auto s = unixSeconds(date);
    if (!s || *s < 0) return std::nullopt;
    return s;
}

// Does not check the length: the result has as many bytes as the text has digit pairs.
std::optional<Bytes> hexOf(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return GrantBook::fromHex(value.get_ref<const std::string&>());
}

std::optional<std::string> textOf(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<std::string> textsOf(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        // One element that is not text empties the whole list: ["a", 1] gives no texts, not just
        // "a".
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<Role> roleOf(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (s == "member") return Role::member;
    if (s == "owner") return Role::owner;
    return std::nullopt;
}

std::optional<coding::Date> dateOf(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return coding::Date::fromUnixSeconds(it->get<double>());
}

// Name, device key, permissions, role and issuer are required, and an entry lacking a readable one
// is dropped. Network key, ports, expiry and grants are optional and stay unset or empty when
// missing or of the wrong kind.
std::optional<Access> readAccess(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto subject = entry.find("subject");
    if (subject == entry.end() || !subject->is_object()) return std::nullopt;
    auto name = textOf(*subject, "name");
    // Asked with contains() first, because operator[] on a const JSON object must not be used with
    // a key that is missing.
    auto deviceKey = subject->contains("deviceKey") ? hexOf((*subject)["deviceKey"]) : std::nullopt;
    if (!name || !deviceKey) return std::nullopt;
    auto permissions = entry.find("permissions");
    if (permissions == entry.end()) return std::nullopt;
    // Written back to text because the record decoder reads bytes, not a parsed JSON value.
    const std::string permissionsText = dumpCompact(*permissions);
    auto decoded = coding::decode<wire::DevicePermissions>(
        coding::ByteView(reinterpret_cast<const std::uint8_t*>(permissionsText.data()), permissionsText.size()));
    if (!decoded) return std::nullopt;
    auto role = entry.contains("role") ? roleOf(entry["role"]) : std::nullopt;
    if (!role) return std::nullopt;
    auto issuer = entry.contains("issuer") ? hexOf(entry["issuer"]) : std::nullopt;
    if (!issuer) return std::nullopt;

    Access a;
    a.subject.name = std::move(*name);
    a.subject.deviceKey = std::move(*deviceKey);
    if (subject->contains("networkKey")) a.subject.networkKey = hexOf((*subject)["networkKey"]);
    a.permissions = *decoded;
    if (entry.contains("ports")) a.ports = textsOf(entry["ports"]);
    a.expires = dateOf(entry, "expires");
    a.role = *role;
    if (entry.contains("grants")) a.grants = textsOf(entry["grants"]);
    a.issuer = std::move(*issuer);
    return a;
}

// Either the text "all" or a list of device keys in hex. An element that is not text voids the
// whole value, while text that is not hex is only skipped.
std::optional<Targets> targetsOf(const Json& value) {
    if (value.is_string()) {
        if (value.get_ref<const std::string&>() == "all") return Targets::all();
        return std::nullopt;
    }
    if (!value.is_array()) return std::nullopt;
    Targets t{Targets::Kind::devices, {}};
    for (const auto& e : value) {
        if (!e.is_string()) return std::nullopt;
        if (auto key = hexOf(e)) t.devices.push_back(std::move(*key));
    }
    return t;
}

// Only the text and a known kind are required. Other fields stay unset when unreadable, so a user
// of a parcel has to test them first, as GrantCourier::guests() does.
std::optional<Parcel> readParcel(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto text = textOf(entry, "text");
    auto kind = textOf(entry, "kind");
    if (!text || !kind || (*kind != "grant" && *kind != "removal")) return std::nullopt;
    Parcel p;
    p.text = std::move(*text);
    p.kind = *kind == "grant" ? Parcel::Kind::grant : Parcel::Kind::removal;
    if (entry.contains("targets")) p.targets = targetsOf(entry["targets"]);
    p.id = textOf(entry, "id");
    if (entry.contains("subject")) p.subject = hexOf(entry["subject"]);
    p.expires = dateOf(entry, "expires");
    p.name = textOf(entry, "name");
    if (entry.contains("networkKey")) p.networkKey = hexOf(entry["networkKey"]);
    if (entry.contains("role")) p.role = roleOf(entry["role"]);
    if (entry.contains("issuer")) p.issuer = hexOf(entry["issuer"]).value_or(Bytes{});
    return p;
}

// An element that is not an object discards the whole list, but an object that readOne turns down
// is only skipped. Of three objects with one unreadable, two remain; with a number among them,
// none do.
template <class T, class F>
std::vector<T> readList(const Json& answer, const char* key, F readOne) {
    std::vector<T> out;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (!e.is_object()) return {};
        if (auto v = readOne(e)) out.push_back(std::move(*v));
    }
    return out;
}

// Same rule as readList, for texts: a non-text element discards the list, text that is not hex is
// skipped.
std::vector<Bytes> readOwners(const Json& answer) {
    std::vector<Bytes> out;
    auto it = answer.find("owners");
    if (it == answer.end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (!e.is_string()) return {};
        if (auto key = hexOf(e)) out.push_back(std::move(*key));
    }
    return out;
}

}  // namespace

struct BookCalls {
    // Runs one operation: builds the request, calls the core, stores the state it answers with,
    // and returns the whole answer or a refusal. A failure before a readable answer leaves the
    // book as it was; a refusal by the core may still bring a new state, which is kept.
    static Expected<Json, Refusal> call(GrantBook& book, std::string_view op, Json arguments,
                                        std::optional<ByteView> signer, coding::Date now) {
        if (!arguments.is_object()) arguments = Json::object();
        // Set after the caller's arguments, so "op", "me", "now" and "state" overwrite entries of
        // the same name. The public call() therefore cannot replace them.
        arguments["op"] = std::string(op);
        arguments["me"] = GrantBook::hexPairs(book.me_);
        arguments["now"] = requestNow(now);
        arguments["state"] = parseObjectOrEmpty(book.state_);
        if (book.me_.size() != keySize) return unexpected(GrantBook::badRequest());
        if (signer && signer->size() != keySize) return unexpected(GrantBook::badRequest());

        std::string request;
        try {
            request = arguments.dump();  // strict: text that is not UTF-8 is no request
        } catch (const Json::exception&) {
            return unexpected(GrantBook::badRequest());
        }

        // Room for an answer that grows with the request: a request of 1000 bytes gets 4000 +
        // 65536 = 69536. The zero fill lets strnlen below find the end of the text.
        std::vector<char> buffer(4 * request.size() + 65536, 0);
        std::int64_t result;
        if (signer) {
            crypto::SecretKey32 key;
            // Copies exactly keySize bytes, which the length check on the signer above guarantees
            // are there.
            std::memcpy(key.data(), signer->data(), keySize);
            result = book.core_(request.c_str(), key.data(), buffer.data(), buffer.size());
        } else {
            result = book.core_(request.c_str(), nullptr, buffer.data(), buffer.size());
        }
        // The request carries no secret, but it names every device of the book: it is never logged.
        if (result <= 0) return unexpected(GrantBook::noAnswer());

        // The reported length is capped at the buffer, and the text ends at the first zero byte
        // within it. An answer cut off this way lacks its closing brace, fails to parse and is
        // reported as no answer.
        const std::size_t end = std::min(static_cast<std::size_t>(result), buffer.size());
        std::string_view answerText(buffer.data(), strnlen(buffer.data(), end));
        Json answer = Json::parse(answerText, nullptr, false);
        if (answer.is_discarded() || !answer.is_object()) return unexpected(GrantBook::noAnswer());

        // Done before "ok" is looked at, so the state of a refused operation is stored as well.
        if (auto state = answer.find("state"); state != answer.end()) {
            std::optional<std::string> written;
            try {
                written = state->dump();  // objects keep their keys sorted
            } catch (const Json::exception&) {
            }
            // Text and lists are replaced together so that they describe the same state. A list
            // missing from the answer becomes empty rather than keeping its old content.
            if (written) {
                book.state_ = std::move(*written);
                book.access_ = readList<Access>(answer, "access", readAccess);
                book.parcels_ = readList<Parcel>(answer, "parcels", readParcel);
                book.effectiveOwners_ = readOwners(answer);
            }
        }
        // Only the JSON literal true is success; a missing "ok", a 1 or the text "true" is a
        // refusal.
        if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return answer;
        Refusal r;
        // A refusal without a code becomes "malformed", which GrantCourier::isLastingRefusal
        // counts as lasting.
        r.code = textOf(answer, "refusal").value_or("malformed");
        r.message = textOf(answer, "message").value_or("refused");
        return unexpected(std::move(r));
    }

    // For operations whose answer carries a signed text. An accepted answer without one is
    // reported as no answer, although call() has by then stored the state that came with it.
    static Expected<std::string, Refusal> signedText(GrantBook& book, std::string_view op, Json arguments,
                                                     ByteView signer, coding::Date now) {
        auto answer = call(book, op, std::move(arguments), signer, now);
        if (!answer) return unexpected(answer.error());
        auto text = textOf(*answer, "text");
        if (!text) return unexpected(GrantBook::noAnswer());
        return *text;
    }
};

GrantBook::CoreCall GrantBook::realCore() { return &qm_grant_book; }

// The result of "open" is dropped, so a constructor call does not report failure. If the core
// gives no usable answer, or the key has the wrong length, the given state text is kept and the
// lists stay empty.
GrantBook::GrantBook(std::optional<std::string> state, Bytes me, coding::Date now, CoreCall core)
    : me_(std::move(me)), state_(state ? std::move(*state) : std::string("{}")), core_(core) {
    (void)BookCalls::call(*this, "open", Json::object(), std::nullopt, now);
}

std::string GrantBook::hexPairs(ByteView bytes) {
    return crypto::hex_lower(bytes);
}

// Takes both letter cases and refuses the whole text for an odd length or one bad digit. "0aFF"
// gives 0 * 16 + 10 = 10 and 15 * 16 + 15 = 255.
std::optional<Bytes> GrantBook::fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Nothing when the state names no network or the value is not hex; its length is not checked here.
std::optional<Bytes> GrantBook::network() const {
    Json s = parseObjectOrEmpty(state_);
    auto it = s.find("network");
    if (it == s.end()) return std::nullopt;
    return hexOf(*it);
}

// The owners as written in the state, which GrantCourier::reconcileOwners compares with the set it
// wants. The effective owners are a separate list, taken from the core's answer.
std::vector<Bytes> GrantBook::owners() const {
    Json s = parseObjectOrEmpty(state_);
    std::vector<Bytes> out;
    auto it = s.find("owners");
    if (it == s.end()) return out;
    for (const auto& text : textsOf(*it))
        if (auto key = fromHex(text)) out.push_back(std::move(*key));
    return out;
}

namespace {
std::vector<std::string> stateTexts(const std::string& state, const char* key) {
    Json s = parseObjectOrEmpty(state);
    auto it = s.find(key);
    return it == s.end() ? std::vector<std::string>{} : textsOf(*it);
}
}  // namespace

std::vector<std::string> GrantBook::outbox() const { return stateTexts(state_, "outbox"); }
std::vector<std::string> GrantBook::grants() const { return stateTexts(state_, "grants"); }
std::vector<std::string> GrantBook::carried() const { return stateTexts(state_, "carried"); }
std::vector<std::string> GrantBook::removals() const { return stateTexts(state_, "removals"); }

// Asks the effective owners, so it is false as long as no answer has filled that list.
bool GrantBook::isOwner() const {
    for (const auto& k : effectiveOwners_)
        if (k == me_) return true;
    return false;
}

// Reads a parcel's text without touching an existing book: a scratch book is opened for this one
// question and thrown away. That makes two calls to the core, "open" and then "read".
std::optional<Parcel> GrantBook::read(std::string_view text) {
    // requestNow turns this date into 0, so the core is asked as if it were the start of 1970.
    const coding::Date distantPast = coding::Date::fromUnixSeconds(-62135596800.0);
    GrantBook scratch(std::nullopt, Bytes(keySize, 0), distantPast);
    auto answer = BookCalls::call(scratch, "read", Json{{"text", std::string(text)}}, std::nullopt, distantPast);
    if (!answer) return std::nullopt;
    auto it = answer->find("read");
    if (it == answer->end() || !it->is_object()) return std::nullopt;
    return readParcel(*it);
}

void GrantBook::foundNetwork(coding::Date now) { (void)BookCalls::call(*this, "found", Json::object(), std::nullopt, now); }

namespace {
// Network identifiers are 16 bytes; anything else never reaches the core.
Refusal badNetworkId() { return {"malformed", "a network id is 16 bytes (32 hexadecimal digits)"}; }
}  // namespace

// The new state is already stored when this returns; Done carries nothing more. A wrong length is
// refused without a call to the core.
Expected<Done, Refusal> GrantBook::join(ByteView network, coding::Date now) {
    if (network.size() != networkIdSize) return unexpected(badNetworkId());
    auto answer = BookCalls::call(*this, "join", Json{{"network", hexPairs(network)}}, std::nullopt, now);
    if (!answer) return unexpected(answer.error());
    return Done{};
}

// Unlike join, reports nothing: a wrong length returns silently and a refusal by the core is
// dropped. A caller that needs the outcome has to look at network() afterwards.
void GrantBook::switchNetwork(ByteView network, coding::Date now) {
    if (network.size() != networkIdSize) return;
    (void)BookCalls::call(*this, "switch", Json{{"network", hexPairs(network)}}, std::nullopt, now);
}

// Sends the complete list, not a change to it. A refusal is not reported; owners() shows what the
// state holds afterwards.
void GrantBook::setOwners(const std::vector<Bytes>& owners, coding::Date now) {
    Json list = Json::array();
    for (const auto& k : owners) list.push_back(hexPairs(k));
    (void)BookCalls::call(*this, "owners", Json{{"owners", std::move(list)}}, std::nullopt, now);
}

Expected<Offered, Refusal> GrantBook::offer(std::string_view text, coding::Date now) {
    auto answer = BookCalls::call(*this, "offer", Json{{"text", std::string(text)}}, std::nullopt, now);
    if (!answer) return unexpected(answer.error());
    // An empty optional equals none of the texts below, so a missing or unfamiliar "offered" ends
    // as known.
    auto offered = textOf(*answer, "offered");
    if (offered == "grant") return Offered::grant;
    if (offered == "removal") return Offered::removal;
    if (offered == "carried") return Offered::carried;
    return Offered::known;
}

// Writes the invitation in the shape the core's answers use too: keys in hex, and targets as "all"
// or a list, as targetsOf reads them. The permissions go through their own coder and are parsed
// again, so that they are nested as an object and not as quoted text.
Expected<std::string, Refusal> GrantBook::issue(const Invitation& invitation, ByteView signer, coding::Date now) {
    // The JSON library makes an object of a brace list whose items are all pairs starting with a
    // text; the requests below are built the same way.
    Json subject{{"name", invitation.subject.name}, {"deviceKey", hexPairs(invitation.subject.deviceKey)}};
    if (invitation.subject.networkKey) subject["networkKey"] = hexPairs(*invitation.subject.networkKey);
    Json targets;
    if (invitation.targets.kind == Targets::Kind::all) {
        targets = "all";
    } else {
        targets = Json::array();
        for (const auto& k : invitation.targets.devices) targets.push_back(hexPairs(k));
    }
    auto permissionsText = coding::encode(invitation.permissions);
    if (!permissionsText) return unexpected(badRequest());
    Json permissions = Json::parse(permissionsText->begin(), permissionsText->end(), nullptr, false);
    if (permissions.is_discarded() || !permissions.is_object()) return unexpected(badRequest());
    Json object{{"subject", std::move(subject)},
                {"targets", std::move(targets)},
                {"permissions", std::move(permissions)},
                {"ports", invitation.ports},
                {"role", invitation.role == Role::owner ? "owner" : "member"}};
    if (invitation.expires) {
        // A date that cannot be sent refuses the invitation; leaving it out instead would ask for
        // a grant without an end.
        auto s = deadline(*invitation.expires);
        if (!s) return unexpected(badRequest());
        object["expires"] = *s;
    }
    return BookCalls::signedText(*this, "issue", Json{{"invitation", std::move(object)}}, signer, now);
}

Expected<std::string, Refusal> GrantBook::removeGrant(std::string_view grant, std::optional<coding::Date> until,
                                                      ByteView signer, coding::Date now) {
    Json arguments{{"grant", std::string(grant)}};
    if (until) {
        // Without a date no "until" is sent at all; a date that cannot be sent refuses the removal
        // before the core is asked.
        auto s = deadline(*until);
        if (!s) return unexpected(badRequest());
        arguments["until"] = *s;
    }
    return BookCalls::signedText(*this, "removeGrant", std::move(arguments), signer, now);
}

Expected<std::string, Refusal> GrantBook::removeDevice(ByteView device, std::optional<coding::Date> until,
                                                       ByteView signer, coding::Date now) {
    Json arguments{{"device", hexPairs(device)}};
    if (until) {
        auto s = deadline(*until);
        if (!s) return unexpected(badRequest());
        arguments["until"] = *s;
    }
    return BookCalls::signedText(*this, "removeDevice", std::move(arguments), signer, now);
}

void GrantBook::delivered(std::string_view text, coding::Date now) {
    (void)BookCalls::call(*this, "delivered", Json{{"text", std::string(text)}}, std::nullopt, now);
}

// Each argument is JSON text, not plain text: a string needs its own quotes, so "abc" with the
// quotes is a text, 5 is a number and a bare abc is refused. One argument that does not parse
// stops the call before the core is asked.
Expected<std::string, Refusal> GrantBook::call(std::string_view op, const std::map<std::string, std::string>& arguments,
                                               std::optional<ByteView> signer, coding::Date now) {
    Json object = Json::object();
    for (const auto& [key, text] : arguments) {
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) return unexpected(badRequest());
        object[key] = std::move(value);
    }
    auto answer = BookCalls::call(*this, op, std::move(object), signer, now);
    if (!answer) return unexpected(answer.error());
    // The whole answer goes back as text, including the state that the book has just stored.
    return dumpCompact(*answer);
}

}  // namespace qm::grants

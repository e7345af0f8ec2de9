/*
 * Turns a phone invite into text and back, and builds an invite from received text only once its
 * payload has passed the checks here. Writing runs from payloadJSON through urlSafeBase64 to
 * text(), which puts a link or the plain prefix in front. Reading starts at fromText, which
 * recognises the outer form and hands the encoded part to readPayload, where the fields are
 * checked and the invite is filled in. The link host comes from a small JSON file opened anew for
 * each lookup, so nothing is cached between calls. Addresses and enrollment candidates both go
 * through splitAddress and so follow the same form.
 */
#include "kit/wire/pairing_records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kit/coding/base64.h"
#include "kit/text/text_rules.h"
#include "platform/crypto/public_key.h"
#include "platform/json_string/json_string.h"

#ifndef QM_APP_INFO_PATH
// Last choice of appInfoPath. A build with another prefix defines the macro itself, and this value
// then stays out of the way.
#define QM_APP_INFO_PATH "/usr/local/share/quillmere/app-info.json"
#endif

namespace qm::pairing {

namespace {

// Reads a decimal port with at most one leading "+". The sign is dropped before the length is
// measured, so "+65535" passes. Leading zeros count as digits: "00080" gives 80, "000080" is too
// long.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Five digits reach 99999 at most, so the sum below cannot overflow; a value such as 70000 is
    // left for the range test.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// URL-safe Base64 as an invite carries it: only letters, digits, "-" and "_"; mapped to the
// standard alphabet, padded and decoded (bits after the last whole byte are not looked at).
std::optional<std::vector<std::uint8_t>> decodeUrlSafe(std::string_view text) {
    std::string standard;
    // Room for the longest padding the loop at the end can add.
    standard.reserve(text.size() + 3);
    for (char c : text) {
        // "+", "/" and "=" are refused in the input, so standard Base64 with those characters does
        // not pass as the URL-safe form.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) standard.push_back(c);
        else if (c == '-') standard.push_back('+');
        else if (c == '_') standard.push_back('/');
        else return std::nullopt;
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return coding::base64Decode(standard);
}

// A JSON string as the invite's writer puts it: "/" escaped.
void appendJSONString(std::string& out, std::string_view text) {
    json_string::append(out, text, json_string::Slash::escaped);
}

void appendJSONStrings(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    // The comma goes before every element but the first, so an empty list becomes "[]".
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        appendJSONString(out, list[i]);
    }
    out.push_back(']');
}

bool isInviteTrimChar(char32_t c) { return c == '\t' || text::isWhitespaceOrNewline(c); }

// Trims whitespace and line breaks at both ends; nothing for text that is not UTF-8.
std::optional<std::string_view> trimmed(std::string_view text) {
    // Trimming works on code points, because a space character may take several bytes; the counts
    // are turned back into byte offsets below.
    const auto points = text::codePoints(text);
    if (!points) return std::nullopt;
    // Both loops stop where front and back meet, so text made only of whitespace is counted once,
    // from the front, and yields an empty view.
    std::size_t front = 0, back = points->size();
    while (front < back && isInviteTrimChar((*points)[front])) ++front;
    while (back > front && isInviteTrimChar((*points)[back - 1])) --back;
    // Bytes a code point takes in UTF-8. This matches the input because text that is not UTF-8 has
    // already been turned away.
    auto utf8Length = [](char32_t c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
    std::size_t start = 0, end = text.size();
    for (std::size_t i = 0; i < front; ++i) start += utf8Length((*points)[i]);
    for (std::size_t i = points->size(); i > back; --i) end -= utf8Length((*points)[i - 1]);
    return text.substr(start, end - start);
}

// The pieces of an absolute URL, split strictly: scheme "://" authority path ["?" query] ["#" fragment].
struct UrlParts {
    std::string_view scheme, authority, path;
    std::optional<std::string_view> query, fragment;
};

// The parts are views into the caller's text and are valid only as long as that text is. An empty
// query or fragment is still present: "x?" has a query, "x" has none.
std::optional<UrlParts> splitUrl(std::string_view url) {
    // Only bytes 0x21 to 0x7E pass. Taking them as unsigned keeps bytes from 0x80 up from
    // comparing as negative numbers.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    UrlParts parts;
    parts.scheme = url.substr(0, schemeEnd);
    std::string_view rest = url.substr(schemeEnd + 3);
    // The fragment is cut off before the query is looked for, since a "?" after "#" belongs to the
    // fragment: "h/invite#a?b" has the fragment "a?b" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // Without a slash the authority is all that remains. The path is then set to empty by hand,
    // because substr at npos would throw.
    const auto slash = rest.find('/');
    parts.authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    return parts;
}

// A user, a password or a port in the authority.
bool hasUserOrPort(std::string_view authority) {
    return authority.find('@') != std::string_view::npos || authority.find(':') != std::string_view::npos;
}

// The one way from encoded data to an invite. Any failed check gives nothing, so a caller never
// sees a half-filled invite.
std::optional<PairingInvite> readPayload(std::string_view payload) {
    // Tested first, so that overlong input costs no decoding or parsing.
    if (payload.size() > PairingInvite::payloadLimit) return std::nullopt;
    const auto json = decodeUrlSafe(payload);
    if (!json) return std::nullopt;
    coding::ReadSession session(*json);
    if (session.failed()) return std::nullopt;
    coding::Reader r = session.root();
    if (!r.expectObject()) return std::nullopt;
    // A missing or ill-typed field is noted in the session and tested once after the last read; no
    // value is used before that test.
    const auto version = r.get<std::int64_t>("v");
    const auto name = r.get<std::string>("n");
    const auto key = r.get<std::string>("k");
    const auto id = r.get<std::string>("i");
    const auto secret = r.get<std::string>("s");
    const auto addresses = r.get<std::vector<std::string>>("a");
    const auto expires = r.get<std::int64_t>("e");
    const auto relay = r.getOptional<bool>("w");
    const auto knock = r.getOptional<bool>("r");
    const auto own = r.getOptional<bool>("o");
    const auto candidates = r.getOptional<std::vector<std::string>>("u");
    if (session.failed()) return std::nullopt;
    // Exactly this version is accepted, neither older nor newer.
    if (version != PairingInvite::version) return std::nullopt;
    auto macKey = decodeUrlSafe(key);
    if (!macKey || !crypto::ed25519_public_key_valid(*macKey)) return std::nullopt;
    auto secretBytes = decodeUrlSafe(secret);
    if (!secretBytes || secretBytes->size() != 32) return std::nullopt;
    if (!PairingInvite::isValidID(id)) return std::nullopt;
    // An absent candidate list is fine, but one bad entry refuses the whole invite; the same goes
    // for addresses.
    if (candidates && !PairingInvite::validEnrollmentCandidates(*candidates)) return std::nullopt;
    if (addresses.size() > PairingInvite::addressLimit) return std::nullopt;
    for (const auto& address : addresses)
        if (!PairingInvite::splitAddress(address)) return std::nullopt;
    // An invite must offer some way to reach the Mac: an address, a candidate or the relay. With
    // all three missing it is refused.
    if (addresses.empty() && !(candidates && !candidates->empty()) && !relay.value_or(false)) return std::nullopt;

    PairingInvite invite;
    // A long name is shortened to 80 characters instead of refusing the invite.
    invite.macName = text::prefixCharacters(name, PairingInvite::nameCharacterLimit);
    invite.macKey = std::move(*macKey);
    invite.id = id;
    invite.secret = std::move(*secretBytes);
    invite.addresses = addresses;
    invite.enrollmentCandidates = candidates.value_or(std::vector<std::string>{});
    invite.supportsRelay = relay.value_or(false);
    invite.supportsKnock = knock.value_or(false);
    invite.ownDevice = own.value_or(false);
    // The expiry is stored without being compared with the clock. An invite past its time is still
    // returned, and isExpired tells the caller.
    invite.expires = coding::Date::fromUnixSeconds(static_cast<double>(expires));
    return invite;
}

}  // namespace

std::string PairingInvite::payloadJSON() const {
    // Fractions are cut toward zero: 1700000000.9 is written as 1700000000.
    const double seconds = std::trunc(expires.unixSeconds());
    // The limits are -2^63, which fits, and 2^63, the first double that does not. Converting a
    // value outside them, or NaN, to int64_t would be undefined.
    if (!std::isfinite(seconds) || seconds < -9223372036854775808.0 || seconds >= 9223372036854775808.0) return {};
    if (!text::codePoints(macName) || !text::codePoints(id)) return {};
    for (const auto* list : {&addresses, &enrollmentCandidates})
        for (const auto& item : *list)
            if (!text::codePoints(item)) return {};
    // The order of the appends is the sorted key order a, e, i, k, n, o, r, s, u, v, w; a new key
    // has to go in at its place.
    std::string out = "{\"a\":";
    appendJSONStrings(out, addresses);
    out += ",\"e\":" + std::to_string(static_cast<std::int64_t>(seconds));
    out += ",\"i\":";
    appendJSONString(out, id);
    out += ",\"k\":";
    appendJSONString(out, urlSafeBase64(macKey));
    out += ",\"n\":";
    appendJSONString(out, macName);
    // Flags are written only when true and an empty candidate list is left out. readPayload takes
    // an absent key as false or empty, so the values survive.
    if (ownDevice) out += ",\"o\":true";
    if (supportsKnock) out += ",\"r\":true";
    out += ",\"s\":";
    appendJSONString(out, urlSafeBase64(secret));
    if (!enrollmentCandidates.empty()) {
        out += ",\"u\":";
        appendJSONStrings(out, enrollmentCandidates);
    }
    out += ",\"v\":" + std::to_string(version);
    if (supportsRelay) out += ",\"w\":true";
    out += "}";
    return out;
}

std::string PairingInvite::text(const std::optional<std::string>& host) const {
    const std::string json = payloadJSON();
    const std::string payload =
        urlSafeBase64(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // The payload sits in the fragment, which browsers do not send to the web server when the link
    // is opened.
    if (host) return "https://" + *host + "/invite/#" + payload;
    return std::string(textPrefix) + payload;
}

std::optional<PairingInvite> PairingInvite::fromText(std::string_view text) {
    const auto trimmedText = trimmed(text);
    // The limit applies after trimming, so surrounding blank lines do not count against it.
    if (!trimmedText || trimmedText->size() > textLimit) return std::nullopt;
    const std::string_view body = *trimmedText;
    // The prefix decides the form: if its payload fails, the text is not tried as a link.
    if (body.starts_with(textPrefix)) return readPayload(body.substr(textPrefix.size()));
    const auto url = splitUrl(body);
    if (!url) return std::nullopt;
    // Scheme and authority are compared exactly, so upper-case spellings do not match.
    if (url->scheme == scheme && url->authority == urlHost) {
        // quillmere://invite/<payload>: one path component, nothing else.
        if (url->query || url->fragment || url->path.size() < 2) return std::nullopt;
        const std::string_view component = url->path.substr(1);
        if (component.find('/') != std::string_view::npos) return std::nullopt;
        return readPayload(component);
    }
    return fromLink(body);
}

std::optional<PairingInvite> PairingInvite::fromLink(std::string_view url) {
    const auto host = linkHost();
    if (!host) return std::nullopt;
    return fromUniversalLink(url, *host);
}

// Takes https only, with the payload as fragment and the path "/invite" with or without a final
// slash. The host is compared byte by byte, case included.
std::optional<PairingInvite> PairingInvite::fromUniversalLink(std::string_view url, std::string_view host) {
    const auto parts = splitUrl(url);
    if (!parts || parts->scheme != "https" || parts->authority != host) return std::nullopt;
    // The authority already equals the host here, so the user and port test matters when the host
    // passed in holds "@" or ":"; one from linkHost() cannot.
    if (hasUserOrPort(parts->authority) || parts->query) return std::nullopt;
    if (parts->path != "/invite" && parts->path != "/invite/") return std::nullopt;
    if (!parts->fragment) return std::nullopt;
    return readPayload(*parts->fragment);
}

std::filesystem::path PairingInvite::appInfoPath() {
    if (const char* path = std::getenv("QUILLMERE_APP_INFO"); path && *path) return path;
    // Beside the installed program (<prefix>/bin -> <prefix>/share/quillmere), whatever prefix
    // the installation used (a package's /usr, a build's own); else the configured prefix's.
    std::error_code error;
    // The link names the running program: /usr/bin/app leads to
    // /usr/share/quillmere/app-info.json. The error overloads turn a failure into the fallback
    // instead of an exception.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = program.parent_path().parent_path() / "share" / "quillmere" / "app-info.json";
        if (std::filesystem::is_regular_file(beside, error)) return beside;
    }
    return QM_APP_INFO_PATH;
}

std::optional<std::string> PairingInvite::linkHost() { return linkHost(appInfoPath()); }

// Every failure, from a missing file to a host of the wrong form, gives nothing, and text() then
// writes the prefixed form.
std::optional<std::string> PairingInvite::linkHost(const std::filesystem::path& appInfo) {
    std::ifstream file(appInfo, std::ios::binary);
    if (!file) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.size() > 65536) return std::nullopt;
    coding::ReadSession session(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    if (session.failed()) return std::nullopt;
    coding::Reader root = session.root();
    if (!root.isObject()) return std::nullopt;
    auto member = root.optionalMember("QMInviteLinkHost");
    if (!member) return std::nullopt;
    const std::string host = member->string();
    // A member that is not a string shows up as a failed session, so the test comes after the
    // read.
    if (session.failed() || host.empty() || host.find('.') == std::string::npos) return std::nullopt;
    // With this set of characters the host can bring no slash, port or user into the link that
    // text() builds.
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return std::nullopt;
    return host;
}

std::optional<std::pair<std::string, std::uint16_t>> PairingInvite::splitAddress(std::string_view address) {
    // "[fe80::1]:443": the bracket closes at index 8, the host is "fe80::1" and the port starts at
    // index 10. An address ending in "]:" leaves an empty port, which parsePort refuses.
    if (!address.empty() && address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::nullopt;
        std::string_view host = address.substr(1, close - 1);
        auto port = parsePort(address.substr(close + 2));
        if (host.empty() || !port) return std::nullopt;
        return std::make_pair(std::string(host), *port);
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    // A second colon means an IPv6 host without brackets. "fe80::1:443" is refused because its
    // port cannot be told from its last group.
    if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
    auto port = parsePort(address.substr(colon + 1));
    if (!port) return std::nullopt;
    return std::make_pair(std::string(host), *port);
}

// A host with a colon gets brackets, so "::1" and 8080 give "[::1]:8080", which splitAddress takes
// apart again. Pass the host without brackets, or they are doubled.
std::string PairingInvite::joinAddress(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
    return std::string(host) + ":" + std::to_string(port);
}

bool PairingInvite::validEnrollmentCandidates(const std::vector<std::string>& candidates) {
    if (candidates.size() > candidateLimit) return false;
    for (const auto& candidate : candidates)
        if (candidate.size() > candidateBytesLimit || !splitAddress(candidate)) return false;
    return true;
}

// The padding can be dropped because decodeUrlSafe works it out from the length: 32 bytes give 44
// characters, 43 without the "=", and one "=" is put back.
std::string urlSafeBase64(std::span<const std::uint8_t> bytes) {
    std::string text = coding::base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

}  // namespace qm::pairing

/*
 * Converts handshake messages to and from JSON, with the position in the variant tying each
 * message type to its case name. Encoding opens a case under that name and lets std::visit pick
 * the writePayload overload for the held type. Decoding looks the name up in the same table and
 * uses the found index to pick the matching readPayload. Field readers do not report failures by
 * return value; decode asks the session at the end.
 */
#include "kit/channel/handshake_message.h"

#include "kit/channel/utf8_text.h"

#include <array>

namespace qm::channel {
namespace {

// Must list the names in the order of the alternatives in HandshakeMessage::Value: index 4 is
// "serverHello" here and ServerHello there. Swapping two entries on one side only would write one
// message under another's name.
constexpr std::array<std::string_view, 8> caseNames = {
    "clientCommit", "inviteCommit", "desktopCommit", "probeCommit",
    "serverHello",  "clientReveal", "serverFinish",  "rejected",
};

// Serves all four commits. The purpose is not written as a field; it travels only in the case
// name.
template <CommitPurpose P>
void writePayload(coding::Writer& w, const Commit<P>& m) {
    w.put("version", m.version);
    w.put("name", validUtf8(m.name));
    w.put("signingKey", m.signingKey);
    w.put("commitment", m.commitment);
}
void writePayload(coding::Writer& w, const ServerHello& m) {
    w.put("name", validUtf8(m.name));
    w.put("signingKey", m.signingKey);
    w.put("ephemeralKey", m.ephemeralKey);
    w.put("nonce", m.nonce);
}
void writePayload(coding::Writer& w, const ClientReveal& m) {
    w.put("ephemeralKey", m.ephemeralKey);
    w.put("nonce", m.nonce);
    w.put("signature", m.signature);
}
void writePayload(coding::Writer& w, const ServerFinish& m) { w.put("signature", m.signature); }
void writePayload(coding::Writer& w, const Rejected& m) { w.put("reason", validUtf8(m.reason)); }

std::string readName(coding::Reader& r) {
    auto name = r.get<std::string>("name");
    // Counts bytes, not characters: 512 bytes pass, 513 are refused. The empty return value is
    // only a filler, since the recorded failure makes decode give an error.
    if (name.size() > handshakeNameLimit) {
        r.fail(coding::ErrorKind::dataCorrupted, "name longer than " + std::to_string(handshakeNameLimit) + " bytes");
        return {};
    }
    return name;
}

template <CommitPurpose P>
void readPayload(coding::Reader& r, Commit<P>& m) {
    m.version = r.get<std::uint16_t>("version");
    m.name = readName(r);
    m.signingKey = r.get<Bytes>("signingKey");
    m.commitment = r.get<Bytes>("commitment");
}
void readPayload(coding::Reader& r, ServerHello& m) {
    m.name = readName(r);
    m.signingKey = r.get<Bytes>("signingKey");
    m.ephemeralKey = r.get<Bytes>("ephemeralKey");
    m.nonce = r.get<Bytes>("nonce");
}
void readPayload(coding::Reader& r, ClientReveal& m) {
    m.ephemeralKey = r.get<Bytes>("ephemeralKey");
    m.nonce = r.get<Bytes>("nonce");
    m.signature = r.get<Bytes>("signature");
}
void readPayload(coding::Reader& r, ServerFinish& m) { m.signature = r.get<Bytes>("signature"); }
void readPayload(coding::Reader& r, Rejected& m) { m.reason = r.get<std::string>("reason"); }

template <std::size_t I>
HandshakeMessage readCase(coding::Reader& payload) {
    std::variant_alternative_t<I, HandshakeMessage::Value> message{};
    readPayload(payload, message);
    return HandshakeMessage(std::move(message));
}

// Turns a run-time index into a compile-time type through a table with one readCase instance per
// alternative. There is no bounds check: the index must come from a lookup in caseNames, whose
// size also sets the table's length.
template <std::size_t... I>
HandshakeMessage readIndexed(std::size_t index, coding::Reader& payload, std::index_sequence<I...>) {
    using Reader = HandshakeMessage (*)(coding::Reader&);
    static constexpr Reader readers[] = {&readCase<I>...};
    return readers[index](payload);
}

}  // namespace

std::string_view HandshakeMessage::caseName() const { return caseNames[value.index()]; }

Bytes HandshakeMessage::encode() const {
    coding::WriteSession session;
    coding::Writer root = session.root();
    coding::Writer payload = root.enumCase(caseName());
    // Overload resolution picks the writer by held type, so a new alternative in the variant does
    // not compile until it has a writePayload.
    std::visit([&](const auto& m) { writePayload(payload, m); }, value);
    auto text = session.finish();
    // Integers, bytes and texts made valid UTF-8 above: the writer has nothing to refuse.
    return text ? std::move(*text) : Bytes{};
}

Expected<HandshakeMessage, coding::CodingError> HandshakeMessage::decode(ByteView payload) {
    coding::ReadSession session(payload);
    if (session.failed()) return unexpected(session.error());
    coding::Reader root = session.root();
    if (!root.expectObject()) return unexpected(session.error());
    auto found = root.enumCase(caseNames);
    // Covers an unknown or missing case name; past this line found->first is a valid index into
    // the reader table.
    if (!found || session.failed()) return unexpected(session.error());
    HandshakeMessage message = readIndexed(found->first, found->second,
                                           std::make_index_sequence<caseNames.size()>{});
    // The field reads ran without checks in between, so this one decides whether the message is
    // complete or is dropped for the error.
    if (session.failed()) return unexpected(session.error());
    return message;
}

}  // namespace qm::channel

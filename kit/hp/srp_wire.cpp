/*
 * Builds and parses the messages of the SRP login from three kinds of length-prefixed field: m()
 * with a 16-bit length, o() with an 8-bit one, and s(), which is m() over text. The challenge,
 * packet 2 and the final proof are such fields in a fixed order, so each reader must take them in
 * the order its writer appends them. The functions share no state, and the first field that is too
 * long or cut short ends the call with an error.
 */
#include "kit/hp/srp_wire.h"

#include "kit/rfb/rsa_envelope.h"
#include "kit/text/text_rules.h"

namespace qm::hp {

namespace {

using rfb::RFBError;
using Bytes = SRPWire::Bytes;

RFBError tooLong() { return RFBError::protocolError("SRP field is too long"); }

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

}  // namespace

// Evaluates expr once and either returns its error from the enclosing function or declares var
// with the value. It expands to several statements, so it can't be the body of an if without
// braces.
#define QM_TRY(var, expr)                          \
    auto var##_ = (expr);                          \
    if (!var##_) return unexpected(var##_.error()); \
    auto var = std::move(*var##_)

SRPWire::Result<Bytes> SRPWire::m(ByteView value) {
    if (value.size() > 65535) return unexpected(tooLong());
    Bytes out;
    wire::put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

SRPWire::Result<Bytes> SRPWire::o(ByteView value) {
    if (value.size() > 255) return unexpected(tooLong());
    Bytes out{static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

SRPWire::Result<Bytes> SRPWire::s(std::string_view text) {
    return m(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SRPWire::Result<Bytes> SRPWire::readM(wire::WireReader& r) {
    QM_TRY(n, r.u16());
    return r.bytes(n);
}

SRPWire::Result<Bytes> SRPWire::readO(wire::WireReader& r) {
    QM_TRY(n, r.u8());
    return r.bytes(n);
}

SRPWire::Result<std::string> SRPWire::readS(wire::WireReader& r) {
    QM_TRY(b, readM(r));
    return text::repairedUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

Bytes SRPWire::frame(std::uint8_t step, ByteView payload) {
    Bytes out;
    // The 13 bytes are three 32-bit lengths and the step. For a payload of 100 bytes the fields
    // are 109 (all that follows), the step, 104 (the last length and the payload) and 100.
    out.reserve(13 + payload.size());
    wire::put32(out, static_cast<std::uint32_t>(9 + payload.size()));
    out.push_back(step);
    wire::put32(out, static_cast<std::uint32_t>(payload.size() + 4));
    wire::put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Expects the message to start at the step byte, so the leading 32-bit length that frame() writes
// must already be removed.
SRPWire::Result<Bytes> SRPWire::unframe(ByteView message) {
    wire::WireReader r(message);
    QM_TRY(step, r.u8());
    (void)step;
    QM_TRY(outer, r.u32());
    (void)outer;
    QM_TRY(n, r.u32());
    // A length beyond the end is cut to what is there: 500 announced with 80 bytes left returns
    // those 80.
    return r.bytes(static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, std::uint64_t(r.remaining()))));
}

SRPWire::Challenge::Challenge(Bytes N, Bytes g, Bytes salt, Bytes B, std::uint64_t iterations, std::string options)
    : N(std::move(N)), g(std::move(g)), salt(std::move(salt)), B(std::move(B)), iterations(iterations),
      options(std::move(options)) {}

// Takes the payload without its frame. Bytes after the options are ignored.
SRPWire::Result<SRPWire::Challenge> SRPWire::Challenge::parse(ByteView payload) {
    wire::WireReader r(payload);
    Challenge c;
    QM_TRY(control, r.u8());
    QM_TRY(N, readM(r));
    QM_TRY(g, readM(r));
    QM_TRY(salt, readO(r));
    QM_TRY(B, readM(r));
    QM_TRY(iterations, r.u64());
    QM_TRY(options, readS(r));
    c.control = control;
    c.N = std::move(N);
    c.g = std::move(g);
    c.salt = std::move(salt);
    c.B = std::move(B);
    c.iterations = iterations;
    c.options = std::move(options);
    return c;
}

SRPWire::Result<Bytes> SRPWire::Challenge::encoded() const {
    Bytes payload{control};
    // The fields are encoded first and appended afterwards in the order parse() reads them, with
    // the iterations as a bare 64-bit number before the options.
    QM_TRY(n, m(N));
    QM_TRY(gen, m(g));
    QM_TRY(sa, o(salt));
    QM_TRY(b, m(B));
    QM_TRY(opts, s(options));
    append(payload, n);
    append(payload, gen);
    append(payload, sa);
    append(payload, b);
    wire::put64(payload, iterations);
    append(payload, opts);
    return frame(0, payload);
}

SRPWire::Result<Bytes> SRPWire::packet2(ByteView A, ByteView M1, std::string_view options, ByteView clientRandom,
                                        std::size_t trailer, bool envelope) {
    Bytes inner;
    QM_TRY(a, m(A));
    QM_TRY(m1, o(M1));
    QM_TRY(opts, s(options));
    QM_TRY(r, o(clientRandom));
    append(inner, a);
    append(inner, m1);
    append(inner, opts);
    append(inner, r);
    // aux carries L + 4 in 16 bits.
    if (inner.size() > 65531) return unexpected(RFBError::protocolError("SRP packet 2 is too long"));
    Bytes body;
    // The 4 bytes are a zero and the length of inner, 16 bits each. The trailer of zero bytes
    // isn't part of that length: 300 bytes of fields and a trailer of 16 make a body of 320 that
    // still states 300.
    body.reserve(4 + inner.size() + trailer);
    wire::put16(body, 0);
    wire::put16(body, static_cast<std::uint16_t>(inner.size()));
    append(body, inner);
    body.resize(body.size() + trailer, 0);
    // The envelope is given the field length plus 4, so 304 in that example, while the plain form
    // is prefixed with the whole body size, 320.
    if (envelope) return rfb::RSAEnvelope::encode(2, static_cast<std::uint16_t>(inner.size() + 4), body);
    Bytes out;
    wire::put32(out, static_cast<std::uint32_t>(body.size()));
    append(out, body);
    return out;
}

SRPWire::Result<SRPWire::Packet2> SRPWire::parsePacket2Body(ByteView body) {
    wire::WireReader outer(body);
    QM_TRY(zero, outer.u16());
    (void)zero;
    QM_TRY(length, outer.u16());
    // Only the stated length is parsed, so a trailer after it does no harm. The body must come
    // without the envelope or 32-bit size that packet2() puts around it.
    QM_TRY(inner, outer.bytes(length));
    wire::WireReader r(inner);
    Packet2 p;
    QM_TRY(A, readM(r));
    QM_TRY(M1, readO(r));
    QM_TRY(options, readS(r));
    QM_TRY(random, readO(r));
    p.A = std::move(A);
    p.M1 = std::move(M1);
    p.options = std::move(options);
    p.clientRandom = std::move(random);
    return p;
}

SRPWire::Result<Bytes> SRPWire::finalProof(ByteView M2, ByteView serverRandom) {
    Bytes payload;
    QM_TRY(m2, o(M2));
    QM_TRY(r, o(serverRandom));
    append(payload, m2);
    append(payload, r);
    // The payload closes with six zero bytes, a 16-bit and a 32-bit zero, which count towards the
    // lengths in the frame.
    wire::put16(payload, 0);
    wire::put32(payload, 0);
    return frame(1, payload);
}

#undef QM_TRY

}  // namespace qm::hp

/*
 * Logs a viewer in over a byte stream, by Apple Remote Desktop's key exchange or by SRP, and
 * returns the wrap key. Both ways write the security type first, exchange keys and proofs in a
 * fixed order, and read the security result before they return, so the stream stands at what
 * follows the login. SRP messages come through readSRPMessage(), which also recognises a refusal
 * sent in place of a message. Failures are thrown, and srp() decides how a refusal is reported.
 */
#include "kit/hp/hp_auth.h"

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/hp/srp_wire.h"
#include "kit/rfb/record_layer.h"
#include "kit/rfb/rfb_auth.h"
#include "kit/rfb/rfb_client.h"
#include "kit/rfb/rsa_envelope.h"
#include "kit/rfb/rsa_envelope_stream.h"
#include "kit/wire/wire_reader.h"

namespace qm::hp {

namespace asio = boost::asio;
using rfb::Bytes;
using rfb::RFBError;

namespace {

// The SRP proof is seconds of work at high iteration counts: it runs on a thread of its own so
// the stream's executor stays free.
asio::awaitable<rfb::SRPClient::Proof> proveOffThread(const rfb::SRPClient& client, const SRPWire::Challenge& c) {
    asio::thread_pool worker(1);
    // The lambda has a name because its coroutine uses the captures for as long as it runs; a
    // temporary would be gone by then. The references stay valid because the caller waits here for
    // the result.
    auto work = [&]() -> asio::awaitable<rfb::SRPClient::Proof> {
        auto result = client.respond(c.salt, c.B, c.iterations);
        // Thrown on the worker thread, this error comes out again at the co_await below.
        if (!result) throw result.error();
        co_return std::move(*result);
    };
    auto task = asio::co_spawn(worker, work, asio::use_awaitable);
    auto proof = co_await std::move(task);
    co_return proof;
}

asio::awaitable<HPLoginResult> srpSteps(rfb::ByteStream& s, rfb::RFBSecurity type, const std::string& username,
                                        const std::string& password, const rfb::SRPVariant& variant,
                                        const HPWireVariant& wire,
                                        const std::optional<std::string>& pinnedKeyFingerprint) {
    HPLoginResult result;
    result.security = type;
    result.variant = variant;
    if (type == rfb::RFBSecurity::rsaSRP) {
        s.write({33});
        if (!wire.requestServerKey) throw RFBError::unsupported("Type 33 without the computer's key");
        s.write(wire.keyRequest);
        Bytes der = co_await rfb::readKeyResponse(s);
        const std::string fingerprint = rfb::RSAEnvelope::fingerprint(der);
        // The pin is compared before the user name is encrypted to this key and sent, so a changed
        // key ends the login first. Without a pin the key is taken as it comes, and the caller
        // finds it in serverKeyDER.
        if (pinnedKeyFingerprint && *pinnedKeyFingerprint != fingerprint) {
            throw RFBError::serverKeyChanged(*pinnedKeyFingerprint, fingerprint);
        }
        const auto key = rfb::valueOrThrow(rfb::RSAEnvelope::publicKey(der));
        s.write(rfb::valueOrThrow(rfb::RSAEnvelope::identityPacket(username, key, wire.packet1ZeroTail)));
        result.serverKeyDER = std::move(der);
    } else {
        // The direct login needs no server key: the type byte and the identity go out in one
        // write.
        Bytes first{36};
        const Bytes identity = rfb::RSAEnvelope::identity(username);
        first.insert(first.end(), identity.begin(), identity.end());
        s.write(std::move(first));
    }

    const Bytes challengePayload = co_await HPAuth::readSRPMessage(s);
    const auto challenge = rfb::valueOrThrow(SRPWire::Challenge::parse(challengePayload));
    const auto& group = rfb::SRPGroup::rfc5054_4096();
    // The server's numbers are only checked against the 4096-bit group; the client computes with
    // its own copy of that group.
    if (auto valid = rfb::SRPClient::validateGroup(challenge.N, challenge.g, group); !valid) throw valid.error();
    const rfb::SRPClient client(group, rfb::SRPHash::sha512, variant, username, password);
    const auto proof = co_await proveOffThread(client, challenge);
    const Bytes clientRandom = rfb::SRPMath::random(16);
    // The RSA login always wraps its proof in the envelope, the direct one only if the wire
    // variant says so.
    const bool envelope = type == rfb::RFBSecurity::rsaSRP || wire.directSRPUsesEnvelope;
    s.write(rfb::valueOrThrow(SRPWire::packet2(client.A(), proof.M1, challenge.options, clientRandom, wire.packet2Trailer,
                                     envelope)));

    const Bytes finalPayload = co_await HPAuth::readSRPMessage(s);
    wire::WireReader reader(finalPayload);
    const Bytes serverProof = rfb::valueOrThrow(SRPWire::readO(reader));
    // The server must prove that it reached the same session key before a wrap key is made from
    // it. The comparison takes the same time wherever the bytes differ.
    if (!rfb::SRPMath::constantTimeEqual(serverProof, proof.expectedM2)) {
        throw rfb::SRPError::of(rfb::SRPError::Kind::serverProofMismatch);
    }
    co_await rfb::RFBClient::readSecurityResult(s, 8);
    const Bytes wrap = rfb::RecordLayer::srpWrapKey(proof.K.view());
    result.wrapKey = crypto::SecretBytes(wrap);
    co_return result;
}

}  // namespace

HPWireVariant::HPWireVariant() : keyRequest(rfb::RSAEnvelope::keyRequest()) {}

// The strings are taken by value so that they live in the coroutine's frame across its waits.
asio::awaitable<HPLoginResult> HPAuth::ard(rfb::ByteStream& s, std::string username, std::string password) {
    s.write({30});
    const std::uint16_t generator = co_await s.u16();
    const std::uint16_t keyLength = co_await s.u16();
    // Checked before anything of that length is read. The limit allows a prime of 4096 bits, and
    // prime and server key together take at most 1024 bytes.
    if (keyLength < 1 || keyLength > 512) throw RFBError::protocolError("ARD key length " + std::to_string(keyLength));
    const Bytes prime = co_await s.read(keyLength);
    const Bytes serverKey = co_await s.read(keyLength);
    auto answer = rfb::valueOrThrow(rfb::RFBAuth::ardResponseAndKey(generator, prime, serverKey, username, password));
    s.write(std::move(answer.response));
    // A refusal throws here, so a result with a wrap key is returned only after the server has
    // accepted the login.
    co_await rfb::RFBClient::readSecurityResult(s, 8);
    HPLoginResult result;
    result.security = rfb::RFBSecurity::appleRemoteDesktop;
    result.wrapKey = crypto::SecretBytes(answer.wrapKey);
    // The plain copy is wiped, which has to wait until the result's key has been made from it.
    crypto::wipe(answer.wrapKey.data(), answer.wrapKey.size());
    co_return result;
}

// The first four bytes are either a message length or a security result. Values from 9 to 65536
// are read as a message and unframed; 0 to 8 can't be a message here and end in authFailed, so a 1
// leads to the server's reason.
asio::awaitable<Bytes> HPAuth::readSRPMessage(rfb::ByteStream& s) {
    const std::uint32_t length = co_await s.u32();
    if (length > 65536) throw RFBError::protocolError("SRP message length " + std::to_string(length));
    if (length > 8) {
        const Bytes message = co_await s.read(length);
        co_return rfb::valueOrThrow(SRPWire::unframe(message));
    }

    // A security result came instead of a message: its reason decides, if it comes in time.
    auto executor = co_await asio::this_coro::executor;
    // A server may send the result and then no reason, which would leave the login waiting, so the
    // read gets two seconds.
    asio::steady_timer timer(executor, std::chrono::seconds(2));
    auto reasonRead = asio::co_spawn(executor, rfb::RFBClient::reason(s), asio::deferred);
    auto timeout = timer.async_wait(asio::deferred);
    auto race = asio::experimental::make_parallel_group(std::move(reasonRead), std::move(timeout));
    // The first of the two to finish cancels the other. Both are deferred and start only when the
    // group is awaited.
    auto first = race.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    auto [order, readFailure, reason, timerError] = co_await std::move(first);
    (void)timerError;
    // Index 0 is the reason read. If the timer came first, the read failed or the reason is empty,
    // the general wrong-credentials text is used instead.
    if (order[0] == 0 && !readFailure && !reason.empty()) throw RFBError::authFailed(reason);
    throw RFBError::authFailed(wrongCredentials);
}

// The parameters are held by value here because srpSteps() keeps references to them while it runs.
asio::awaitable<HPLoginResult> HPAuth::srp(rfb::ByteStream& s, rfb::RFBSecurity type, std::string username,
                                           std::string password, rfb::SRPVariant variant, HPWireVariant wire,
                                           std::optional<std::string> pinnedKeyFingerprint,
                                           bool refusalIsWrongPassword) {
    try {
        co_return co_await srpSteps(s, type, username, password, variant, wire, pinnedKeyFingerprint);
    } catch (const RFBError& e) {
        // Only authFailed is changed: unless the caller takes a refusal to mean a wrong password,
        // it becomes srpLoginRejected with the same text. A changed server key or a protocol error
        // passes through as it is.
        if (e.kind != RFBError::Kind::authFailed || refusalIsWrongPassword) throw;
        throw RFBError::srpLoginRejected(e.text);
    }
}

}  // namespace qm::hp

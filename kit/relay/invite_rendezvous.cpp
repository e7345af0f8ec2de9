/*
 * Derives two capabilities from an invite's id and the hash of its secret, and talks to the relay
 * with the first of them as bearer. read and knock go through send, one blocking HTTPS request
 * whose method and expected status follow from whether there is a body. knockIPv4 carries the same
 * body over a RendezvousSocket instead, and turns that socket's callbacks into a blocking result
 * with a promise. No request changes a member.
 */
#include "kit/relay/invite_rendezvous.h"

#include <future>

#include "kit/relay/https_request.h"

#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"
#include "platform/transport_stream/transport_stream.h"
#include "platform/crypto/digests.h"

namespace qm::relay {

namespace {

crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The MAC is keyed with the secret's hash, so the id alone does not yield a capability. Two labels
// give two unrelated values from the same key and id.
crypto::Digest32 labelled(std::span<const std::uint8_t, 32> key, std::string_view label, std::string_view id) {
    std::string data(label);
    data += id;
    return crypto::hmac_sha256(crypto::ByteView(key.data(), key.size()), bytesOf(data));
}

}  // namespace

InviteRendezvous::InviteRendezvous(std::string_view id, std::span<const std::uint8_t, 32> secretHash,
                                   RendezvousOptions options)
    : options_(std::move(options)) {
    auto knock = labelled(secretHash, constants::invite_knock_label, id);
    capability_ = bearerText(knock);
    // The text in capability_ is what stays; the raw bytes are cleared from the stack.
    crypto::wipe(knock.data(), knock.size());
    const auto relay = labelled(secretHash, constants::invite_desktop_relay_label, id);
    std::copy(relay.begin(), relay.end(), relayCapability_.begin());
}

InviteRendezvous InviteRendezvous::fromSecret(std::string_view id, std::span<const std::uint8_t> secret,
                                              RendezvousOptions options) {
    auto hash = crypto::sha256(crypto::ByteView(secret.data(), secret.size()));
    InviteRendezvous out(id, hash, std::move(options));
    crypto::wipe(hash.data(), hash.size());
    return out;
}

InviteRendezvous::~InviteRendezvous() {
    crypto::wipe(capability_.data(), capability_.size());
    crypto::wipe(relayCapability_.data(), relayCapability_.size());
}

std::string InviteRendezvous::traceID() const {
    // Hashed first, so the 12 hex digits that reach a log do not give back the bearer.
    const auto digest = crypto::sha256(bytesOf(capability_));
    return crypto::hex_lower(std::span(digest).first(6));
}

InviteRendezvous::Answer InviteRendezvous::send(const std::optional<std::string>& body) const {
    const auto endpoint = relayEndpoint(options_.baseAddress, "knock");
    if (!endpoint.ok) return {RendezvousErrc::badAddress, 0, {}};
    HttpsHeaders headers{{"Authorization", "Bearer " + capability_}, {"Cache-Control", "no-cache"}};
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto result = httpsRequest(endpoint, options_.extraCaFile, body ? "POST" : "GET", headers, body.value_or(""),
                               requestLimit, largestAnswer);
    if (result.error == HttpsErrc::answerTooLarge) return {KnockErrc::badServerResponse, 0, {}};
    if (result.error == HttpsErrc::timedOut) return {KnockErrc::timedOut, 0, {}};
    if (result.error) return {result.error, 0, {}};
    // A knock that worked has no content (204), while a read brings its routes in a 200; a 200 to
    // a POST therefore counts as a bad response.
    const unsigned expected = body ? 204 : 200;
    if (result.status != expected || result.body.size() > largestAnswer) return {KnockErrc::badServerResponse, 0, {}};
    return {{}, result.status, std::move(result.body)};
}

InviteRendezvous::ReadResult InviteRendezvous::read() const {
    auto answer = send(std::nullopt);
    if (answer.error) return {answer.error, std::nullopt};
    return parseRoutes(answer.body);
}

std::error_code InviteRendezvous::knock(const std::vector<std::string>& enrollment,
                                        const std::vector<std::string>& desktop) const {
    const auto body = knockBody(enrollment, desktop);
    if (!body) return KnockErrc::notConnectedToInternet;
    return send(body).error;
}

std::error_code InviteRendezvous::knockIPv4(const std::vector<std::string>& enrollment,
                                            const std::vector<std::string>& desktop) const {
    const auto body = knockBody(enrollment, desktop);
    if (!body) return KnockErrc::notConnectedToInternet;
    RendezvousSocket socket("knock4", capability_, std::nullopt, true, options_);
    auto result = std::make_shared<std::promise<std::error_code>>();
    auto future = result->get_future();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    auto settle = [result, settled](std::error_code ec) {
        // Timeout and callback can both get here; a second set_value would throw, so the first
        // exchange wins.
        if (!settled->exchange(true)) result->set_value(ec);
    };
    std::vector<std::uint8_t> bytes(body->begin(), body->end());
    // These callbacks run on the socket's thread and hold a reference to socket. It stays valid
    // because the socket's destructor, at the end of this function, joins that thread.
    socket.connect([&socket, settle, bytes = std::move(bytes)](std::error_code ec) mutable {
        if (ec) return settle(ec);
        socket.send(std::move(bytes), [&socket, settle](std::error_code sent) {
            if (sent) return settle(sent);
            socket.expect("ok", settle);
        });
    });
    std::error_code outcome;
    if (future.wait_for(requestLimit) == std::future_status::ready) {
        outcome = future.get();
    } else {
        // An answer that lands between the wait and this call has already settled, so get returns
        // it and not the timeout; either way get no longer blocks.
        settle(KnockErrc::timedOut);
        outcome = future.get();
    }
    // Closing the socket waits for its thread, which runs the callbacks above.
    socket.cancel();
    return outcome;
}

}  // namespace qm::relay

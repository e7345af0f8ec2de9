/*
 * Handles the two MACs at the end of WireGuard handshake messages and the cookie replies used
 * under load. The responder checks mac1, counts handshakes per second, and when over its limit can
 * answer with an encrypted cookie bound to the sender's source instead of doing the handshake. The
 * initiator's CookieJar decrypts that cookie and uses it for mac2 in later messages, which the
 * responder verifies by deriving the cookie again, with no state kept per source.
 */
#include "core/wg/cookie.h"

#include <cstring>

#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {

namespace c = qm::crypto;

namespace {

// Offset of mac1 (mac2 follows it) in a handshake message; 0 for other messages.
std::size_t mac1_offset(std::span<const std::uint8_t> message) {
    // The size alone selects the layout. Zero can mean "none" because mac1 never starts a message.
    if (message.size() == initiation_size) return initiation_field::mac1;
    if (message.size() == response_size) return response_field::mac1;
    return 0;
}

Mac keyed_mac(c::ByteView key, c::ByteView data) {
    Mac out{};
    c::blake2s(out, data, key);
    return out;
}

}  // namespace

Mac compute_mac1(const Key32& mac1_key, std::span<const std::uint8_t> message) {
    const std::size_t at = mac1_offset(message);
    if (at == 0) return Mac{};
    return keyed_mac(mac1_key, message.first(at));
}

bool check_mac1(const Key32& mac1_key, std::span<const std::uint8_t> message) {
    const std::size_t at = mac1_offset(message);
    if (at == 0) return false;
    const Mac expected = keyed_mac(mac1_key, message.first(at));
    // Constant time, so the duration does not tell how many leading bytes matched.
    return c::equal_constant_time(expected, message.subspan(at, mac_size));
}

bool CookieChecker::note_handshake(std::span<const std::uint8_t> message, Instant now) {
    const std::size_t at = mac1_offset(message);
    Mac mac1{};
    if (at != 0) std::memcpy(mac1.data(), message.data() + at, mac_size);
    // One direct repeat of the last counted message is not counted, and clearing the flag makes a
    // further one count: the same message three times in a window adds 1, 0, 1.
    if (has_last_counted_ && at != 0 && mac1 == last_counted_) {
        has_last_counted_ = false;
        return under_load(now);
    }
    last_counted_ = mac1;
    has_last_counted_ = at != 0;
    if (!window_open_ || now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        window_open_ = true;
        count_ = 0;
    }
    // Stops at the maximum, since wrapping to 0 would look like no load. With a limit of 20, the
    // 21st message counted in a window is the first to return true.
    if (count_ < ~0u) ++count_;
    return count_ > limit_;
}

// The age is checked too because count_ keeps its old value until the next counted message opens a
// window.
bool CookieChecker::under_load(Instant now) const {
    return window_open_ && now - window_start_ < std::chrono::seconds(1) && count_ > limit_;
}

Mac CookieChecker::cookie_for(std::span<const std::uint8_t> source, Instant now) {
    // A new secret makes the cookies derived from the old one fail in check_mac2().
    if (!have_secret_ || now - secret_born_ >= cookie_refresh_time) {
        c::random_bytes(secret_.bytes());
        secret_born_ = now;
        have_secret_ = true;
    }
    return keyed_mac(secret_.view(), source);
}

bool CookieChecker::check_mac2(std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> source, Instant now) {
    const std::size_t at = mac1_offset(message);
    if (at == 0 || source.empty()) return false;
    Mac cookie = cookie_for(source, now);
    // mac2 covers everything before it, mac1 included. With mac1 at 116 and 16-byte MACs, that is
    // the first 132 bytes.
    const Mac expected = keyed_mac(cookie, message.first(at + mac_size));
    c::wipe(cookie.data(), cookie.size());
    return c::equal_constant_time(expected, message.subspan(at + mac_size, mac_size));
}

bool CookieChecker::make_reply(const StaticIdentity& self, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> source, Instant now,
                               std::span<std::uint8_t> out) {
    const std::size_t at = mac1_offset(message);
    if (at == 0 || out.size() < cookie_reply_size || source.empty()) return false;
    Mac cookie = cookie_for(source, now);
    std::memset(out.data(), 0, cookie_reply_size);
    qm::bytes::putLe32(out.data(), static_cast<std::uint32_t>(MessageType::cookie_reply));
    // The reply goes to the sender's index, which is at offset 4 in both handshake messages.
    std::memcpy(out.data() + cookie_field::receiver, message.data() + 4, 4);
    std::uint8_t* nonce = out.data() + cookie_field::nonce;
    c::random_bytes({nonce, c::xchacha_nonce_size});
    // The message's mac1 is the associated data, so the reply opens only for a sender that still
    // holds that mac1.
    c::xchacha20poly1305_seal(out.data() + cookie_field::encrypted_cookie, self.cookie_key, nonce,
                              message.subspan(at, mac_size), cookie);
    c::wipe(cookie.data(), cookie.size());
    return true;
}

void CookieJar::add_macs(const PeerKeys& peer, std::span<std::uint8_t> message, Instant now) {
    const std::size_t at = mac1_offset(message);
    if (at == 0) return;
    // Call this once the rest of the message is final, as both MACs cover it. mac1 is kept for
    // consume_reply() and must be written before mac2 is computed over it.
    last_mac1_ = keyed_mac(peer.mac1_key, message.first(at));
    sent_any_ = true;
    std::memcpy(message.data() + at, last_mac1_.data(), mac_size);
    Mac mac2{};
    if (has_fresh_cookie(now)) mac2 = keyed_mac(cookie_.view(), message.first(at + mac_size));
    std::memcpy(message.data() + at + mac_size, mac2.data(), mac_size);
}

bool CookieJar::consume_reply(const PeerKeys& peer, std::span<const std::uint8_t> reply,
                              Instant now) {
    if (reply.size() != cookie_reply_size || !sent_any_) return false;
    std::array<std::uint8_t, 16> cookie{};
    // Opens 16 cookie bytes plus a 16-byte tag into a local buffer. A failed reply thus leaves the
    // stored cookie alone, and sent_any_ stays set so the genuine reply can still be taken.
    const bool ok = c::xchacha20poly1305_open(
        cookie.data(), peer.cookie_key, reply.data() + cookie_field::nonce, last_mac1_,
        reply.subspan(cookie_field::encrypted_cookie, 32));
    if (ok) {
        cookie_.bytes() = cookie;
        cookie_received_ = now;
        have_cookie_ = true;
        // One reply per message we sent: a replayed reply must not refresh the cookie.
        sent_any_ = false;
    }
    c::wipe(cookie.data(), cookie.size());
    return ok;
}

bool CookieJar::has_fresh_cookie(Instant now) const {
    return have_cookie_ && now - cookie_received_ < cookie_refresh_time;
}

}  // namespace quillmere_net::wg

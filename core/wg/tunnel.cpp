/*
 * Runs one peer's handshakes and transport traffic as a state machine driven by three entry
 * points: encapsulate for outgoing packets, decapsulate for datagrams and update_timers for the
 * passing of time. A call yields at most one result, so leftover work waits in queued_,
 * held_packet_ or want_handshake_ until flush or update_timers picks it up. Sessions move through
 * three slots: a response to our initiation fills current_, while an initiation from the peer
 * fills next_, which is promoted by the first transport message that opens with it. The instants
 * in timers_ tie the paths together, since sending and receiving record them and update_timers
 * decides from them.
 */
#include "core/wg/tunnel.h"

#include <array>
#include <cstring>

#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::wg {

namespace c = qm::crypto;

namespace {

Result to_network(std::span<std::uint8_t> out, std::size_t size) {
    return {Action::to_network, Error::none, out.first(size)};
}

// The IP packet inside padded plaintext: its own length field tells where padding starts.
std::optional<std::pair<Action, std::size_t>> ip_packet_in(std::span<const std::uint8_t> p) {
    if (p.empty()) return std::nullopt;
    const unsigned version = p[0] >> 4;
    if (version == 4 && p.size() >= 20) {
        // The IPv4 length field counts its header, while the IPv6 one leaves out the fixed 40
        // bytes. An IPv4 total of 45 inside 48 bytes of plaintext yields the first 45; a total
        // beyond the plaintext is refused.
        const std::size_t total = std::size_t(p[2]) << 8 | p[3];
        if (total >= 20 && total <= p.size()) return std::pair{Action::to_tunnel_ipv4, total};
    } else if (version == 6 && p.size() >= 40) {
        const std::size_t total = 40 + (std::size_t(p[4]) << 8 | p[5]);
        if (total <= p.size()) return std::pair{Action::to_tunnel_ipv6, total};
    }
    return std::nullopt;
}

Duration random_jitter() {
    std::uint8_t r[2];
    c::random_bytes(r);
    // The modulus is 334, so the result runs from 0 to 333 ms: bytes 0x03 0xE8 make 1000, which
    // gives 332.
    const unsigned v = (unsigned(r[0]) << 8 | r[1]) % (rekey_timeout_jitter_max.count() + 1);
    return std::chrono::milliseconds(v);
}

}  // namespace

const char* error_text(Error e) {
    switch (e) {
        case Error::none: return "no error";
        case Error::buffer_too_small: return "output buffer too small";
        case Error::invalid_message: return "not a valid message";
        case Error::invalid_mac: return "mac1 does not match";
        case Error::under_load: return "under load and the sender is unknown";
        case Error::handshake_failed: return "handshake message did not verify";
        case Error::old_timestamp: return "initiation is not newer than the last one";
        case Error::flood: return "initiations come too fast";
        case Error::wrong_index: return "no session with that index";
        case Error::replayed: return "counter already seen or out of range";
        case Error::decrypt_failed: return "transport message did not verify";
        case Error::invalid_packet: return "decrypted data is not an IP packet";
        case Error::no_session: return "no session";
        case Error::connection_expired: return "connection expired";
    }
    // The switch has no default, so compilers can warn when a new Error lacks a text; this line
    // serves values outside the enumeration.
    return "unknown error";
}

AnonymousInitiation read_initiation_anonymous(const StaticIdentity& self, CookieChecker& cookies,
                                              std::span<const std::uint8_t> datagram,
                                              std::span<const std::uint8_t> source, Instant now,
                                              std::span<std::uint8_t> reply, bool cookie_first) {
    using S = AnonymousInitiation::Status;
    AnonymousInitiation r;
    if (classify(datagram) != MessageType::initiation) return r;
    if (!check_mac1(self.mac1_key, datagram)) {
        r.status = S::bad_mac1;
        return r;
    }
    // note_handshake stands left of the || so that it runs even when cookie_first already decides
    // the outcome.
    if (cookies.note_handshake(datagram, now) || cookie_first) {
        if (source.empty()) {
            r.status = S::under_load;
            return r;
        }
        if (!cookies.check_mac2(datagram, source, now)) {
            if (cookies.make_reply(self, datagram, source, now, reply)) {
                r.status = S::cookie_reply;
                r.reply_size = cookie_reply_size;
            } else {
                r.status = S::under_load;
            }
            return r;
        }
    }
    // Set before the static key is read, so a caller can tell an invalid result that cost a
    // Diffie-Hellman from one rejected by type alone. A failed read leaves status at invalid.
    r.opened = true;
    if (auto key = read_initiator_static(self, datagram)) {
        r.status = S::ok;
        r.initiator = *key;
    }
    return r;
}

// The index is cut to 24 bits because next_local_index shifts it left by 8 within 32 bits.
// max_queued is raised to at least 1, which queue() depends on.
Tunnel::Tunnel(TunnelConfig config)
    : self_(StaticIdentity::from_private(config.private_key)),
      peer_(PeerKeys::from_public(config.peer_public)),
      index_(config.index & 0xFFFFFF),
      persistent_keepalive_(config.persistent_keepalive),
      cookies_(config.cookies ? std::move(config.cookies) : std::make_shared<CookieChecker>()),
      wall_at_created_(config.wall_at_created),
      created_(config.created),
      max_queued_(config.max_queued == 0 ? 1 : config.max_queued),
      opened_ahead_(config.opened_ahead),
      keys_changed_(config.keys_changed) {
    // The product of the two static keys is the same for every handshake with this peer, so it is
    // computed once here and passed to both initiation paths.
    if (auto ss = c::x25519(self_.private_key.bytes(), peer_.public_key)) {
        static_static_.bytes() = *ss;
        c::wipe(ss->data(), ss->size());
    }
    if (config.preshared) preshared_.bytes() = *config.preshared;
    // config came by value, so this clears the constructor's own copy of the keys; the caller's
    // copy is the caller's to wipe.
    c::wipe(config.private_key.data(), config.private_key.size());
    if (config.preshared) c::wipe(config.preshared->data(), config.preshared->size());
}

// Retiring live sessions here still counts up the keys_changed counter, so that counter must
// outlive the tunnel.
Tunnel::~Tunnel() { wipe_all(); }

std::uint32_t Tunnel::next_local_index() {
    // The low byte numbers the session within the tunnel. It is drawn at random among the values
    // no live session or handshake of this tunnel holds: a counter would be guessable, and after
    // wrapping it could hand a pending session the number of the current one.
    std::array<bool, 256> taken{};
    for (const Session* s : {current_.get(), next_.get(), previous_.get()})
        if (s != nullptr) taken[s->local_index() & 0xFF] = true;
    if (initiator_) taken[initiator_->local_index() & 0xFF] = true;
    // At most four of the 256 values are taken (three sessions and one handshake), so the search
    // below ends; low wraps from 255 to 0.
    std::uint8_t low = 0;
    c::random_bytes(std::span(&low, 1));
    while (taken[low]) ++low;
    // With index_ 0x12 and low 0xAB the result is 0x12AB, and index_of gives back 0x12.
    return index_ << 8 | low;
}

Tai64n Tunnel::timestamp(Instant now) const {
    // Advancing by the steady clock keeps stamps from going backwards when the wall clock is set
    // back, which would make the peer refuse our initiations as old. Rounding makes steps of about
    // 16.8 ms, shorter than the 20 ms initiation_min_interval.
    return tai64n_from(wall_at_created_ +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(now - created_));
}

bool Tunnel::usable(const std::unique_ptr<Session>& s, Instant now) const {
    // The limit is exclusive: at exactly 180 s a session is unusable, matching the >= tests in
    // handle_transport and update_timers.
    return s && now - s->created() < reject_after_time;
}

// Only current_ ever sends. next_ must first be confirmed by the peer, and previous_ is kept just
// to open messages still on their way. The pointer is valid until that session is retired.
Session* Tunnel::sending_session(Instant now) {
    if (usable(current_, now) && current_->can_send()) return current_.get();
    return nullptr;
}

void Tunnel::open_later(std::span<const std::uint8_t> datagram, OpenAhead& ahead) {
    // This is called without classify having vetted the datagram, so the length is checked here
    // before the receiver index is read.
    if (datagram.size() < transport_overhead) return;
    if (Session* s = session_for_index(qm::bytes::le32(datagram.data() + transport_field::receiver)))
        s->open_later(datagram, ahead);
}

void Tunnel::receive_keys(ReceiveKeys& out) const {
    for (const auto* s : {current_.get(), next_.get(), previous_.get()})
        if (s != nullptr) out.emplace_back(s->local_index(), s->open_key());
}

Session* Tunnel::session_for_index(std::uint32_t local_index) {
    for (auto* s : {current_.get(), next_.get(), previous_.get()})
        if (s != nullptr && s->local_index() == local_index) return s;
    return nullptr;
}

void Tunnel::retire(std::unique_ptr<Session>& s) {
    if (!s) return;
    // The counts are folded into the totals before the session goes, so stats() never drops when
    // sessions are replaced. An empty slot returns earlier and leaves the keys_changed counter
    // alone.
    retired_tx_bytes_ += s->stats().tx_bytes;
    retired_rx_bytes_ += s->stats().rx_bytes;
    retired_tx_packets_ += s->stats().tx_packets;
    retired_rx_packets_ += s->stats().rx_packets;
    s.reset();
    keys_changed();
}

// last_timestamp_ is kept on purpose of replay protection: an initiation recorded before the wipe
// is still refused afterwards.
void Tunnel::wipe_all() {
    retire(current_);
    retire(previous_);
    retire(next_);
    initiator_.reset();
    queued_.clear();
    held_packet_.clear();
    has_held_packet_ = false;
    want_handshake_ = false;
    timers_.handshake_started.reset();
    timers_.initiation_sent.reset();
    timers_.session_derived.reset();
}

void Tunnel::queue(std::span<const std::uint8_t> packet) {
    // pop_front on an empty deque is undefined, so this relies on max_queued_ being at least 1.
    if (queued_.size() >= max_queued_) queued_.pop_front();
    queued_.emplace_back(packet.begin(), packet.end());
}

Result Tunnel::seal_with(Session& s, std::span<const std::uint8_t> packet,
                         std::span<std::uint8_t> out, Instant now, SealLater* later) {
    const std::size_t size = s.seal(packet, out, later);
    if (size == 0) return Result::fail(Error::buffer_too_small);
    timers_.last_sent = now;
    // An empty packet is a keepalive. It counts as sent but not as data, so it does not start the
    // wait for an answer in update_timers.
    if (!packet.empty()) timers_.last_data_sent = now;
    return to_network(out, size);
}

Result Tunnel::send_initiation(std::span<std::uint8_t> out, Instant now) {
    if (out.size() < initiation_size) return Result::fail(Error::buffer_too_small);
    // Built in a local so that a failure leaves the handshake in flight untouched. The old one
    // still holds its number while the new index is drawn, so the two differ and a late response
    // to the old initiation ends in wrong_index.
    InitiatorHandshake hs;
    if (!hs.create(self_, peer_.public_key, static_static_, next_local_index(), timestamp(now),
                   out))
        return Result::fail(Error::handshake_failed);
    // The MACs cover the finished message bytes, so they come after create.
    jar_.add_macs(peer_, out.first(initiation_size), now);
    initiator_ = std::move(hs);
    // Retries keep the first start time, so the 90 s limit covers the whole attempt;
    // initiation_sent moves with each one and paces the next retry.
    if (!timers_.handshake_started) timers_.handshake_started = now;
    timers_.initiation_sent = now;
    timers_.retry_jitter = random_jitter();
    timers_.last_sent = now;
    want_handshake_ = false;
    return to_network(out, initiation_size);
}

Result Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                           Instant now, SealLater* later) {
    if (Session* s = sending_session(now)) {
        if (out.size() < transport_size(packet.size())) return Result::fail(Error::buffer_too_small);
        // Only the side that initiated the session rekeys by age, which keeps both peers from
        // starting handshakes at the same moment. The message count limit applies to either side.
        // The packet still goes out on the old session, and update_timers sends the initiation.
        const bool old = s->initiator() && now - s->created() >= rekey_after_time;
        if ((s->send_counter() >= rekey_after_messages || old) && !initiator_)
            want_handshake_ = true;
        return seal_with(*s, packet, out, now, later);
    }
    // Queued before the initiation is tried, so the packet stays waiting even if that fails.
    queue(packet);
    if (initiator_) return Result::done();
    return send_initiation(out, now);
}

Result Tunnel::format_handshake_initiation(std::span<std::uint8_t> out, bool force, Instant now) {
    // A forced initiation replaces the one in flight but does not extend its 90 s limit, as
    // handshake_started stays set.
    if (initiator_ && !force) return Result::done();
    return send_initiation(out, now);
}

// An empty optional means the message may go on; otherwise the Result is the caller's final
// answer. mac1 comes first so that messages failing it never reach note_handshake.
std::optional<Result> Tunnel::screen_handshake(std::span<const std::uint8_t> source,
                                               std::span<const std::uint8_t> datagram,
                                               std::span<std::uint8_t> out, Instant now) {
    if (!check_mac1(self_.mac1_key, datagram)) return Result::fail(Error::invalid_mac);
    if (!cookies_->note_handshake(datagram, now)) return std::nullopt;
    if (source.empty()) return Result::fail(Error::under_load);
    if (cookies_->check_mac2(datagram, source, now)) return std::nullopt;
    if (!cookies_->make_reply(self_, datagram, source, now, out))
        return Result::fail(Error::buffer_too_small);
    return to_network(out, cookie_reply_size);
}

Result Tunnel::decapsulate(std::span<const std::uint8_t> source,
                           std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                           Instant now) {
    // An empty datagram is the caller's request for the next waiting packet.
    if (datagram.empty()) return flush(out, now);
    // The handlers read fields at fixed offsets without testing the size, so nothing may reach
    // them before classify.
    const auto type = classify(datagram);
    if (!type) return Result::fail(Error::invalid_message);
    switch (*type) {
        case MessageType::initiation: return handle_initiation(source, datagram, out, now);
        case MessageType::response: return handle_response(source, datagram, out, now);
        case MessageType::cookie_reply: return handle_cookie(datagram, out, now);
        case MessageType::transport: return handle_transport(datagram, out, now);
    }
    return Result::fail(Error::invalid_message);
}

Result Tunnel::handle_initiation(std::span<const std::uint8_t> source,
                                 std::span<const std::uint8_t> datagram,
                                 std::span<std::uint8_t> out, Instant now) {
    if (auto screened = screen_handshake(source, datagram, out, now)) return *screened;
    // Tested before the costly key work. The instant is recorded only for initiations that were
    // answered, so failed ones do not hold off the real peer.
    if (!elapsed(timers_.last_initiation_consumed, now, initiation_min_interval))
        return Result::fail(Error::flood);
    auto fields = consume_initiation(self_, peer_.public_key, static_static_, datagram);
    if (!fields) return Result::fail(Error::handshake_failed);
    // Equal stamps are refused too, which stops a captured initiation from being replayed.
    if (last_timestamp_ && !tai64n_after(fields->timestamp, *last_timestamp_))
        return Result::fail(Error::old_timestamp);
    if (out.size() < response_size) return Result::fail(Error::buffer_too_small);
    auto keys = create_response(*fields, preshared_, next_local_index(), out);
    if (!keys) return Result::fail(Error::handshake_failed);
    // State changes only from here on, once the response exists. Any earlier failure leaves the
    // stamp unrecorded, so the same initiation can be tried again.
    last_timestamp_ = fields->timestamp;
    timers_.last_initiation_consumed = now;
    jar_.add_macs(peer_, out.first(response_size), now);
    // The responder may not send with the new keys until the initiator has used them.
    retire(previous_);
    retire(next_);
    // current_ is left alone and keeps sending until a transport message on the new session
    // promotes it in handle_transport.
    next_ = std::make_unique<Session>(std::move(*keys), now);
    keys_changed();
    timers_.session_derived = now;
    timers_.last_received = now;
    timers_.last_sent = now;
    timers_.rekey_requested_on_receive = false;
    return to_network(out, response_size);
}

Result Tunnel::handle_response(std::span<const std::uint8_t> source,
                               std::span<const std::uint8_t> datagram,
                               std::span<std::uint8_t> out, Instant now) {
    if (auto screened = screen_handshake(source, datagram, out, now)) return *screened;
    const std::uint32_t receiver = qm::bytes::le32(datagram.data() + response_field::receiver);
    if (!initiator_ || initiator_->local_index() != receiver) return Result::fail(Error::wrong_index);
    // A response that does not verify leaves initiator_ in place, so a forged one cannot end the
    // handshake and the true response can still complete it.
    auto keys = initiator_->consume_response(self_, preshared_, datagram);
    if (!keys) return Result::fail(Error::handshake_failed);
    initiator_.reset();
    timers_.handshake_started.reset();
    timers_.initiation_sent.reset();
    timers_.session_derived = now;
    timers_.last_received = now;
    timers_.rekey_requested_on_receive = false;
    // With A current and B unconfirmed, a new session C leaves B as previous and retires A.
    // Without B, A becomes previous so that messages already sent under it still open.
    if (next_) {
        // A responder session that was never confirmed becomes the previous one.
        retire(previous_);
        previous_ = std::move(next_);
        retire(current_);
    } else {
        retire(previous_);
        previous_ = std::move(current_);
    }
    current_ = std::make_unique<Session>(std::move(*keys), now);
    keys_changed();
    // The responder learns the handshake finished only from our first transport message:
    // send a queued packet, or a keepalive when none waits.
    if (!queued_.empty()) return flush(out, now);
    if (out.size() < keepalive_size) return Result::fail(Error::buffer_too_small);
    return seal_with(*current_, {}, out, now);
}

Result Tunnel::handle_cookie(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                             Instant now) {
    const std::uint32_t receiver = qm::bytes::le32(datagram.data() + cookie_field::receiver);
    const bool our_initiation = initiator_ && initiator_->local_index() == receiver;
    // A cookie reply can answer our initiation or our response; the latter carried the index of
    // next_.
    const bool ours = our_initiation || (next_ && next_->local_index() == receiver);
    if (!ours) return Result::fail(Error::wrong_index);
    // Read before consume_reply, which may store a fresh cookie and so hide that the initiation
    // went without one.
    const bool had_cookie = jar_.has_fresh_cookie(now);
    if (!jar_.consume_reply(peer_, datagram, now)) return Result::fail(Error::decrypt_failed);
    // The peer is under load and wants our initiation again with its cookie: send it now rather
    // than after the retry time. Only for an initiation that went without a cookie, so replies
    // (forged ones included) buy one new initiation per cookie lifetime, not one each.
    if (our_initiation && !had_cookie) return send_initiation(out, now);
    return Result::done();
}

Result Tunnel::handle_transport(std::span<const std::uint8_t> datagram,
                                std::span<std::uint8_t> out, Instant now) {
    const std::uint32_t receiver = qm::bytes::le32(datagram.data() + transport_field::receiver);
    Session* s = session_for_index(receiver);
    if (s == nullptr) return Result::fail(Error::wrong_index);
    if (now - s->created() >= reject_after_time) return Result::fail(Error::connection_expired);
    const auto opened = s->open(datagram, out, opened_ahead_);
    if (opened.error) {
        switch (*opened.error) {
            case Session::OpenError::too_small: return Result::fail(Error::buffer_too_small);
            case Session::OpenError::replayed: return Result::fail(Error::replayed);
            case Session::OpenError::bad_tag: return Result::fail(Error::decrypt_failed);
        }
    }
    // Reached only after the message opened, so unverified datagrams cannot feed the timers.
    timers_.last_received = now;
    // The first message on next_ proves that the initiator holds the keys, so it may now send.
    // Moving a unique_ptr keeps the Session's address, so s stays valid below; it is retire() that
    // would end it.
    if (s == next_.get()) {
        retire(previous_);
        previous_ = std::move(current_);
        current_ = std::move(next_);
    }
    // The threshold is 180 - 10 - 5 = 165 s, leaving time for a new handshake before the session
    // expires. The flag makes this happen once per session, until a completed handshake clears it.
    if (s == current_.get() && s->initiator() && !timers_.rekey_requested_on_receive &&
        now - s->created() >= reject_after_time - keepalive_timeout - rekey_timeout) {
        timers_.rekey_requested_on_receive = true;
        if (!initiator_) want_handshake_ = true;
    }
    if (opened.size == 0) {
        // A keepalive; it may have just confirmed a session that queued packets waited for.
        return flush(out, now);
    }
    const auto packet = ip_packet_in(opened.plain);
    if (!packet) return Result::fail(Error::invalid_packet);
    timers_.last_data_received = now;
    if (!queued_.empty() && sending_session(now) != nullptr) {
        // The plaintext may lie in out, which flush is about to overwrite with a queued packet, so
        // it is copied first. There is one slot, so the caller drains with empty datagrams until
        // done before passing the next one.
        held_packet_.assign(opened.plain.begin(), opened.plain.begin() + packet->second);
        has_held_packet_ = true;
        return flush(out, now);
    }
    return {packet->first, Error::none, opened.plain.first(packet->second)};
}

Result Tunnel::flush(std::span<std::uint8_t> out, Instant now) {
    // Queued packets go before the held one, one per call, and need a session that can send; the
    // held packet needs none.
    if (Session* s = sending_session(now); s != nullptr && !queued_.empty()) {
        std::vector<std::uint8_t> packet = std::move(queued_.front());
        queued_.pop_front();
        if (out.size() < transport_size(packet.size())) return Result::fail(Error::buffer_too_small);
        return seal_with(*s, packet, out, now);
    }
    if (has_held_packet_) {
        has_held_packet_ = false;
        const auto packet = ip_packet_in(held_packet_);
        if (!packet || out.size() < held_packet_.size()) return Result::fail(Error::buffer_too_small);
        std::memcpy(out.data(), held_packet_.data(), held_packet_.size());
        const std::size_t size = held_packet_.size();
        // The plaintext has been copied to the caller, so the tunnel's own copy is cleared.
        c::wipe(held_packet_.data(), held_packet_.size());
        held_packet_.clear();
        return {packet->first, Error::none, out.first(size)};
    }
    return Result::done();
}

Result Tunnel::send_keepalive(std::span<std::uint8_t> out, Instant now) {
    Session* s = sending_session(now);
    if (s == nullptr) return Result::done();
    if (out.size() < keepalive_size) return Result::fail(Error::buffer_too_small);
    return seal_with(*s, {}, out, now);
}

Result Tunnel::update_timers(std::span<std::uint8_t> out, Instant now) {
    const bool any_session = current_ || previous_ || next_;
    if (any_session && timers_.session_derived && now - *timers_.session_derived >= zero_keys_after) {
        wipe_all();
        return Result::fail(Error::connection_expired);
    }
    // Goes over the slots themselves rather than the sessions, so that retire can empty them in
    // place.
    for (auto* s : {&current_, &previous_, &next_})
        if (*s && now - (*s)->created() >= reject_after_time) retire(*s);

    if (initiator_) {
        // Giving up drops the queued packets with the handshake, but live sessions stay. A later
        // encapsulate starts a new attempt with its own 90 s.
        if (timers_.handshake_started && now - *timers_.handshake_started >= rekey_attempt_time) {
            initiator_.reset();
            timers_.handshake_started.reset();
            timers_.initiation_sent.reset();
            queued_.clear();
            want_handshake_ = false;
            return Result::fail(Error::connection_expired);
        }
        // Retries come 5 to 5.333 s apart; the random part keeps two peers from repeatedly
        // initiating in step.
        if (elapsed(timers_.initiation_sent, now, rekey_timeout + timers_.retry_jitter))
            return send_initiation(out, now);
    } else {
        // send_initiation clears the flag only on success, so after a failure the next call tries
        // again.
        if (want_handshake_) return send_initiation(out, now);
        if (!queued_.empty() && sending_session(now) == nullptr) return send_initiation(out, now);
        // Data went out and nothing came back for a while: the peer may have lost our keys.
        const auto& sent = timers_.last_data_sent;
        // Data sent at 100 s with nothing received since leads to an initiation at 115 s.
        // unanswered_handled_ remembers that instant; otherwise the same silence would start
        // another handshake whenever an attempt ended.
        if (sent && (!timers_.last_received || *timers_.last_received < *sent) &&
            now - *sent >= keepalive_timeout + rekey_timeout && unanswered_handled_ != sent) {
            unanswered_handled_ = sent;
            return send_initiation(out, now);
        }
    }

    if (sending_session(now) != nullptr) {
        const auto& got = timers_.last_data_received;
        // Answers received data with a keepalive after 10 s in which we sent nothing. Keepalives
        // do not set last_data_received, so two idle peers do not keep answering each other.
        if (got && (!timers_.last_sent || *timers_.last_sent <= *got) &&
            now - *got >= keepalive_timeout)
            return send_keepalive(out, now);
        if (persistent_keepalive_ && elapsed(timers_.last_sent, now, *persistent_keepalive_))
            return send_keepalive(out, now);
    } else if (persistent_keepalive_ && !initiator_ &&
               elapsed(timers_.last_sent, now, *persistent_keepalive_)) {
        return send_initiation(out, now);
    }
    return Result::done();
}

TunnelStats Tunnel::stats(Instant now) const {
    TunnelStats st;
    st.tx_bytes = retired_tx_bytes_;
    st.rx_bytes = retired_rx_bytes_;
    st.tx_packets = retired_tx_packets_;
    st.rx_packets = retired_rx_packets_;
    // Live sessions are added to the retired totals. A session is counted once, since it sits in
    // one slot until retire folds it in.
    auto add = [&](const std::unique_ptr<Session>& s, std::optional<SessionStats>& slot) {
        if (!s) return;
        slot = s->stats();
        st.tx_bytes += s->stats().tx_bytes;
        st.rx_bytes += s->stats().rx_bytes;
        st.tx_packets += s->stats().tx_packets;
        st.rx_packets += s->stats().rx_packets;
    };
    add(current_, st.current);
    add(previous_, st.previous);
    add(next_, st.next);
    // previous_ does not count here: a tunnel left with only that session reports no handshake
    // age.
    if (timers_.session_derived && (usable(current_, now) || usable(next_, now)))
        st.since_handshake = now - *timers_.session_derived;
    st.queued = queued_.size();
    return st;
}

void Tunnel::set_send_counter_for_test(std::uint64_t value) {
    // Lets a test reach the 2^60 rekey limit without sending that many messages; without a current
    // session it does nothing.
    if (current_) current_->set_send_counter(value);
}

}  // namespace quillmere_net::wg

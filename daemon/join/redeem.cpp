/*
 * Turns an invite into the inviting computer's own mesh record. redeem makes an identity for this
 * one join and calls reach, which tries TCP to the invite's address and then the relay, running
 * the same handshake over whichever link opens. The Connection that comes back holds the link, the
 * frame reader and the session, and redeem needs all three to send its request and wait for the
 * answer. Errors travel as the string alternative of each result. Time limits work by aborting the
 * link, so code that sees a failure asks the deadline first whether it fired.
 */
#include "daemon/join/redeem.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>

#include "constants/relay_labels.h"
#include "core/offsite/room_name.h"
#include "daemon/join/names.h"

namespace quillmered::join {

namespace crypto = qm::crypto;

namespace {

// The direct limit covers connecting and the handshake together, while the relay way has one limit
// for each step. With both ways tried, reach gives up after about 4 + 12 + 10 = 26 seconds at the
// latest.
constexpr auto direct_limit = std::chrono::seconds(4);
constexpr auto relay_open_limit = std::chrono::seconds(12);
constexpr auto relay_handshake_limit = std::chrono::seconds(10);

// Index 0 of the result is the message and index 1 the error text. The frame is looked at only
// once the status has ruled out an error and the end of the stream.
std::variant<HandshakeMessage, std::string> message_of(const ReadOutcome& out) {
    if (out.status == ReadOutcome::Status::error) return out.error;
    if (out.status == ReadOutcome::Status::end) return std::string("the other computer closed the connection during the handshake");
    if (out.frame.type != handshake_frame) return std::string("the other computer answered out of turn");
    auto m = HandshakeMessage::read({reinterpret_cast<const char*>(out.frame.payload.data()), out.frame.payload.size()});
    if (!m) return error_text(HandshakeError::unexpected_message);
    return *m;
}

}  // namespace

// The label and the secret are hashed as one run of bytes with nothing between them. Both
// computers must build the same input, or they ask the relay for different rooms.
std::string relay_token(const Bytes& secret) {
    Bytes input(qm::constants::computer_invite_relay_label.begin(), qm::constants::computer_invite_relay_label.end());
    input.insert(input.end(), secret.begin(), secret.end());
    return crypto::base64url_encode(crypto::sha256(input));
}

// The order is fixed: send the commitment, read the hello, send the reveal it allows, read the
// finish. The first step that fails ends the coroutine with its text; aborting the link is left to
// the caller.
asio::awaitable<std::variant<Connection, std::string>> handshake(std::shared_ptr<Link> link,
                                                                 const ComputerInvite& invite,
                                                                 const Identity& identity) {
    ClientHandshake state(identity, invite.host);
    FrameReader reader(frame_limit);
    if (auto e = co_await link->send(state.commit_frame())) co_return *e;
    auto hello = message_of(co_await link->record(reader));
    if (hello.index() == 1) co_return std::get<1>(hello);
    auto reveal = state.on_hello(std::get<0>(hello));
    if (!reveal.ok()) co_return reveal.error();
    if (auto e = co_await link->send(std::move(reveal.value()))) co_return *e;
    auto finish = message_of(co_await link->record(reader));
    if (finish.index() == 1) co_return std::get<1>(finish);
    auto done = state.on_finish(std::get<0>(finish));
    if (done.index() == 1) co_return std::get<1>(done);
    // The reader moves along with the link because it may already hold bytes that arrived behind
    // the finish frame. A new reader would lose them and start in the middle of the stream.
    co_return Connection{std::move(link), std::move(reader), std::move(std::get<0>(done))};
}

asio::awaitable<std::variant<Connection, std::string>> reach(const ComputerInvite& invite, const Identity& identity) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> failures;
    // Text that isn't a dotted IPv4 address skips the direct way without adding a failure.
    if (invite.address && dotted_ipv4(*invite.address)) {
        const std::string target = *invite.address + ":" + std::to_string(invite.port);
        auto link = tcp_link(ex);
        std::string failure;
        {
            // The callback holds its own shared pointer, so the link exists for as long as the
            // deadline may abort it.
            Deadline deadline(ex, direct_limit, [link] { link->abort(); });
            auto e = co_await connect_tcp(*link, *invite.address, invite.port);
            if (!e) {
                auto done = co_await handshake(link, invite, identity);
                if (done.index() == 0) co_return std::move(std::get<0>(done));
                failure = std::get<1>(done);
            } else {
                failure = *e;
            }
            // After an abort, the pending step reports whatever error the abort caused, so the
            // plain reason replaces it.
            if (deadline.fired()) failure = "no answer";
        }
        link->abort();
        failures.push_back(target + ": " + failure);
    }
    if (invite.at_relay()) {
        auto link = relay_link(ex);
        std::string failure;
        bool opened = false;
        {
            Deadline deadline(ex, relay_open_limit, [link] { link->abort(); });
            auto e = co_await open_relay(*link, quillmere_net::offsite::configured_endpoint(), relay_token(invite.secret));
            // The deadline is asked before the result: once it has fired the link is aborted, and
            // going on to the handshake would be useless even if no error came back.
            if (deadline.fired()) failure = "the other computer didn't answer";
            else if (e) failure = *e;
            else opened = true;
        }
        if (opened) {
            // A second deadline gives the handshake its full 10 seconds, however long the room
            // took to open.
            Deadline deadline(ex, relay_handshake_limit, [link] { link->abort(); });
            auto done = co_await handshake(link, invite, identity);
            if (done.index() == 0) co_return std::move(std::get<0>(done));
            failure = deadline.fired() ? "the other computer didn't finish the handshake" : std::get<1>(done);
        }
        link->abort();
        failures.push_back("relay: " + failure);
    }
    // The list is empty only when neither way was tried, since each attempt that fails adds one
    // entry.
    if (failures.empty()) co_return std::string("the invite has no local address and the other computer has Remote Access off");
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    co_return "couldn't reach the other computer (" + joined + "). Check it's on, its private network is on, and the invite is still open.";
}

// The invite and the progress stream are references used across suspensions, so the caller must
// keep both alive until the coroutine ends. The own record is a parameter by value and lives in
// the coroutine itself.
asio::awaitable<std::variant<MeshPeer, std::string>> redeem(const ComputerInvite& invite, MeshPeer own,
                                                            std::ostream& progress) {
    progress << "Connecting to the other computer\u2026\n" << std::flush;
    const auto identity = Identity::generate(own.name);
    auto reached = co_await reach(invite, identity);
    if (reached.index() == 1) co_return std::get<1>(reached);
    auto& c = std::get<0>(reached);
    auto& session = c.established.session;

    // Sealing takes the next record number, so the two records must go out in the order they are
    // sealed: the invite's secret first, then this computer's record. They are joined into one
    // send.
    auto first = session.seal_message(redeem_invite("computer", invite.secret));
    if (!first.ok()) co_return first.error();
    auto second = session.seal_message(mesh_join(own));
    if (!second.ok()) co_return second.error();
    Bytes both = std::move(first.value());
    both.insert(both.end(), second.value().begin(), second.value().end());
    if (auto e = co_await c.link->send(std::move(both))) co_return *e;
    progress << "Waiting for approval: on \u201c" << printable(c.established.mac_name)
             << "\u201d, choose Allow Computer.\n"
             << std::flush;

    const double now = std::max(0.0, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    // The invite counts its expiry in seconds from invite_epoch, so adding that constant puts it
    // on the same scale as the system clock.
    double left = invite.expires + invite_epoch - now;
    // Written as a negated comparison so that a NaN becomes 0 too, as does an expiry already past.
    if (!(left > 0)) left = 0;
    // The cap also keeps the conversion below in range: 1e9 seconds are 1e18 nanoseconds, which
    // still fits a signed 64-bit count.
    left = std::min(left, 1e9);  // beyond any invite the command takes
    auto ex = co_await asio::this_coro::executor;
    auto link = c.link;
    Deadline deadline(ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left)),
                      [link] { link->abort(); });
    const auto expired = std::string("the invite expired before the other computer's owner allowed it");
    for (;;) {
        auto out = co_await c.link->record(c.reader);
        if (out.status != ReadOutcome::Status::frame) {
            c.link->abort();
            // An abort by the deadline also shows up here as an end or an error, so expiry is
            // ruled out before the other side is said to have declined.
            if (deadline.fired()) co_return expired;
            if (out.status == ReadOutcome::Status::end) co_return std::string("the other computer declined, or its owner cancelled the invite");
            co_return out.error;
        }
        if (out.frame.type != record_frame) co_return std::string("the other computer sent a malformed record");
        auto opened = session.open_message(out.frame.payload);
        if (!opened.ok()) co_return opened.error();
        // Kind 0 is what seal_message gives control messages. Other kinds are skipped only after
        // opening, because each opened record moves the receive counter that the next one depends
        // on.
        if (opened.value().kind != 0) continue;
        auto m = read_message({reinterpret_cast<const char*>(opened.value().body.data()), opened.value().body.size()});
        // A message that doesn't read or has another name doesn't end the wait; only the deadline,
        // a failure or the identity does.
        if (!m.ok() || !m.value().is("meshIdentity")) continue;
        c.link->abort();
        co_return mesh_peer_of(m.value());
    }
}

}  // namespace quillmered::join

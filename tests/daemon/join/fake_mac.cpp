/*
 * Answers one invite redemption as a fixed script: commit in, hello out, reveal in, finish out,
 * two records in, then an acceptance and a mesh identity out. serve() runs it over whatever Wire
 * it is handed, and listen() supplies one from a loopback socket on a worker thread. The chosen
 * answer cuts the script short at set points. invite() writes the port that listen() obtained, so
 * listen() comes first when the joiner should reach this listener. The result fields are filled
 * while serve() runs and are settled once it has returned.
 */
#include "tests/daemon/join/fake_mac.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "kit/channel/channel_frame.h"
#include "kit/channel/handshake_message.h"
#include "kit/channel/server_handshake.h"
#include "platform/crypto/crypto.h"

namespace quillmered::test {

namespace crypto = qm::crypto;

FakeMac::FakeMac(Answer a) : answer(a) {
    secret.resize(32);
    crypto::random_bytes(secret);
    // The private half is dropped at once: the joiner is only told this public key, and nothing
    // here opens a tunnel with it.
    network_key = crypto::x25519_public(crypto::x25519_generate());
}

// The order matters. Shutting the listener down wakes a thread still waiting in accept(), the join
// then waits for it, and the descriptor is closed last so its number can't be reused while the
// thread still holds it.
FakeMac::~FakeMac() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string FakeMac::invite(double seconds_left, bool relay, std::optional<std::string> address,
                            std::optional<std::vector<std::uint8_t>> host) const {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto key = host ? *host : std::vector<std::uint8_t>(identity.publicKey().begin(), identity.publicKey().end());
    // Expiry counts from an epoch 978307200 seconds after the Unix one. With the clock at
    // 978307300 and 300 seconds left, it is written as 400.000000; a negative seconds_left makes
    // an expired invite. Before listen() the port is 0, and 9 is written in its place.
    std::string json = "{\"host\":\"" + crypto::base64_encode(key) + "\",\"secret\":\"" + crypto::base64_encode(secret) +
                       "\",\"expires\":" + std::to_string(now - 978307200.0 + seconds_left) +
                       (address ? ",\"address\":\"" + *address + "\"" : "") + ",\"port\":" + std::to_string(port_ ? port_ : 9) +
                       ",\"away\":false" + (relay ? ",\"relay\":true" : "") + "}";
    return "quillmere-computer:1:" + crypto::base64_encode(std::vector<std::uint8_t>(json.begin(), json.end()));
}

void FakeMac::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port stays 0 and the system picks a free one, which getsockname() reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        ++accepted;
        Wire wire;
        // A partly sent buffer counts as failure. MSG_NOSIGNAL turns a closed peer into an error
        // instead of a signal that would end the test process.
        wire.send = [fd](const std::vector<std::uint8_t>& b) {
            return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
        };
        wire.receive = [fd]() -> std::optional<std::vector<std::uint8_t>> {
            pollfd p{fd, POLLIN, 0};
            // A timeout, an error and a closed connection look alike to serve(): there is nothing
            // more to read.
            if (::poll(&p, 1, 15000) <= 0) return std::nullopt;
            std::vector<std::uint8_t> buf(65536);
            auto n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return std::nullopt;
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        };
        serve(wire);
        ::close(fd);
    });
}

void FakeMac::serve(const Wire& wire) {
    qm::channel::FrameBuffer buffer;
    std::vector<std::uint8_t> raw;
    // Buffered frames are used up before the wire is read again, so several frames arriving in one
    // read are not lost.
    auto next = [&]() -> std::optional<qm::channel::Frame> {
        for (;;) {
            auto r = buffer.next(0x800000);
            if (r.status == qm::channel::FrameBuffer::Status::frame) return r.frame;
            if (r.status == qm::channel::FrameBuffer::Status::malformed) return std::nullopt;
            auto more = wire.receive();
            if (!more) return std::nullopt;
            if (raw.size() < 4096) raw.insert(raw.end(), more->begin(), more->end());
            buffer.append(*more);
        }
    };
    auto fail = [&](std::string what) {
        if (error.empty()) error = std::move(what);
    };
    auto commit = next();
    if (!commit) return fail("no commit");
    // A frame is four length bytes, a type byte and the payload, hence the 5: a 300-byte payload
    // gives 305 bytes. Anything that arrived behind the commit is cut off.
    first_frame.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(raw.size(), commit->payload.size() + 5)));
    if (answer == Answer::silent) {
        wire.receive();  // until the other side gives up
        return;
    }
    auto decoded = qm::channel::HandshakeMessage::decode(commit->payload);
    if (!decoded) return fail("commit unreadable");
    if (answer == Answer::reject) {
        wire.send(qm::channel::writeFrame(0, qm::channel::HandshakeMessage(qm::channel::Rejected{"not now"}).encode()));
        return;
    }
    qm::channel::ServerHandshake hs(identity);
    auto hello = hs.receive(*decoded);
    if (!hello) return fail("commit refused");
    wire.send(qm::channel::writeFrame(0, hello->encode()));
    auto reveal = next();
    if (!reveal) return fail("no reveal");
    auto done = hs.complete(*qm::channel::HandshakeMessage::decode(reveal->payload));
    if (!done) return fail("reveal refused");
    code = done->second.comparisonCode.digits();
    wire.send(qm::channel::writeFrame(0, done->first.encode()));
    auto& session = done->second.session;
    // The joiner has to send both records before it hears that the invite was accepted. The
    // leading kind byte must be 0 and is removed before storing.
    for (int i = 0; i < 2; ++i) {
        auto f = next();
        if (!f || f->type != 1) return fail("no record");
        auto plain = session.open(f->payload);
        if (!plain || plain->empty() || (*plain)[0] != 0) return fail("record didn't open");
        records.emplace_back(plain->begin() + 1, plain->end());
    }
    if (answer == Answer::close_after_records) return;
    // Sealing advances the session's record number, so frames have to leave in the order they were
    // sealed.
    auto seal = [&](const std::string& body) {
        std::vector<std::uint8_t> plain{0};
        plain.insert(plain.end(), body.begin(), body.end());
        return qm::channel::writeFrame(1, *session.seal(plain));
    };
    // The kind byte here is 2 instead of 0. This record and an identity without a public key
    // travel in one write with the acceptance, so a joiner has to get past both to reach the
    // complete identity.
    std::vector<std::uint8_t> video{2, 1, 2, 3};
    auto out = seal("{\"inviteAccepted\":{\"id\":\"computer\"}}");
    auto junk = qm::channel::writeFrame(1, *session.seal(video));
    out.insert(out.end(), junk.begin(), junk.end());
    auto bad_identity = seal("{\"meshIdentity\":{\"_0\":{\"name\":\"Mac\"}}}");
    out.insert(out.end(), bad_identity.begin(), bad_identity.end());
    wire.send(out);
    wire.send(seal("{\"meshIdentity\":{\"_0\":{\"endpoint\":\"192.168.1.5:47201\",\"isLighthouse\":false,\"name\":\"Mac\","
                   "\"publicKey\":\"" +
                   crypto::base64_encode(network_key) + "\"}}}"));
    wire.receive();  // until the joiner closes
}

}  // namespace quillmered::test

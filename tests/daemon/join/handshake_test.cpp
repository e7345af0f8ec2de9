// The daemon's handshake messages, keys, frames and sealed records, and the client handshake
// against the host library's server handshake over loopback TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "daemon/join/client_handshake.h"
#include "daemon/join/handshake_message.h"
#include "daemon/join/session.h"
#include "kit/channel/channel_frame.h"
#include "kit/channel/handshake_crypto.h"
#include "kit/channel/handshake_message.h"
#include "constants/comparison_code.h"
#include "constants/handshake_labels.h"
#include "kit/channel/server_handshake.h"
#include "platform/crypto/crypto.h"
#include "tests/support/checkout_dirs.h"

namespace join = quillmered::join;
namespace crypto = qm::crypto;
using K = join::HandshakeMessage::Kind;

namespace {

// The view borrows the bytes of `b` and copies nothing. Given a temporary, it is valid until the
// end of the full expression, so its result must not be kept in a variable.
std::string_view text_of(const join::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Copies by the view's length, not up to a NUL, so a leading zero kind byte survives.
join::Bytes bytes_of(std::string_view s) { return join::Bytes(s.begin(), s.end()); }

// Compares the exact text, so field order and spacing are pinned along with the values.
TEST(HandshakeMessage, WritesFieldsInDeclarationOrderWithoutBlanks) {
    join::HandshakeMessage m;
    m.kind = K::client_commit;
    m.version = 1;
    // Covers the escaping rules in one name: the quotes and the line break must be escaped, while
    // the slash and the accented letter stay as they are.
    m.name = "Box \"1\"\n/é";
    m.signing_key = join::Bytes(32, 0xAB);
    m.commitment = join::Bytes(32, 0x01);
    const auto b64a = crypto::base64_encode(m.signing_key), b64c = crypto::base64_encode(m.commitment);
    EXPECT_EQ(m.to_json(), "{\"clientCommit\":{\"version\":1,\"name\":\"Box \\\"1\\\"\\n/é\",\"signingKey\":\"" + b64a +
                               "\",\"commitment\":\"" + b64c + "\"}}");
    // The host library reads what the daemon writes as the same message, and the reverse.
    auto kit = qm::channel::HandshakeMessage::decode(bytes_of(m.to_json()));
    ASSERT_TRUE(kit.has_value());
    EXPECT_EQ(kit->get<qm::channel::ClientCommit>()->name, m.name);
    // The host library's own text may differ in bytes, so this direction compares the parsed
    // messages field by field through ==.
    auto back = join::HandshakeMessage::read(text_of(kit->encode()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

// Shows how strict the reader is. An unknown key is skipped, blanks around the object are
// accepted, and fields may come as an array in declaration order. A surplus array element, a
// second case, a wrong letter case in the tag, a missing field or trailing text is refused. So is
// a repeated field, unlike in the message catalogue, where the last one wins.
TEST(HandshakeMessage, ReadsTheObjectAndArrayFormsAndRefusesTheRest) {
    const std::string sig = crypto::base64_encode(join::Bytes(64, 7));
    // 32 bytes encode to 44 characters, the last being one padding sign. The row that takes the
    // first 43 therefore checks that unpadded text is refused.
    const std::string key = crypto::base64_encode(join::Bytes(32, 9));
    // `read` says just whether the text must be accepted. The version rows use 70000, above the
    // 16-bit maximum of 65535, and -1, below zero.
    struct Case {
        std::string text;
        bool read;
    } cases[] = {
        {"{\"serverFinish\":{\"signature\":\"" + sig + "\",\"extra\":[1,{\"a\":2}]}}", true},
        {" {\"serverFinish\":[\"" + sig + "\"]}\r\n", true},
        {"{\"serverFinish\":[\"" + sig + "\",\"" + sig + "\"]}", false},
        {"{\"serverFinish\":{\"signature\":\"" + sig + "\"},\"rejected\":{\"reason\":\"x\"}}", false},
        {"\"serverFinish\"", false},
        {"{\"serverfinish\":{\"signature\":\"" + sig + "\"}}", false},
        {"{\"clientCommit\":{\"version\":70000,\"name\":\"a\",\"signingKey\":\"" + key + "\",\"commitment\":\"" + key +
             "\"}}",
         false},
        {"{\"clientCommit\":{\"version\":-1,\"name\":\"a\",\"signingKey\":\"" + key + "\",\"commitment\":\"" + key +
             "\"}}",
         false},
        {"{\"clientCommit\":{\"version\":1,\"name\":\"a\",\"signingKey\":\"" + key + "\"}}", false},
        {"{\"clientCommit\":{\"version\":1,\"name\":\"a\",\"name\":\"b\",\"signingKey\":\"" + key +
             "\",\"commitment\":\"" + key + "\"}}",
         false},
        {"{\"clientCommit\":{\"version\":1,\"name\":\"a\",\"signingKey\":\"" + key.substr(0, 43) +
             "\",\"commitment\":\"" + key + "\"}}",
         false},
        {"{\"clientCommit\":[1,\"a\",\"" + key + "\",\"" + key + "\"]}", true},
        {"{\"rejected\":{\"reason\":\"busy\"}} x", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(join::HandshakeMessage::read(c.text).has_value(), c.read) << c.text;
}

// Feeds the same inputs to the daemon and the host library and compares what they derive:
// transcript, code, both record keys and the commitment.
TEST(HandshakeKeys, TranscriptKeysAndCodeMatchTheHostLibrary) {
    // Odd lengths on purpose: a 16-byte nonce and an empty name enter with their own lengths.
    const join::Bytes client_key(32, 1), commit(32, 2), server_key(32, 4), eph(32, 5), nonce16(16, 6), ceph(32, 7),
        cnonce(32, 8);
    const std::string cname = "Box", sname;
    // The view points into the string, so the named strings have to outlive `parts`; passing a
    // temporary would leave it dangling.
    auto v = [](const std::string& s) { return join::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    // Position gives a part its meaning. First the client's signing key, commitment and name, then
    // the server's signing key, ephemeral key, nonce and name, and last the client's revealed
    // ephemeral key and nonce. Swapping two of them changes the hash.
    const join::ByteView parts[9] = {client_key, commit, v(cname), server_key, eph, nonce16, v(sname), ceph, cnonce};
    const auto ours = join::transcript_hash(parts);
    EXPECT_EQ(ours, qm::channel::Handshake::transcriptHash(parts));
    const crypto::Key32 shared{0x42};
    auto kit = qm::channel::Handshake::deriveKeys(shared, ours);
    ASSERT_TRUE(kit);
    auto keys = join::derive(shared, ours);
    EXPECT_EQ(keys.code, kit->code.digits());
    EXPECT_EQ(keys.client_to_server.bytes(), kit->c2s.bytes());
    EXPECT_EQ(keys.server_to_client.bytes(), kit->s2c.bytes());
    EXPECT_EQ(join::commitment(ceph, cnonce), qm::channel::Handshake::commitment(ceph, cnonce, {}));
    // The code always has the code length's digits, leading zeros kept: search a transcript giving a small one.
    bool small = false;
    // About one code in ten starts with 0, so 255 different transcripts make a miss very unlikely,
    // and the fixed inputs give the same outcome on each run. The loop stops at the first hit,
    // having checked length and digits of the codes before it too.
    for (std::uint8_t i = 0; i < 255 && !small; ++i) {
        crypto::Digest32 t{i};
        auto k = join::derive(shared, t);
        ASSERT_EQ(k.code.size(), std::size_t(qm::constants::comparison_code_length));
        ASSERT_EQ(k.code.find_first_not_of("0123456789"), std::string::npos);
        small = k.code[0] == '0';
    }
    EXPECT_TRUE(small);
}

// Checks the cutter on two frames in a row, then on heads that sit right at the edges of the
// allowed length.
TEST(Frames, CutFromAnySplitAndRefuseBadLengths) {
    join::FrameReader reader;
    join::Frame f;
    auto one = join::frame(0, bytes_of("{}"));
    auto empty = join::frame(1, {});
    // The length is four bytes, big-endian, and counts the type byte as well as the payload: one
    // type byte plus the two bytes of {} makes 3.
    EXPECT_EQ(one, (join::Bytes{0, 0, 0, 3, 0, '{', '}'}));
    join::Bytes both = one;
    both.insert(both.end(), empty.begin(), empty.end());
    // Feeding single bytes puts a split at every possible place, including inside the length and
    // between the two frames.
    for (auto b : both) reader.append(std::span(&b, 1));
    ASSERT_EQ(reader.next(f), join::FrameReader::Status::frame);
    EXPECT_EQ(text_of(f.payload), "{}");
    ASSERT_EQ(reader.next(f), join::FrameReader::Status::frame);
    EXPECT_EQ(f.type, 1);
    EXPECT_TRUE(f.payload.empty());
    // Both frames are used up, so an empty buffer must ask for more and not report an error.
    EXPECT_EQ(reader.next(f), join::FrameReader::Status::need_more);

    // A length of 0 is malformed because it leaves no room for the type byte. 0x800000 is the
    // largest length accepted and merely waits for its payload, while 0x800001 is refused from the
    // head alone. Three bytes don't complete the length, so no verdict is possible yet.
    struct Case {
        join::Bytes head;
        join::FrameReader::Status status;
    } cases[] = {
        {{0, 0, 0, 0, 0}, join::FrameReader::Status::malformed},
        {{0, 0x80, 0, 1, 1}, join::FrameReader::Status::malformed},
        {{0, 0x80, 0, 0, 1}, join::FrameReader::Status::need_more},
        {{0, 0x80, 0}, join::FrameReader::Status::need_more},
    };
    for (const auto& c : cases) {
        // A new reader per row keeps the bytes of one head from running into the next.
        join::FrameReader r;
        r.append(c.head);
        EXPECT_EQ(r.next(f), c.status);
    }
}

TEST(Records, SealAndOpenWithTheHostLibrarysSession) {
    // The first key given to a session seals and the second opens, so the two ends take the same
    // pair in opposite order.
    crypto::SecretKey32 a(crypto::Key32{1}), b(crypto::Key32{2});
    join::Session ours(a, b);
    qm::channel::SecureSession theirs(b, a);
    // The first two records of a direction use the nonces 0 and 1.
    EXPECT_EQ(join::Session::nonce(1), qm::channel::SecureSession::nonce(1));
    auto invite = join::redeem_invite("computer", join::Bytes{0xFF});
    auto sealed = ours.seal_message(invite);
    ASSERT_TRUE(sealed.ok());
    join::FrameReader reader;
    reader.append(sealed.value());
    join::Frame f;
    ASSERT_EQ(reader.next(f), join::FrameReader::Status::frame);
    EXPECT_EQ(f.type, 1);
    auto plain = theirs.open(f.payload);
    ASSERT_TRUE(plain.has_value());
    // The plaintext starts with a zero kind byte, so the length 51 is given by hand: one byte plus
    // 50 of JSON. Without it the literal would end at the NUL. The single byte 0xFF becomes /w==,
    // and its slash is not escaped.
    EXPECT_EQ(text_of(*plain), std::string_view("\0{\"redeemInvite\":{\"id\":\"computer\",\"secret\":\"/w==\"}}", 51));

    auto back = theirs.seal(bytes_of(std::string_view("\0{\"ping\":{\"_0\":3}}", 18)));
    ASSERT_TRUE(back.has_value());
    // The wrong key, or a record cut short, does not open, and the counter stays.
    join::Session wrong(b, a);  // its receive key is the send key
    EXPECT_EQ(wrong.open_message(*back).error(), join::record_unauthenticated);
    // 15 bytes can't even hold the 16-byte tag.
    EXPECT_EQ(ours.open_message(join::Bytes(15, 0)).error(), join::record_unauthenticated);
    // This opens only because the failed attempt before it left the receive counter at 0. Had it
    // moved, the nonce would no longer match the one used for sealing.
    auto opened = ours.open_message(*back);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().kind, 0);
    EXPECT_EQ(text_of(opened.value().body), "{\"ping\":{\"_0\":3}}");
    EXPECT_EQ(ours.receive_counter(), 1u);
    // A tag alone authenticates but holds no kind byte.
    auto tag_only = theirs.seal({});
    ASSERT_TRUE(tag_only.has_value());
    EXPECT_EQ(tag_only->size(), 16u);
    // The error is the same as for a forged record, but the counter still moves from 1 to 2: the
    // tag did check out, so the sender's number is used up and both sides stay in step.
    EXPECT_EQ(ours.open_message(*tag_only).error(), join::record_unauthenticated);
    EXPECT_EQ(ours.receive_counter(), 2u);

    // Starts with the send counter at its maximum. Sealing has to fail and leave the counter
    // alone, since wrapping to 0 would use a nonce again under the same key.
    join::Session spent(a, b, std::numeric_limits<std::uint64_t>::max(), 0);
    EXPECT_EQ(spent.seal_message(invite).error(), join::out_of_record_numbers);
    EXPECT_EQ(spent.send_counter(), std::numeric_limits<std::uint64_t>::max());
}

// Blocking frame I/O over a socket, for the two sides of the loopback test.
void write_all(int fd, const join::Bytes& bytes) {
    // send() may take just part of the buffer, so the loop goes on from what was accepted. The
    // function returns void because the fatal assertion inside it needs that.
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// The reader belongs to the caller and keeps bytes beyond the current frame. One connection must
// therefore use the same reader throughout, or frames that arrived together would be lost. Nothing
// is returned when the peer closes or the read fails.
std::optional<join::Frame> read_frame(int fd, join::FrameReader& reader) {
    join::Frame f;
    while (reader.next(f) == join::FrameReader::Status::need_more) {
        std::uint8_t buf[4096];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        reader.append(std::span(buf, static_cast<std::size_t>(n)));
    }
    return f;
}

// A connected pair of TCP sockets made on one thread. It closes both ends when it goes out of
// scope, so a thread using either end has to be joined before that.
struct Loopback {
    int client = -1, server = -1;
    Loopback() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // Connecting before accepting doesn't block: the system completes the connection into the
        // listener's backlog, and accept() then picks it up.
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~Loopback() {
        ::close(client);
        ::close(server);
    }
};

// The host library's accepting side, one handshake and then `records` sealed bodies out.
struct KitServer {
    qm::channel::DeviceIdentity identity = qm::channel::DeviceIdentity::generate("Mac");
    std::string code;
    std::vector<std::string> received;

    // Runs on the server thread. Assertions end it early on failure, and `code` and `received` may
    // be read after that thread is joined.
    void serve(int fd, const std::vector<std::string>& to_send, std::size_t to_receive) {
        qm::channel::FrameBuffer buffer;
        auto next = [&]() -> std::optional<qm::channel::Frame> {
            for (;;) {
                auto r = buffer.next(join::frame_limit);
                if (r.status == qm::channel::FrameBuffer::Status::frame) return r.frame;
                if (r.status == qm::channel::FrameBuffer::Status::malformed) return std::nullopt;
                std::uint8_t buf[4096];
                auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return std::nullopt;
                buffer.append(std::span(buf, static_cast<std::size_t>(n)));
            }
        };
        // The handshake object carries state from receive() to complete(), so the same one must
        // see the commit first and the reveal second.
        qm::channel::ServerHandshake hs(identity);
        auto commit = next();
        ASSERT_TRUE(commit);
        auto hello = hs.receive(*qm::channel::HandshakeMessage::decode(commit->payload));
        ASSERT_TRUE(hello.has_value());
        write_all(fd, qm::channel::writeFrame(0, hello->encode()));
        auto reveal = next();
        ASSERT_TRUE(reveal);
        auto done = hs.complete(*qm::channel::HandshakeMessage::decode(reveal->payload));
        ASSERT_TRUE(done.has_value());
        code = done->second.comparisonCode.digits();
        // The finish and the first records leave in one write.
        auto out = qm::channel::writeFrame(0, done->first.encode());
        for (const auto& body : to_send) {
            // Built by count because a "\0" literal would be taken as an empty string. This is the
            // kind byte of a control record.
            std::string plain(1, '\0');
            plain += body;
            auto sealed = done->second.session.seal(bytes_of(plain));
            ASSERT_TRUE(sealed.has_value());
            auto f = qm::channel::writeFrame(1, *sealed);
            out.insert(out.end(), f.begin(), f.end());
        }
        // Sending everything at once makes the client's reader face sealed records right behind
        // the finish, perhaps in the same read.
        write_all(fd, out);
        for (std::size_t i = 0; i < to_receive; ++i) {
            auto f = next();
            ASSERT_TRUE(f);
            auto plain = done->second.session.open(f->payload);
            ASSERT_TRUE(plain.has_value());
            // The kind byte is kept here, so the expected texts in the test start with a NUL.
            received.emplace_back(text_of(*plain));
        }
    }
};

// Runs the daemon's client against the host library over a real socket, then passes records both
// ways to show that the derived keys match in each direction.
TEST(ClientHandshake, CompletesAgainstTheHostLibrarysServerOverLoopback) {
    Loopback link;
    KitServer mac;
    const std::string identity = "{\"meshIdentity\":{\"_0\":{\"isLighthouse\":false,\"name\":\"Mac\",\"publicKey\":\"" +
                                 crypto::base64_encode(join::Bytes(32, 3)) + "\"}}}";
    // The lambda borrows the link, the server and the text, which is fine because they are
    // declared earlier and the thread is joined before the test reads its results.
    std::thread server([&] { mac.serve(link.server, {"{\"inviteAccepted\":{\"id\":\"computer\"}}", identity}, 2); });

    const auto me = join::Identity::generate("Box");
    // The client is told beforehand which signing key to expect, as an invite would tell it.
    join::ClientHandshake hs(me, join::Bytes(mac.identity.publicKey().begin(), mac.identity.publicKey().end()));
    // Shared by the handshake and the records, since bytes read along with the finish already
    // belong to the first record.
    join::FrameReader reader;
    write_all(link.client, hs.commit_frame());
    auto hello = read_frame(link.client, reader);
    ASSERT_TRUE(hello);
    auto reveal = hs.on_hello(*join::HandshakeMessage::read(text_of(hello->payload)));
    ASSERT_TRUE(reveal.ok()) << reveal.error();
    write_all(link.client, reveal.value());
    auto finish = read_frame(link.client, reader);
    ASSERT_TRUE(finish);
    auto done = hs.on_finish(*join::HandshakeMessage::read(text_of(finish->payload)));
    // Index 0 holds the established session and index 1 an error text. The check must be fatal, as
    // the next line takes the first alternative.
    ASSERT_EQ(done.index(), 0u) << std::get<1>(done);
    // A reference, so that opening and sealing advance the counters of this one session and not of
    // a copy.
    auto& established = std::get<0>(done);
    EXPECT_EQ(established.mac_name, "Mac");

    // Both records that came with the finish are read in order.
    for (const char* expected : {"inviteAccepted", "meshIdentity"}) {
        auto f = read_frame(link.client, reader);
        ASSERT_TRUE(f);
        auto opened = established.session.open_message(f->payload);
        ASSERT_TRUE(opened.ok());
        auto m = join::read_message(text_of(opened.value().body));
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m.value().tag, expected);
    }
    // Sealed in the order they are sent and joined into one write, so the server has to cut two
    // frames from one stream and open them as records 0 and 1.
    auto a = established.session.seal_message(join::redeem_invite("computer", join::Bytes(32, 5)));
    join::MeshPeer peer{"Box", join::Bytes(32, 9), false, "192.168.1.20:47200", std::nullopt};
    auto b = established.session.seal_message(join::mesh_join(peer));
    join::Bytes both = a.value();
    both.insert(both.end(), b.value().begin(), b.value().end());
    write_all(link.client, both);
    // Joining comes before the comparisons because the server thread writes `code` and `received`.
    server.join();
    EXPECT_EQ(established.code, mac.code);
    ASSERT_EQ(mac.received.size(), 2u);
    EXPECT_EQ(mac.received[0], std::string(1, '\0') + "{\"redeemInvite\":{\"id\":\"computer\",\"secret\":\"" +
                                   crypto::base64_encode(join::Bytes(32, 5)) + "\"}}");
    // The message is written with sorted keys, whatever the order of the fields in MeshPeer, and
    // the field left as nullopt produces no key.
    EXPECT_EQ(mac.received[1], std::string(1, '\0') + "{\"meshJoin\":{\"_0\":{\"endpoint\":\"192.168.1.20:47200\",\"isLighthouse\":"
                                           "false,\"name\":\"Box\",\"publicKey\":\"" +
                                   crypto::base64_encode(join::Bytes(32, 9)) + "\"}}}");
}

// Covers refusals that come before any signature is looked at. A new handshake object is used for
// each, so no state carries over from the previous refusal.
TEST(ClientHandshake, RefusesBadServerMessages) {
    const auto me = join::Identity::generate("Box");
    const auto mac = join::Identity::generate("Mac");
    const join::Bytes mac_key(mac.public_key().begin(), mac.public_key().end());
    auto hello = [&](join::Bytes signing, join::Bytes eph) {
        join::HandshakeMessage m;
        m.kind = K::server_hello;
        m.signing_key = std::move(signing);
        m.ephemeral_key = std::move(eph);
        return m;
    };
    // A real public key, so that the rows using it get past the ephemeral key check and fail, or
    // succeed, for their own reason.
    const auto good_eph = [] {
        auto k = crypto::x25519_public(crypto::x25519_generate());
        return join::Bytes(k.begin(), k.end());
    }();
    {
        join::ClientHandshake hs(me, mac_key);
        join::HandshakeMessage rejected;
        rejected.kind = K::rejected;
        rejected.reason = "busy (try later)";
        // The reason sent by the other side is passed on inside the error text.
        EXPECT_EQ(hs.on_hello(rejected).error(), "the other side refused the connection (busy (try later))");
    }
    // Holds a signing key one byte short, an ephemeral key of full length that must not be used,
    // and an ephemeral key one byte short. They share one error text.
    for (auto bad : {hello(join::Bytes(31, 1), good_eph), hello(mac_key, join::Bytes(32, 0)),
                     hello(mac_key, join::Bytes(31, 1))}) {
        join::ClientHandshake hs(me, mac_key);
        EXPECT_EQ(hs.on_hello(bad).error(), "the other side sent an invalid key");
    }
    {
        join::ClientHandshake hs(me, mac_key);
        ASSERT_TRUE(hs.on_hello(hello(mac_key, good_eph)).ok());
        // After a good hello the client expects a finish, so the very same hello is refused
        // because of its place, not its content.
        EXPECT_EQ(std::get<1>(hs.on_finish(hello(mac_key, good_eph))), "the other side answered out of turn");
    }
}

// A server written from the daemon's own pieces, to finish the handshake in chosen wrong ways.
std::variant<join::Established, std::string> finish_with(const join::Identity& mac, const join::Bytes& invite_host,
                                                        bool with_suffix) {
    // The client side of the exchange. It expects `invite_host`, while the server below signs as
    // `mac`; passing different keys plays a stranger answering the invite.
    const auto me = join::Identity::generate("Box");
    join::ClientHandshake hs(me, invite_host);
    auto commit_frame = hs.commit_frame();
    // Skips the four length bytes and the type byte to reach the JSON.
    auto commit = *join::HandshakeMessage::read(text_of(join::Bytes(commit_frame.begin() + 5, commit_frame.end())));
    const auto eph = crypto::x25519_generate();
    const auto eph_pub = crypto::x25519_public(eph);
    join::HandshakeMessage hello;
    hello.kind = K::server_hello;
    hello.name = "";
    hello.signing_key.assign(mac.public_key().begin(), mac.public_key().end());
    hello.ephemeral_key.assign(eph_pub.begin(), eph_pub.end());
    hello.nonce = join::Bytes(16, 3);  // any length enters the transcript as it is
    auto reveal_frame = hs.on_hello(hello);
    // A refusal of the hello is returned like one of the finish, so callers see one error text
    // whichever step noticed it.
    if (!reveal_frame.ok()) return reveal_frame.error();
    auto reveal = *join::HandshakeMessage::read(
        text_of(join::Bytes(reveal_frame.value().begin() + 5, reveal_frame.value().end())));
    // The reveal must open the earlier commitment: hashing the ephemeral key followed by the nonce
    // has to give the 32 bytes sent in the first message.
    EXPECT_EQ(crypto::sha256(join::Bytes([&] {
                  auto all = reveal.ephemeral_key;
                  all.insert(all.end(), reveal.nonce.begin(), reveal.nonce.end());
                  return all;
              }())),
              crypto::Digest32([&] {
                  crypto::Digest32 d{};
                  std::copy(commit.commitment.begin(), commit.commitment.end(), d.begin());
                  return d;
              }()));
    auto v = [](const std::string& s) { return join::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const join::ByteView parts[9] = {commit.signing_key, commit.commitment, v(commit.name),
                                     hello.signing_key,  hello.ephemeral_key, hello.nonce,
                                     v(hello.name),      reveal.ephemeral_key, reveal.nonce};
    // Rebuilt from the messages as sent and not taken from the client, so the signature check
    // below also proves that the client hashed the same nine parts.
    const auto transcript = join::transcript_hash(parts);
    crypto::Key32 client_key{};
    std::copy(commit.signing_key.begin(), commit.signing_key.end(), client_key.begin());
    crypto::Signature64 reveal_sig{};
    std::copy(reveal.signature.begin(), reveal.signature.end(), reveal_sig.begin());
    // The client signs the bare transcript, whereas the server signs server_signed_bytes() of it.
    // The two therefore never sign the same bytes.
    EXPECT_TRUE(crypto::ed25519_verify(client_key, transcript, reveal_sig));
    join::HandshakeMessage finish;
    finish.kind = K::server_finish;
    auto signed_bytes = join::server_signed_bytes(transcript);
    // Without the suffix this is still a genuine signature by the right key, just over the wrong
    // bytes, and the client has to refuse it.
    auto sig = with_suffix ? mac.sign(signed_bytes) : mac.sign(transcript);
    finish.signature.assign(sig.begin(), sig.end());
    return hs.on_finish(finish);
}

// The first call shows that the home-made server can succeed, so the failures after it come from
// the one thing changed in each.
TEST(ClientHandshake, ChecksTheFinishAndTheMacsKey) {
    const auto mac = join::Identity::generate("Mac");
    const join::Bytes mac_key(mac.public_key().begin(), mac.public_key().end());
    EXPECT_EQ(finish_with(mac, mac_key, true).index(), 0u);
    EXPECT_EQ(std::get<1>(finish_with(mac, mac_key, false)), "the other side's signature didn't check out");
    const auto other = join::Identity::generate("Other");
    // The stranger signs correctly with its own key, so it is the comparison with the invited key
    // that has to stop it.
    EXPECT_EQ(std::get<1>(finish_with(other, mac_key, true)), join::other_mac);
    // An expected key of 31 bytes can't equal a real one and ends in the same error, not in a
    // comparison of just the common part.
    EXPECT_EQ(std::get<1>(finish_with(mac, join::Bytes(31, 1), true)), join::other_mac);
}

// Two lowercase digits per byte, leading zero kept: the bytes 0x0a and 0xff give 0aff. The
// buffer's third place is for the terminating NUL.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    char two[3];
    for (auto c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// One vector computed by an independent implementation (python3-cryptography) from the same
// fixed secrets: the daemon and the host library must both arrive at it.
TEST(HandshakeKeys, AgreeWithAnIndependentKnownAnswerVector) {
    namespace labels = qm::constants;
    // The labels are passed as arguments, so the script uses the same constants as the C++ code.
    // They sit in single quotes for the shell and so must not contain one. Error output is merged
    // in, which lets the skip message show why Python failed.
    const std::string command = "python3 " + qm::test::sourcePath("tests/daemon/join/handshake_vector.py") + " '" +
                                std::string(labels::handshake_transcript_prefix) + "' '" +
                                std::string(labels::handshake_code_label) + "' '" +
                                std::string(labels::handshake_client_key_label) + "' '" +
                                std::string(labels::handshake_server_key_label) + "' '" +
                                std::string(labels::handshake_finish_suffix) + "' 2>&1";
    std::string output;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) output += buf;
        // A failing script skips the test, since the package may simply not be installed. If the
        // command can't be started at all, the output stays empty and the line count below fails.
        if (::pclose(p) != 0) GTEST_SKIP() << "python3 with the cryptography package is needed: " << output;
    }
    std::vector<std::string> lines;
    // Splits at line breaks without adding an empty entry after the last one, and keeps a final
    // line that has no break: both "a\nb" and "a\nb\n" give two lines.
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        lines.push_back(output.substr(at, end - at));
        at = end == std::string::npos ? output.size() : end + 1;
    }
    // The script's lines are used by position: transcript, client-to-server key, server-to-client
    // key, code and finish signature.
    ASSERT_EQ(lines.size(), 5u) << output;

    auto key = [](std::uint8_t b) { return crypto::Key32([&] { crypto::Key32 k; k.fill(b); return k; }()); };
    // These fill bytes, like the nonces and names below, have to stay equal to what the script
    // uses, or the values can't agree.
    const auto client_eph = key(0x11), server_eph = key(0x22), client_seed = key(0x33), server_seed = key(0x44);
    const join::Bytes client_nonce(32, 0x55), server_nonce(16, 0x66);
    const auto client_eph_pub = crypto::x25519_public(client_eph), server_eph_pub = crypto::x25519_public(server_eph);
    const auto client_pub = crypto::ed25519_public(client_seed), server_pub = crypto::ed25519_public(server_seed);
    const auto commit = join::commitment(client_eph_pub, client_nonce);
    // The curly quotes take several bytes each in UTF-8, so the vector also shows that a name
    // enters by its bytes and not by its characters.
    const std::string cname = "Box", sname = "Mac \u201cStudio\u201d";
    auto v = [](const std::string& s) { return join::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    const join::ByteView parts[9] = {client_pub, commit, v(cname), server_pub, server_eph_pub, server_nonce, v(sname),
                                     client_eph_pub, client_nonce};
    const auto transcript = join::transcript_hash(parts);
    // Computed from the client's private and the server's public half; the other pairing would
    // give the same secret.
    const auto shared = *crypto::x25519(client_eph, server_eph_pub);
    const auto keys = join::derive(shared, transcript);
    EXPECT_EQ(hex(transcript), lines[0]);
    EXPECT_EQ(hex(keys.client_to_server.bytes()), lines[1]);
    EXPECT_EQ(hex(keys.server_to_client.bytes()), lines[2]);
    EXPECT_EQ(keys.code, lines[3]);
    // Ed25519 signatures are deterministic, so the same key and bytes give the same signature and
    // it can be compared as text.
    EXPECT_EQ(hex(crypto::ed25519_sign(server_seed, join::server_signed_bytes(transcript))), lines[4]);

    // The host library is held to the script's lines too, not just to the daemon, so an error
    // shared by both implementations would still show.
    EXPECT_EQ(hex(qm::channel::Handshake::transcriptHash(parts)), lines[0]);
    auto kit = qm::channel::Handshake::deriveKeys(shared, transcript);
    ASSERT_TRUE(kit);
    EXPECT_EQ(hex(kit->c2s.bytes()), lines[1]);
    EXPECT_EQ(hex(kit->s2c.bytes()), lines[2]);
    EXPECT_EQ(kit->code.digits(), lines[3]);
    // Comparing the bytes to be signed is enough here, because the signature over the daemon's
    // version was already matched against the script.
    EXPECT_EQ(hex(qm::channel::Handshake::serverSignedBytes(transcript)), hex(join::server_signed_bytes(transcript)));
}

}  // namespace

// The sending thread: batches handed over, some with their transport messages still to seal,
// leave in the order handed over, each sealed message authentic, and every buffer comes back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "core/node/send_stage.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::net {
namespace send_stage_test {

// A reader thread collects raw datagrams from a loopback UDP socket while the test thread hands a
// SendStage 60 batches of 25, and the contents are checked only after both have finished. One
// sequence number drives everything: it is written into the header, seeds the body and is the
// sealing counter, so the expected datagram follows from its position alone. Even batches are
// sealed and arrive as 16 + 96 + 16 = 128 bytes, odd ones stay plain at 112.
constexpr std::size_t header = 16, body = 96, tag = 16;

// The sum wraps modulo 256; for example seq 2 and i 3 give 26 + 15 + 1 = 42.
std::uint8_t fill(std::uint64_t seq, std::size_t i) { return static_cast<std::uint8_t>(seq * 13 + i * 5 + 1); }

TEST(SendStage, SendsInOrderWithEachSealedMessageAuthentic) {
    std::error_code error;
    auto sockets = Sockets::bind(SocketAddr::v4({127, 0, 0, 1}, 0), error);
    ASSERT_TRUE(sockets) << error.message();
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(in, 0);
    // The 1500 datagrams are sent without pacing, so the reader gets up to 8 MiB of slack. Forcing
    // the size needs a privilege, and the ignored result lets an unprivileged run go on with the
    // default buffer.
    const int big = 8 << 20;
    (void)::setsockopt(in, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(in, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, ntohs(a.sin_port));

    qm::crypto::SecretKey32 secret;
    for (std::size_t i = 0; i < 32; ++i) secret.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto key = std::make_shared<const wg::OpenKey>(1, secret);

    // Datagram `seq`: its number in the header, then a body that is sealed in place (counter =
    // seq) in every other batch and sent plain in the rest.
    constexpr std::uint64_t batches = 60, per_batch = 25, total = batches * per_batch;
    std::vector<std::vector<std::uint8_t>> received;
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(2048);
        while (received.size() < total) {
            pollfd p{in, POLLIN, 0};
            // Ten seconds of silence end the thread, so a lost datagram shows up as a failed count
            // after the join instead of a hang.
            if (::poll(&p, 1, 10000) != 1) return;
            const ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
            if (n > 0) received.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    });
    std::size_t returned = 0;
    {
        SendStage stage(*sockets, 3);
        std::uint64_t seq = 0;
        std::vector<node::Bytes> back;
        for (std::uint64_t b = 0; b < batches; ++b) {
            const bool sealed = b % 2 == 0;
            std::vector<node::Transmit> datagrams;
            wg::SealLater seal;
            for (std::uint64_t k = 0; k < per_batch; ++k, ++seq) {
                node::Bytes bytes(header + body + (sealed ? tag : 0));
                std::memcpy(bytes.data(), &seq, sizeof seq);
                for (std::size_t i = 0; i < body; ++i) bytes[header + i] = fill(seq, i);
                // This raw pointer must stay valid after `bytes` is moved into the list below, so
                // the move has to keep the same storage.
                if (sealed) seal.add(key, bytes.data() + header, body, seq);
                datagrams.push_back(node::Transmit{to, std::move(bytes), 0});
            }
            stage.send(datagrams, sealed ? &seal : nullptr);
            EXPECT_TRUE(datagrams.empty());
            EXPECT_EQ(seal.size(), 0u);  // taken
            // `back` is never cleared: collect appends, and its final size is the number of
            // buffers returned over the whole run.
            stage.collect(back);
        }
        stage.drain();
        EXPECT_TRUE(stage.idle());
        stage.collect(back);
        returned = back.size();
    }
    reader.join();
    ::close(in);
    EXPECT_EQ(returned, total);
    ASSERT_EQ(received.size(), total);
    qm::crypto::ChaChaPolyKey cipher(secret.bytes());
    for (std::uint64_t seq = 0; seq < total; ++seq) {
        const auto& d = received[seq];
        std::uint64_t number = 0;
        std::memcpy(&number, d.data(), sizeof number);
        ASSERT_EQ(number, seq) << "out of order";
        const bool sealed = (seq / per_batch) % 2 == 0;
        ASSERT_EQ(d.size(), header + body + (sealed ? tag : 0));
        std::vector<std::uint8_t> plain(d.begin() + header, d.begin() + header + body);
        if (sealed) {
            // The nonce is four zero bytes followed by the eight bytes of the counter. A changed
            // byte or a wrong counter makes open fail.
            std::uint8_t nonce[12] = {};
            std::memcpy(nonce + 4, &seq, sizeof seq);
            ASSERT_TRUE(cipher.open(plain.data(), nonce, {}, std::span(d).subspan(header))) << seq;
        }
        for (std::size_t i = 0; i < body; ++i) ASSERT_EQ(plain[i], fill(seq, i)) << seq;
    }
}

}  // namespace send_stage_test
}  // namespace quillmere_net::net

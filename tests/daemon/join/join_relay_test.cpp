// "quillmered join" through this tree's relay service over TLS: the Mac waits as "host" in the
// room it derives from the invite itself, and the joining computer comes in as "client".
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "constants/relay_labels.h"
#include "platform/crypto/crypto.h"
#include "tests/daemon/join/fake_mac.h"
#include "tests/daemon/join/run_join.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"

namespace asio = boost::asio;
using quillmered::test::FakeMac;
using quillmered::test::Folder;
using quillmered::test::run_join;

namespace {

// The room is the SHA-256 of a fixed label followed by the invite's secret, in base64url. Whoever
// holds the invite can work it out, so the room needn't be written in the invite. The label must
// come first, or the two sides would meet in different rooms.
std::string room_of(const std::vector<std::uint8_t>& secret) {
    std::vector<std::uint8_t> input(qm::constants::computer_invite_relay_label.begin(),
                                    qm::constants::computer_invite_relay_label.end());
    input.insert(input.end(), secret.begin(), secret.end());
    return qm::crypto::base64url_encode(qm::crypto::sha256(input));
}

TEST(JoinThroughRelay, TheMacWaitingInItsRoomIsJoinedAsClient) {
    quillmered::test::Folder dir;
    auto pki = qm::test::make_test_pki(dir.path);
    ASSERT_TRUE(pki.ok);
    auto settings = qm::test::loopback_settings();
    settings.certificate_file = pki.cert_file;
    settings.key_file = pki.key_file;
    qm::test::RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();

    // This Mac never calls listen and its invite carries no address, so the relay is the only way
    // to it.
    FakeMac mac;
    // The waiting thread fills messages and mac_error without a lock; that holds because the test
    // reads them only after joining the thread.
    std::vector<std::size_t> messages;  // sizes of the binary messages the Mac received
    std::string mac_error;
    std::thread waiting([&] {
        asio::ssl::context trust(asio::ssl::context::tls_client);
        trust.set_verify_mode(asio::ssl::verify_peer);
        trust.load_verify_file(pki.ca_file);
        asio::io_context io;
        qm::test::TestLink link(io, &trust);
        // open returns an error code, so a true value means failure. It is kept as text and the
        // thread ends; the test reports it later from its own thread.
        if (auto ec = link.open(relay.port(), room_of(mac.secret), "host")) {
            mac_error = "open: " + ec.message();
            return;
        }
        // The Mac sends nothing until the relay says "ready". The wait is long because the join
        // program has yet to start and connect.
        auto ready = link.read(std::chrono::seconds(20));
        if (ready.error || ready.data != "ready") {
            mac_error = "no ready";
            return;
        }
        // serve knows nothing of the relay: it talks through these two functions. Both refer to
        // the link and the other locals of this thread, so serve has to finish before the lambda
        // returns.
        FakeMac::Wire wire;
        wire.send = [&](const std::vector<std::uint8_t>& b) {
            // send gives back an error code, while the wire wants true for success, hence the
            // negation.
            return !link.send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        };
        wire.receive = [&]() -> std::optional<std::vector<std::uint8_t>> {
            auto m = link.read(std::chrono::seconds(15));
            // The exchange is binary, so a text message here ends it just as a failed read does.
            if (m.error || m.text) return std::nullopt;
            messages.push_back(m.data.size());
            return std::vector<std::uint8_t>(m.data.begin(), m.data.end());
        };
        mac.serve(wire);
    });

    // The join gets a folder apart from the one with the relay's certificates, so peers.json
    // starts out absent.
    Folder folder;
    const std::string url = "wss://127.0.0.1:" + std::to_string(relay.port()) + "/v1/desktop-relay";
    // The relay's certificate comes from a test authority that the system doesn't know, so the
    // join is given the CA file along with the address.
    auto r = run_join({"join", "--dir", folder.path, "--name", "Box", "-"},
                      mac.invite(300, true, std::nullopt),
                      {{"QUILLMERE_RELAY", url}, {"QUILLMERE_RELAY_CA_FILE", pki.ca_file}});
    // Joined before any check, as a failing ASSERT would otherwise destroy a running thread and
    // end the program.
    waiting.join();
    ASSERT_TRUE(mac_error.empty()) << mac_error;
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(mac.records.size(), 2u) << mac.error;
    EXPECT_TRUE(mac.records[0].starts_with("{\"redeemInvite\":{\"id\":\"computer\""));
    // The commit and the reveal, then both records in one message.
    ASSERT_GE(messages.size(), 3u);
    const auto peers = quillmered::test::slurp(folder.file("peers.json"));
    // The relay permission is remembered with the peer, and the line below checks that the user is
    // told of it.
    EXPECT_NE(peers.find("\"offsite\": true"), std::string::npos) << peers;
    EXPECT_NE(r.out.find("allows Quillmere's relay, so this computer stays connected to it"), std::string::npos) << r.out;
}

TEST(JoinThroughRelay, AnUnusableRelaySettingFailsTheRelayWay) {
    FakeMac mac;
    Folder folder;
    for (const std::string setting : {"not a url", "ws://192.0.2.1/v1/desktop-relay"}) {
        auto r = run_join({"join", "--dir", folder.path, "--name", "Box", "-"}, mac.invite(300, true, std::nullopt),
                          {{"QUILLMERE_RELAY", setting}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("couldn't reach the other computer (relay: the relay address \u201c" + setting + "\u201d isn't a usable"),
                  std::string::npos)
            << r.err;
    }
}

// A stand-in relay on loopback (plain WebSocket) that answers one client its own way.
class StandIn {
public:
    enum class Then { say_wait, close };
    // Port 0 lets the system choose a free one. The acceptor is already listening when the
    // constructor returns, so a client may connect before the thread reaches accept.
    explicit StandIn(Then then) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, then] {
            // Errors are taken as codes throughout, since an exception leaving the thread would
            // end the program.
            boost::system::error_code ec;
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec) return;
            boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            if (ec) return;
            if (then == Then::say_wait) {
                ws.text(true);
                ws.write(asio::buffer(std::string("wait")), ec);
                boost::beast::flat_buffer b;
                // Holding the connection open makes sure the join fails because of the word it was
                // sent, not because the relay went away.
                ws.read(b, ec);  // until the client goes
            } else {
                ws.close(boost::beast::websocket::close_code::normal, ec);
            }
        });
    }
    ~StandIn() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        // The thread works with io_ and acceptor_, so it has to be over before they are destroyed.
        thread_.join();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/desktop-relay";
    }

private:
    // The order matters: acceptor_ is built on io_ and must be destroyed before it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

TEST(JoinThroughRelay, ARelayThatSaysSomethingElseOrClosesEndsTheRelayWay) {
    FakeMac mac;
    const std::pair<StandIn::Then, std::string> cases[] = {
        {StandIn::Then::say_wait, "relay: the relay said a text message \u201cwait\u201d"},
        {StandIn::Then::close, "relay: the relay closed the connection"},
    };
    for (const auto& [then, text] : cases) {
        StandIn relay(then);
        Folder folder;
        auto r = run_join({"join", "--dir", folder.path, "--name", "Box", "-"}, mac.invite(300, true, std::nullopt),
                          {{"QUILLMERE_RELAY", relay.url()}});
        EXPECT_EQ(r.status, 1);
        // The parentheses close right after the text: with no address in the invite, the relay is
        // the only way in the list.
        EXPECT_NE(r.err.find("couldn't reach the other computer (" + text + ")"), std::string::npos) << r.err;
    }
}

}  // namespace

// The relay's knock routes against a server in this process: ports posted over HTTP or the
// WebSocket route become routes with the knocking address, served to readers of the same
// capability only.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/server/server.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/server/test_tls.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// An empty authorization or body leaves its header out altogether, which is how the cases without
// a capability are made. The source is the local address to connect from, so one machine can knock
// as several loopback addresses.
HttpAnswer request(std::uint16_t port, http::verb method, std::string_view target, std::string_view authorization,
                   std::string_view body = {}, const char* source = "127.0.0.1") {
    HttpHeaders headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", std::string(authorization));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return http_request(port, http::to_string(method), target, headers, body, source);
}

const std::string capability = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
// Built from capability, which must stay above it: objects of one file are initialised in the
// order they are defined.
const std::string bearer = "Bearer " + capability;

TEST(RelayKnocks, PostedPortsAreServedAsRoutesOfTheKnockingAddress) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok()) << relay.error();
    // A capability without knocks reads as the JSON value null rather than as an error.
    EXPECT_EQ(request(relay.port(), http::verb::get, "/v1/knock", bearer).body, "null");

    auto posted = request(relay.port(), http::verb::post, "/v1/knock", bearer,
                          R"({"enrollment":[47022,50000],"desktop":[47020]})", "127.0.0.2");
    EXPECT_EQ(posted.status, 204u);
    EXPECT_EQ(posted.body, "");
    auto read = request(relay.port(), http::verb::get, "/v1/knock", bearer);
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.body, R"({"desktop":["127.0.0.2:47020"],"enrollment":["127.0.0.2:47022","127.0.0.2:50000"]})");

    // Another capability reads nothing.
    EXPECT_EQ(request(relay.port(), http::verb::get, "/v1/knock", "Bearer " + std::string(43, 'x')).body, "null");

    // The WebSocket route takes one binary message and answers "ok".
    asio::io_context io;
    TestLink link(io);
    link.set_source("127.0.0.3");
    // open() and send() return an error code, so a false value here means success.
    ASSERT_FALSE(link.open(relay.port(), capability, "", "/v1/knock4"));
    ASSERT_FALSE(link.send(R"({"enrollment":[47022],"desktop":[]})"));
    auto ok = link.read();
    ASSERT_FALSE(ok.error) << ok.error.message();
    EXPECT_TRUE(ok.text);
    EXPECT_EQ(ok.data, "ok");
    read = request(relay.port(), http::verb::get, "/v1/knock", bearer);
    // The new knock's route goes in front of the older ones, and its empty desktop list leaves the
    // stored desktop route alone.
    EXPECT_EQ(read.body,
              R"({"desktop":["127.0.0.2:47020"],"enrollment":["127.0.0.3:47022","127.0.0.2:47022","127.0.0.2:50000"]})");
}

TEST(RelayKnocks, RefusesWrongRequestsAndKeepsNothingOfThem) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok()) << relay.error();
    const auto port = relay.port();
    struct Case {
        const char* what;
        http::verb method;
        std::string authorization;
        std::string body;
        unsigned status;
    };
    // Each case departs from a good post in one respect, so its status points to one check: the
    // capability gives 401, the ports or the JSON 400, the size of the body 413 and the method
    // 405.
    const Case cases[] = {
        {"no capability", http::verb::post, "", R"({"enrollment":[2000],"desktop":[]})", 401},
        {"short capability", http::verb::post, "Bearer abc", R"({"enrollment":[2000],"desktop":[]})", 401},
        {"low port", http::verb::post, bearer, R"({"enrollment":[80],"desktop":[]})", 400},
        {"five ports", http::verb::post, bearer, R"({"enrollment":[2000,2001,2002,2003,2004],"desktop":[]})", 400},
        {"not json", http::verb::post, bearer, "hello", 400},
        {"too large", http::verb::post, bearer, std::string(2000, ' '), 413},
        {"delete", http::verb::delete_, bearer, "", 405},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(port, c.method, "/v1/knock", c.authorization, c.body).status, c.status) << c.what;
    // Most refused posts carried this very capability, so null shows that they were turned away
    // before anything was stored.
    EXPECT_EQ(request(port, http::verb::get, "/v1/knock", bearer).body, "null");

    // A text message, or ports the relay does not take, close the WebSocket knock without "ok".
    asio::io_context io;
    // The first message has acceptable ports but is sent as text; the second is binary but asks
    // for port 20, below the lowest port accepted.
    for (auto [text, message] : {std::pair{true, std::string(R"({"enrollment":[2000],"desktop":[]})")},
                                 std::pair{false, std::string(R"({"enrollment":[20],"desktop":[]})")}}) {
        TestLink link(io);
        ASSERT_FALSE(link.open(port, capability, "", "/v1/knock4"));
        ASSERT_FALSE(link.send(message, text));
        auto answer = link.read();
        // Any error passes here; the exact close codes are checked in the test below.
        EXPECT_TRUE(answer.error);
    }
    EXPECT_EQ(request(port, http::verb::get, "/v1/knock", bearer).body, "null");

    // The links' path is unchanged by the knock routes.
    TestLink room(io);
    // Here open() is expected to fail, so a true value, meaning an error, is the good result.
    EXPECT_TRUE(room.open(port, capability, "", "/v1/desktop-relay"));  // no role: refused
}

// The WebSocket route over plain TCP and over TLS: each answer ends with its own close code,
// and a knock socket, open or done, takes no place among the links.
TEST(RelayKnocks, TheWebSocketRouteAnswersWithCloseCodesAndHoldsNoLink) {
    // Declared ahead of the relays and links because they use its files and its trust context, and
    // locals are destroyed in reverse order.
    TestTls tls_files;
    ASSERT_TRUE(tls_files.pki.ok);
    struct Case {
        const char* what;
        bool text;
        std::string message;
        std::uint16_t code;
        bool ok;
    };
    // The text case repeats the ports of the first one, so only the kind of message can explain
    // its bad_payload. Content that is binary but unusable ends with policy_error instead.
    const Case cases[] = {
        {"ports taken", false, R"({"enrollment":[47022],"desktop":[]})", websocket::close_code::normal, true},
        {"text", true, R"({"enrollment":[47022],"desktop":[]})", websocket::close_code::bad_payload, false},
        {"low port", false, R"({"enrollment":[20],"desktop":[]})", websocket::close_code::policy_error, false},
        {"not json", false, "hello", websocket::close_code::policy_error, false},
    };
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        auto settings = loopback_settings();
        // With room for just two links, a knock socket counted as a link would show at once in the
        // host and client opened at the end.
        settings.max_links = 2;
        // Must run before the relay is built, since the settings are handed over in its
        // constructor.
        if (tls) tls_files.serve(settings);
        RunningRelay relay(settings);
        ASSERT_TRUE(relay.ok()) << relay.error();
        asio::io_context io;
        // A null context makes the links speak plain TCP; otherwise they use TLS with the test's
        // own trust.
        auto* context = tls ? &tls_files.trust : nullptr;
        // Two knock sockets that send nothing yet do not fill a relay of two links.
        TestLink waiting(io, context), waiting_too(io, context);
        ASSERT_FALSE(waiting.open(relay.port(), capability, "", "/v1/knock4"));
        ASSERT_FALSE(waiting_too.open(relay.port(), capability, "", "/v1/knock4"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            TestLink knock(io, context);
            ASSERT_FALSE(knock.open(relay.port(), capability, "", "/v1/knock4"));
            ASSERT_FALSE(knock.send(c.message, c.text));
            auto answer = knock.read();
            if (c.ok) {
                ASSERT_FALSE(answer.error) << answer.error.message();
                EXPECT_TRUE(answer.text);
                EXPECT_EQ(answer.data, "ok");
                // An accepted knock is answered twice, first with "ok" and then with the close, so
                // a second read is needed to reach it. Refused knocks get the close on the first
                // read.
                answer = knock.read();
            }
            // Beast reports closed only after a WebSocket close handshake, so a connection that
            // was merely dropped fails here, and the reason read next is the one the relay sent.
            EXPECT_EQ(answer.error, websocket::error::closed) << answer.error.message();
            EXPECT_EQ(knock.reason().code, c.code);
            EXPECT_EQ(knock.reason().reason, "");
        }
        // The two silent knock sockets are still open and four more have finished, yet both places
        // are free. Were even one of them counted, the host or the client would be refused.
        TestLink host(io, context), client(io, context);
        ASSERT_FALSE(host.open(relay.port(), "after-knocks", "host"));
        ASSERT_FALSE(client.open(relay.port(), "after-knocks", "client"));
        // Both sides read "ready", which shows that the pair has met and not merely connected.
        EXPECT_EQ(host.read().data, "ready");
        EXPECT_EQ(client.read().data, "ready");
    }
}

}  // namespace
}  // namespace qm::test

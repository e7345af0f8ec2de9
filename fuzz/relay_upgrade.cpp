// The bytes a link opens a relay connection with: an HTTP upgrade request, a knock or a note
// board request (whose body fuzz_relay_board reads), read by
// the HTTP parser under the server's limits (a body only for a knock), then answered as the
// server does; a knock's body is read as the ports it posts.
// An accepted request must name a room that is the Authorization value after its scheme, and a
// role given as "host" or "client"; a refused one gets one of the server's statuses. The
// forwarded client address of a proxy's line is read as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/server/knock_book.h"
#include "relay/server/upgrade_request.h"

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace qm::relay;

namespace {

constexpr std::string_view path = "/v1/desktop-relay";

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(max_upgrade_header);
    parser.body_limit(max_knock_body);
    boost::asio::const_buffer rest(data, size);
    while (!parser.is_done()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(rest, ec);
        rest += used;
        if (ec == http::error::need_more) return 0;  // the server would wait for more bytes
        if (ec) return 0;                              // the server drops the connection
        if (used == 0) return 0;
    }
    const auto& request = parser.get();
    // Behind a trusted proxy, the client's address comes from the last X-Forwarded-For line.
    std::string_view forwarded;
    for (auto [it, end] = request.equal_range("X-Forwarded-For"); it != end; ++it) forwarded = it->value();
    if (const auto address = forwarded_address(forwarded)) check(!forwarded.empty());
    const std::string_view authorization = request[http::field::authorization];
    if (auto board = read_board_route(request.method_string(), websocket::is_upgrade(request), request.target())) {
        if (const auto* refused = std::get_if<UpgradeRefused>(&*board)) {
            check((refused->status == 400 || refused->status == 405 || refused->status == 426) && !refused->text.empty());
        } else {
            check((std::get<BoardRoute>(*board) == BoardRoute::watch) == websocket::is_upgrade(request));
        }
        return 0;
    }
    if (auto knock = read_knock(KnockRequest{request.method_string(), websocket::is_upgrade(request),
                                             request.target(), authorization})) {
        if (const auto* accepted = std::get_if<KnockAccepted>(&*knock)) {
            check(valid_knock_capability(accepted->capability));
            if (const auto ports = parse_knock_ports(request.body())) {
                check(ports->enrollment.size() <= max_knock_ports && ports->desktop.size() <= max_knock_ports);
                KnockBook book(1, 1);
                check(book.knock(accepted->capability, "192.0.2.1", AddressKey{}, *ports, KnockBook::Clock::now()) ==
                      KnockOutcome::stored);
                const auto routes = book.routes(accepted->capability, KnockBook::Clock::now());
                check(routes && routes->enrollment.size() <= max_routes_per_list);
                check(routes_json(routes).front() == '{');
            }
        } else {
            check(std::get<UpgradeRefused>(*knock).status >= 400);
        }
        return 0;
    }
    const std::string_view role = request["X-Quillmere-Role"];
    const auto answer = read_upgrade(
        UpgradeRequest{websocket::is_upgrade(request), request.target(), authorization, role}, path);
    if (const auto* refused = std::get_if<UpgradeRefused>(&answer)) {
        const unsigned s = refused->status;
        check((s == 426 || s == 404 || s == 401 || s == 400) && !refused->text.empty());
        return 0;
    }
    const auto& accepted = std::get<UpgradeAccepted>(answer);
    check(!accepted.room.empty() && accepted.room.size() <= max_room_name);
    check(authorization.size() == accepted.room.size() + 7 &&
          authorization.substr(7).data() == accepted.room.data());
    check(parse_role(role) == accepted.role);
    check(request.method() == http::verb::get);
    return 0;
}

// The relay's forwarding on loopback: throughput and round trips through a room, for 1 and
// 100 busy rooms, against kernel TCP on loopback measured in the same run. Compare the ratios.
// BM_RelayStream drives the rooms from several client threads for a fixed time, with the relay
// on one I/O thread and on one per core, beside BM_PlainForwarder: a single-threaded TCP
// forwarder moving the same bytes between the same kind of pairs with no WebSocket or rooms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "tests/relay/client/test_link.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qm::test::RunningRelay;
using qm::test::TestLink;

struct Room {
    std::unique_ptr<TestLink> host, client;
};

std::vector<Room> open_rooms(asio::io_context& io, std::uint16_t port, int count, const std::string& tag) {
    std::vector<Room> rooms;
    for (int i = 0; i < count; ++i) {
        Room room{std::make_unique<TestLink>(io), std::make_unique<TestLink>(io)};
        std::string name = tag + "-" + std::to_string(i);
        if (room.host->open(port, name, "host") || room.client->open(port, name, "client")) return {};
        room.host->read();
        room.client->read();
        rooms.push_back(std::move(room));
    }
    return rooms;
}

// Streams `size`-byte messages host to client in every room, a few in flight per room.
void BM_RelayThroughput(benchmark::State& state) {
    const int room_count = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    const int window = room_count == 1 ? 32 : 4;
    RunningRelay relay(qm::test::loopback_settings());
    asio::io_context io;
    auto rooms = open_rooms(io, relay.port(), room_count, "throughput");
    if (rooms.empty()) return state.SkipWithError("rooms did not open");
    const std::string payload(size, 'q');
    std::int64_t messages = 0;
    for (auto _ : state) {
        for (auto& room : rooms)
            for (int k = 0; k < window; ++k) room.host->send(payload);
        for (auto& room : rooms)
            for (int k = 0; k < window; ++k) room.client->read();
        messages += static_cast<std::int64_t>(room_count) * window;
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(messages * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RelayThroughput)->Args({1, 1200})->Args({1, 65536})->Args({100, 1200})->Args({100, 65536})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// One message there and back through a room while `rooms - 1` other rooms stream beside it.
void BM_RelayRoundTrip(benchmark::State& state) {
    const int room_count = static_cast<int>(state.range(0));
    RunningRelay relay(qm::test::loopback_settings());
    asio::io_context io, load_io;
    auto probe = open_rooms(io, relay.port(), 1, "probe");
    auto load = open_rooms(load_io, relay.port(), room_count - 1, "load");
    if (probe.empty() || (room_count > 1 && load.empty())) return state.SkipWithError("rooms did not open");
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        const std::string payload(1200, 'l');
        while (!stop && !load.empty()) {
            for (auto& room : load) room.host->send(payload);
            for (auto& room : load) room.client->read();
        }
    });
    const std::string ping(64, 'p');
    for (auto _ : state) {
        probe[0].host->send(ping);
        probe[0].client->read();
        probe[0].client->send(ping);
        probe[0].host->read();
    }
    stop = true;
    loader.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayRoundTrip)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same round trip over a plain loopback TCP connection, no relay in between.
void BM_TcpRoundTrip(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    char message[64] = {}, in[64];
    for (auto _ : state) {
        asio::write(a, asio::buffer(message));
        asio::read(b, asio::buffer(in));
        asio::write(b, asio::buffer(in));
        asio::read(a, asio::buffer(in));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: streaming the same bytes over a loopback TCP connection.
void BM_TcpThroughput(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    std::vector<char> out(size * 32, 'q'), in(size * 32);
    for (auto _ : state) {
        std::thread writer([&] { asio::write(a, asio::buffer(out)); });
        asio::read(b, asio::buffer(in));
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_TcpThroughput)->Arg(1200)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int client_threads = 4;
constexpr auto stream_time = std::chrono::seconds(2);

// Runs `rooms` streams of `size`-byte messages from host to client, spread over the client
// threads, for stream_time; `open` makes one room's pair on an io_context and returns its
// send and receive functions. Returns the bytes delivered.
template <typename Pair, typename Open>
std::int64_t stream_rooms(int rooms, std::size_t size, Open open) {
    std::atomic<std::int64_t> delivered{0};
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < client_threads && t < rooms; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io;
            std::vector<std::unique_ptr<Pair>> pairs;
            for (int r = t; r < rooms; r += client_threads) {
                pairs.push_back(open(io, r));
                if (!pairs.back()) failed = true;
            }
            ++ready;
            while (ready < std::min(client_threads, rooms)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::string payload(size, 'q');
            const int window = rooms == 1 ? 32 : 4;
            while (!stop && !failed && !pairs.empty()) {
                for (auto& pair : pairs)
                    for (int k = 0; k < window; ++k) pair->send(payload);
                for (auto& pair : pairs)
                    for (int k = 0; k < window; ++k)
                        if (!pair->receive(size)) failed = true;
                delivered += static_cast<std::int64_t>(pairs.size()) * window * static_cast<std::int64_t>(size);
            }
        });
    }
    while (ready < std::min(client_threads, rooms) && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start_bytes = delivered.load();
    std::this_thread::sleep_for(stream_time);
    const auto bytes = delivered.load() - start_bytes;
    stop = true;
    for (auto& thread : threads) thread.join();
    return failed ? -1 : bytes;
}

// A room's two links as plain sockets speaking just enough WebSocket, so the clients cost
// what the plain forwarder's clients cost: the host sends prepared frames (masked with the
// zero key, which leaves the payload as it is) with one write, the client reads what has
// arrived in large reads and walks the unmasked frames in it (the relay may pass a message on
// in several frames) until the message's last.
struct RelayPair {
    std::unique_ptr<tcp::socket> host, client;
    asio::streambuf host_in, client_in;
    std::string frame;
    std::vector<char> in;

    static bool upgrade(tcp::socket& socket, asio::streambuf& in, std::uint16_t port, const std::string& room,
                        const char* role) {
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        socket.set_option(tcp::no_delay(true));
        const std::string request = "GET /v1/desktop-relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " + room +
                                    "\r\nX-Quillmere-Role: " + role + "\r\n\r\n";
        asio::write(socket, asio::buffer(request), ec);
        const auto header_end = asio::read_until(socket, in, "\r\n\r\n", ec);
        if (ec) return false;
        const bool switched = std::string(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + 12) ==
                              "HTTP/1.1 101";
        in.consume(header_end);
        return switched;
    }
    // The text frame "ready": 0x81, length 5, the five bytes.
    static bool read_ready(tcp::socket& socket, asio::streambuf& in) {
        boost::system::error_code ec;
        if (in.size() < 7) asio::read(socket, in, asio::transfer_exactly(7 - in.size()), ec);
        if (ec) return false;
        in.consume(7);
        return true;
    }
    bool open(asio::io_context& io, std::uint16_t port, const std::string& room, std::size_t size) {
        host = std::make_unique<tcp::socket>(io);
        client = std::make_unique<tcp::socket>(io);
        if (!upgrade(*host, host_in, port, room, "host") || !upgrade(*client, client_in, port, room, "client") ||
            !read_ready(*host, host_in) || !read_ready(*client, client_in))
            return false;
        frame.push_back(static_cast<char>(0x82));
        if (size < 126) {
            frame.push_back(static_cast<char>(0x80 | size));
        } else if (size < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
        }
        frame.append(4, '\0');  // the masking key
        frame.append(size, 'q');
        in.resize(std::max<std::size_t>(size + 14, 256 * 1024));
        return true;
    }
    void send(const std::string&) { asio::write(*host, asio::buffer(frame)); }
    // Makes `n` bytes from `at` available in `in`, reading more when needed.
    bool have(std::size_t n) {
        if (filled - at >= n) return true;
        std::memmove(in.data(), in.data() + at, filled - at);
        filled -= at;
        at = 0;
        boost::system::error_code ec;
        while (filled < n) {
            filled += client->read_some(asio::buffer(in.data() + filled, in.size() - filled), ec);
            if (ec) return false;
        }
        return true;
    }
    bool receive(std::size_t size) {
        std::size_t got = 0;
        for (bool fin = false; !fin;) {
            if (!have(2)) return false;
            const auto* head = reinterpret_cast<const unsigned char*>(in.data() + at);
            fin = head[0] & 0x80;
            std::size_t length = head[1] & 0x7f, header = 2;
            if (length >= 126) {
                header += length == 126 ? 2 : 8;
                if (!have(header)) return false;
                head = reinterpret_cast<const unsigned char*>(in.data() + at);
                length = 0;
                for (std::size_t i = 2; i < header; ++i) length = length << 8 | head[i];
            }
            at += header;
            // The payload is not looked at: skip it, reading what has not arrived.
            while (length > 0) {
                if (!have(1)) return false;
                const auto step = std::min(length, filled - at);
                at += step;
                length -= step;
                got += step;
            }
        }
        return got == size;
    }
    std::size_t at = 0, filled = 0;
};

// Bytes streamed through rooms of the relay, with `threads` I/O threads (0: one per core).
void BM_RelayStream(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    auto settings = qm::test::loopback_settings();
    settings.threads = static_cast<unsigned>(state.range(2));
    RunningRelay relay(settings);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = stream_rooms<RelayPair>(rooms, size, [&](asio::io_context& io, int r) -> std::unique_ptr<RelayPair> {
            auto pair = std::make_unique<RelayPair>();
            if (!pair->open(io, relay.port(), "stream-" + std::to_string(r), size)) return nullptr;
            return pair;
        });
        if (bytes < 0) return state.SkipWithError("a room failed");
        state.SetIterationTime(std::chrono::duration<double>(stream_time).count());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RelayStream)
    ->ArgNames({"rooms", "size", "threads"})
    ->Args({1, 65536, 1})->Args({1, 65536, 0})
    ->Args({100, 65536, 1})->Args({100, 65536, 0})
    ->Args({100, 1200, 1})->Args({100, 1200, 0})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A single-threaded TCP forwarder: connections pair up in the order they arrive (host, then
// client) and bytes are copied both ways as they come.
class PlainForwarder {
public:
    PlainForwarder() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PlainForwarder() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Side {
        tcp::socket socket;
        std::vector<char> buffer = std::vector<char>(256 * 1024);
        explicit Side(tcp::socket s) : socket(std::move(s)) {}
    };
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            socket.set_option(tcp::no_delay(true));
            auto side = std::make_shared<Side>(std::move(socket));
            if (!waiting_) {
                waiting_ = side;
            } else {
                pump(waiting_, side);
                pump(side, waiting_);
                waiting_.reset();
            }
            accept();
        });
    }
    static void pump(std::shared_ptr<Side> from, std::shared_ptr<Side> to) {
        from->socket.async_read_some(asio::buffer(from->buffer), [from, to](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            asio::async_write(to->socket, asio::buffer(from->buffer.data(), n),
                              [from, to](boost::system::error_code wec, std::size_t) {
                                  if (!wec) pump(from, to);
                              });
        });
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Side> waiting_;
    std::thread thread_;
};

struct PlainPair {
    std::unique_ptr<tcp::socket> host, client;
    std::vector<char> in;
    void send(const std::string& payload) { asio::write(*host, asio::buffer(payload)); }
    bool receive(std::size_t size) {
        in.resize(size);
        boost::system::error_code ec;
        asio::read(*client, asio::buffer(in), ec);
        return !ec;
    }
};

// The same streams through the plain forwarder.
void BM_PlainForwarder(benchmark::State& state) {
    const int rooms = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    PlainForwarder forwarder;
    std::mutex connecting;  // pairs must arrive host then client, one pair at a time
    std::int64_t bytes = 0;
    for (auto _ : state) {
        bytes = stream_rooms<PlainPair>(rooms, size, [&](asio::io_context& io, int) -> std::unique_ptr<PlainPair> {
            std::lock_guard lock(connecting);
            auto pair = std::make_unique<PlainPair>();
            pair->host = std::make_unique<tcp::socket>(io);
            pair->client = std::make_unique<tcp::socket>(io);
            const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), forwarder.port());
            pair->host->connect(at);
            // Wait until the forwarder took the host before the client connects.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pair->client->connect(at);
            pair->host->set_option(tcp::no_delay(true));
            pair->client->set_option(tcp::no_delay(true));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return pair;
        });
        if (bytes < 0) return state.SkipWithError("a pair failed");
        state.SetIterationTime(std::chrono::duration<double>(stream_time).count());
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PlainForwarder)
    ->ArgNames({"rooms", "size"})
    ->Args({1, 65536})->Args({100, 65536})->Args({100, 1200})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The relay's forwarding on loopback: throughput and round trips through a room, for 1 and
// 100 busy rooms, against kernel TCP on loopback measured in the same run. Compare the ratios.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();

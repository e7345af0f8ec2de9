// Inside the relay server (not used outside relay/server): what all I/O threads share (the
// settings, the limits, the knock book, the note board, the memory budget's counters) and one
// I/O thread with its io_context, its rooms and the links in them. A shard's own members are
// used only on its thread; the counters and everything in `Shared` are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/board/board.h"
#include "relay/rooms/room_book.h"
#include "relay/server/address_limits.h"
#include "relay/server/knock_book.h"
#include "relay/server/operator_log.h"
#include "relay/server/settings.h"

namespace qm::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Shard;
class Link;

// Counters one I/O thread writes and any thread reads.
struct alignas(64) ShardCounters {
    std::atomic<std::uint64_t> links{0}, rooms{0}, forwarded{0}, forwarded_bytes{0}, dropped{0},
        replaced{0}, queued{0}, reading{0};
};

// What all threads share.
struct Shared {
    explicit Shared(const ServerSettings& s)
        : settings(s),
          log(s.log),
          limits(s.links_per_address, s.upgrades_per_second),
          board_limits(s.links_per_address, s.board_requests_per_second),
          knocks(s.max_knocks, s.knocks_per_address) {}

    const ServerSettings& settings;
    OperatorLog log;
    AddressLimits limits;
    AddressLimits board_limits;
    KnockBook knocks;
    // The note board when the settings name a database; stopped before the shards go, so that
    // no answer or change reaches a stopped thread.
    std::unique_ptr<board::Board> board;
    std::vector<std::unique_ptr<Shard>> shards;
    std::vector<AddressKey> proxies;
    std::optional<asio::ssl::context> ssl;
    std::atomic<std::uint64_t> accepted{0}, refused{0};
    // Note board HTTP requests (challenges and requests), and the connections that carried any.
    std::atomic<std::uint64_t> board_requests{0}, board_connections{0};
    std::atomic<std::size_t> alive{0};     // connections with an object, in any state
    std::atomic<std::size_t> reserved{0};  // links admitted (upgraded or on their way)
    std::atomic<std::size_t> unclosed{0};  // links in rooms that have not begun their close
    std::atomic<std::uint64_t> queued_peak{0};
    // Note board requests and answers held in memory (read, waiting for the board, or being
    // written), which the memory budget counts beside the links' bytes.
    std::atomic<std::uint64_t> board_held{0};
    std::atomic<bool> stopping{false};

    // The memory budget (memory_budget.cpp).
    std::uint64_t queued_total() const;
    // The links' read buffers: messages on their way in, and room kept for the next.
    std::uint64_t reading_total() const;
    // Past the mark, senders are held back early and upgrades are refused.
    bool over_budget();
    // Past the whole budget, a link still reading a message is closed.
    bool past_budget() const;
    void note(Event event) { log.note(event, Clock::now()); }
};

// One I/O thread: its io_context, its rooms, and the links in them.
class Shard {
public:
    Shard(Shared& shared, std::size_t index) : shared(shared), index(index) {}
    ~Shard();

    void add_queued(std::size_t n) {
        queued += n;
        counters.queued.store(queued, std::memory_order_relaxed);
    }
    void sub_queued(std::size_t n) {
        queued -= n;
        counters.queued.store(queued, std::memory_order_relaxed);
    }
    // A link's read buffer went from `before` to `after` bytes.
    void reading_changed(std::size_t before, std::size_t after) {
        reading = reading - before + after;
        counters.reading.store(reading, std::memory_order_relaxed);
    }
    void publish() {
        counters.links.store(book.link_count(), std::memory_order_relaxed);
        counters.rooms.store(book.room_count(), std::memory_order_relaxed);
    }
    std::shared_ptr<Link> find(LinkId id) const;
    // Every so often: closes links stalled or alone too long (and prunes the shared books).
    void start_sweeping();
    void sweep();
    // Closes every link with "Going away" once its queue is written.
    void shut_down();

    Shared& shared;
    const std::size_t index;
    ShardCounters counters;
    RoomBook book;
    // Links in a room are owned here, so a link whose reading is held back (and which has no
    // operation pending) stays alive.
    std::unordered_map<LinkId, std::shared_ptr<Link>> links;
    LinkId next_id = 1;
    std::size_t queued = 0;
    std::size_t reading = 0;
    bool shutting_down = false;
    // Declared last: destroyed first, with the handlers still pending in it.
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    asio::steady_timer sweeper{ioc};
};

// The sum of one counter over all shards.
std::uint64_t sum(const Shared& shared, std::atomic<std::uint64_t> ShardCounters::*member);

}  // namespace qm::relay

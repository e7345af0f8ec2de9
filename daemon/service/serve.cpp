// The service loop: start-up, turns, reloads, the housekeeping tick and the stop.
#include "daemon/service/serve.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "daemon/net/port_mapper.h"
#include "daemon/net/stun_lookup.h"
#include "daemon/service/failure_window.h"
#include "daemon/service/knock_table.h"
#include "daemon/memory/path_memory.h"
#include "daemon/memory/service_memory.h"
#include "core/offsite/offsite.h"
#include "daemon/pump/pump.h"
#include "core/relay_hook/node_relay.h"
#include "core/relay_hook/standing.h"
#include "daemon/status/status.h"
#include "daemon/tunnel/tunnel.h"
#include "daemon/service/loading.h"
#include "daemon/service/log.h"
#include "daemon/service/reports.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::service {
namespace qd = quillmere_net::daemon;

// Set by the signal handler and read between turns, so a turn under way finishes before the stop
// begins. The signal number stays 0 when no signal asked for the stop.
std::atomic<bool> STOP{false};
std::atomic<int> STOP_SIGNAL{0};

namespace stop_on_signals {

// The first signal only asks for an orderly stop. A second one finds the flag already set and ends
// the process at once, so a stop that hangs can still be broken off; the names are then not taken
// out of the hosts file. The handler keeps to atomics and _exit, since little else may be called
// from a signal handler.
void on_signal(int signal) {
    if (STOP.exchange(true)) ::_exit(1);
    STOP_SIGNAL.store(signal);
}

void install() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace stop_on_signals

namespace {

using Clock = std::chrono::steady_clock;

std::string dotted(const std::array<std::uint8_t, 4>& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

// A pause that a signal doesn't cut short.
void pause_for(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) std::this_thread::sleep_until(until);
}

// Holds the running service's state and drives it on one thread: start once, then turns until a
// stop is asked for, then stop. The configuration exists twice: loaded_ is what the files say, and
// effective_ is that with the owner's known answer applied, which the node, relay client and names
// follow. Whenever loaded_ or known_ changes, effective_ has to be worked out again.
class Loop {
public:
    Loop(const std::string& dir, quillmere_net::keys::NodeKey key, std::optional<names::Names> names)
        : dir_(dir), key_(std::move(key)), names_(std::move(names)) {}

    void run() {
        start();
        while (!STOP.load()) turn();
        stop();
    }

private:
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

    void start() {
        // Read before the configuration is worked out, because acting_on needs the known answer.
        known_ = qd::ServiceMemory::load(path(qm::paths::service_memory_file));
        own_ = key_.public_key();
        loaded_ = load(path(qm::paths::peers_file), path(qm::paths::grants_file), own_, wall_seconds());
        effective_ = qd::acting_on(loaded_.config, known_);

        // A status file with a nonzero listening port counts as a trace of an earlier run: with
        // port 40000 in it, build gets true and 40000. A file that is missing, unreadable or says
        // port 0 counts as a first start.
        bool after = false;
        std::uint16_t previous = 0;
        if (auto text = qm::files::read_plain(path(qm::paths::status_file), qm::paths::foreign_file_limit); text.ok()) {
            auto parsed = qd::Status::parse(*text.value);
            if (parsed.status && parsed.status->listen_port != 0) {
                after = true;
                previous = parsed.status->listen_port;
            }
        }
        node_ = build(effective_, key_, after, previous);
        qd::give_answer(loaded_.config, *node_, known_);

        paths_ = qd::PathMemory::load(path(qm::paths::path_memory_file));
        paths_to_save_ = paths_.update(*node_, effective_.peers);
        paths_.apply(*node_);

        stun_.attach(*node_, effective_.stun);
        if (auto text = mapper_.attach(*node_, effective_)) say(*text);

        // The stamp is taken before the read. A knock written between the two then makes the next
        // tick's stamp differ and is read there; the other way round it would go unnoticed.
        knocks_stamp_ = stamp_of(path(qm::paths::knocks_file));
        knocks_.read(path(qm::paths::knocks_file));
        log_knocks(knocks_.apply(*node_, effective_.peers, wall_seconds()));

        const auto v4 = node_->overlay_ipv4();
        const auto v6 = node_->overlay_ipv6();
        std::uint16_t port = qd::listen_port(*node_);
        // A node that reports no port is logged with the configured one.
        if (port == 0) port = effective_.listen_port;
        say("overlay " + dotted(v4) + " and " + quillmere_net::tunnel::ipv6_text(v6) + " on UDP " +
             std::to_string(port));

        quillmere_net::tunnel::Error error;
        tun_ = quillmere_net::tunnel::Tunnel::open(error);
        // The service can't go on without the interface or its IPv4 address, so both failures are
        // fatal, while a missing IPv6 address is only logged.
        if (!tun_) fail("can't create the tunnel interface (needs root): " + error.text);
        if (auto e = tun_->configure(v4)) fail("can't configure " + tun_->name() + ": " + e->text);
        if (auto e = tun_->configure_ipv6(v6))
            say("can't give " + tun_->name() + " its IPv6 address " + quillmere_net::tunnel::ipv6_text(v6) + " (" +
                 e->text + "): devices reach this one at " + dotted(v4) + " only");
        else
            say(tun_->name() + " also has " + quillmere_net::tunnel::ipv6_text(v6));
        say("interface " + tun_->name() + " up");
        tun_writer_ = std::make_unique<qd::TunWriter>(*tun_);

        if (names_) names_->sync(effective_.peers);

        std::string relay_error;
        // The relay client gets its own key object made from the bytes, because key_ is needed
        // again at each rebuild.
        offsite_ = quillmere_net::offsite::Offsite::standing(quillmere_net::keys::NodeKey(key_.bytes()),
                                                             quillmere_net::relay_hook::standing_config(effective_),
                                                             Clock::now(), &relay_error);
        if (!offsite_) fail("can't start the relay client: " + relay_error);
        last_tick_ = Clock::now();
    }

    // The common steps of both reloads; returns whether the path memory changed.
    bool reload() {
        loaded_ = load(path(qm::paths::peers_file), path(qm::paths::grants_file), own_, wall_seconds());
        // Drains the old node's events before it is replaced, and with the peers they belong to.
        // This may also change known_, so it has to come before acting_on.
        report();
        effective_ = qd::acting_on(loaded_.config, known_);
        // Asks the old node for its paths while it still exists; apply below gives them to the
        // rebuilt one.
        const bool changed = paths_.update(*node_, effective_.peers);
        // The old node is handed over here, so everything that was told to it, such as the answer
        // and the paths, must be given again afterwards.
        node_ = rebuild(std::move(node_), effective_, key_);
        qd::give_answer(loaded_.config, *node_, known_);
        path_log_.rebuilt();
        paths_.apply(*node_);
        knocks_.rebuilt();
        return changed;
    }

    // The relay client follows the configuration and learns the (possibly new) engine.
    void relay_in_line() {
        offsite_->sync(quillmere_net::relay_hook::standing_config(effective_), Clock::now());
        // The view is made anew for each use and not kept, since a reload may have put another
        // engine in place.
        quillmere_net::relay_hook::EngineView view(node_->node().engine());
        offsite_->attach(view, Clock::now());
    }

    // Path sentences and passed-on answers; true when the known answer changed.
    bool report() {
        auto answers = log_paths(node_->take_events(), effective_.peers, path_log_);
        return keep_heard(answers, known_, path(qm::paths::service_memory_file), wall_seconds());
    }

    void turn() {
        // An expiry changes no file, so the stamps compared in tick would miss it. With an expiry
        // at 1000, the turn at 999 passes by and the one at 1000 reloads.
        if (loaded_.next_expiry && wall_seconds() >= *loaded_.next_expiry) {
            const bool changed = reload();
            log_knocks(knocks_.apply(*node_, effective_.peers, wall_seconds()));
            stun_.attach(*node_, effective_.stun);
            if (auto text = mapper_.attach(*node_, effective_)) say(*text);
            relay_in_line();
            // Only raised here, never cleared, so that a save still owed from earlier isn't
            // forgotten.
            if (changed) paths_to_save_ = true;
        }
        {
            quillmere_net::relay_hook::EngineView view(node_->node().engine());
            offsite_->pump(view, Clock::now());
        }
        auto error = qd::pump(*node_, *tun_, std::chrono::milliseconds(5), tun_writer_.get());
        {
            quillmere_net::relay_hook::EngineView view(node_->node().engine());
            offsite_->send_queued(view, Clock::now());
        }
        if (error) {
            // The window decides whether a failure is logged, passed over or ends the process; a
            // pump without an error resets it through succeeded.
            switch (failures_.failed(Clock::now())) {
                case FailureWindow::Step::tell: say(error.message()); break;
                case FailureWindow::Step::quiet: break;
                case FailureWindow::Step::give_up:
                    fail("still failing after " + std::to_string(FailureWindow::limit.count()) + "s (" +
                         error.message() + "); restarting");
            }
            // Keeps a failing pump from spinning: at most about 20 such turns a second.
            pause_for(std::chrono::milliseconds(50));
        } else {
            failures_.succeeded();
        }
        if (report()) {
            auto fresh = qd::acting_on(loaded_.config, known_);
            // A new answer may leave the effective configuration as it was, and then the relay
            // client is not touched.
            if (!(fresh == effective_)) {
                if (fresh.relay_allowed != effective_.relay_allowed)
                    say(std::string("this computer ") + (fresh.relay_allowed ? "now uses" : "no longer uses") +
                        " Quillmere's service");
                effective_ = std::move(fresh);
                relay_in_line();
            }
        }
        if (Clock::now() - last_tick_ >= std::chrono::seconds(2)) {
            // Set before the work, so the two seconds run from the start of one tick to the next
            // and a slow tick doesn't push later ones back.
            last_tick_ = Clock::now();
            tick();
        }
    }

    void tick() {
        // A file that appears or vanishes counts too, as an empty stamp differs from a filled one.
        if (stamp_of(path(qm::paths::peers_file)) != loaded_.peers_stamp ||
            stamp_of(path(qm::paths::grants_file)) != loaded_.grants_stamp) {
            const bool changed = reload();
            relay_in_line();
            mapper_.forget_last_check();
            say("reloaded " + std::to_string(effective_.peers.size()) + " paired devices");
            if (changed) paths_to_save_ = true;
        }
        const auto knocks_now = stamp_of(path(qm::paths::knocks_file));
        if (knocks_now != knocks_stamp_) {
            knocks_stamp_ = knocks_now;
            knocks_.read(path(qm::paths::knocks_file));
        }
        // Applied on each tick even when the file is unchanged, because the node, the peers and
        // the time it is given may have moved on.
        log_knocks(knocks_.apply(*node_, effective_.peers, wall_seconds()));
        for (const auto& text : node_->node().engine().take_warnings()) say(text);
        stun_.attach(*node_, effective_.stun);
        if (auto text = mapper_.attach(*node_, effective_)) say(*text);
        // The update stands first so that it runs even when a save is already owed. A failed save
        // leaves the flag up, and the next tick tries again.
        if (paths_.update(*node_, effective_.peers) || paths_to_save_)
            paths_to_save_ = !paths_.save(path(qm::paths::path_memory_file));
        if (names_) names_->sync(effective_.peers);
        auto status = qd::status(*node_, effective_, tun_->name());
        status.router = mapper_.status();
        status_writes_.after(qd::write_status(dir_, status));
    }

    void stop() {
        if (const int signal = STOP_SIGNAL.load()) {
            // The name is null for a number the C library doesn't know; SIGTERM gives "stopping on
            // signal 15 (SIGTERM)".
            const char* name = ::sigabbrev_np(signal);
            say("stopping on signal " + std::to_string(signal) + (name ? " (SIG" + std::string(name) + ")" : ""));
        }
        // An empty table takes the names block out, and the final call waits for a file that was
        // just written, so stopping can take a few seconds.
        if (names_) names_->apply({}, true);
        mapper_.stop();
        say("stopped");
    }

    std::string dir_;
    quillmere_net::keys::NodeKey key_;
    std::optional<names::Names> names_;
    Key32 own_{};
    std::optional<quillmere_net::service::Answer> known_;
    // Besides the configuration this keeps the file stamps and the next expiry, which decide when
    // to reload.
    Loaded loaded_;
    StatusWrites status_writes_;
    DaemonConfig effective_;
    std::unique_ptr<EngineNode> node_;
    qd::PathMemory paths_;
    bool paths_to_save_ = false;
    qd::PathLog path_log_;
    KnockTable knocks_;
    Stamp knocks_stamp_;
    qd::StunLookup stun_;
    qd::PortMapper mapper_;
    std::unique_ptr<quillmere_net::tunnel::Tunnel> tun_;
    std::unique_ptr<qd::TunWriter> tun_writer_;  // writes to tun_, so it goes first
    std::unique_ptr<quillmere_net::offsite::Offsite> offsite_;
    Clock::time_point last_tick_{};
    FailureWindow failures_;
};

}  // namespace

// Runs on the calling thread and returns only after a stop was asked for; a fatal failure ends the
// process from inside instead.
void serve(const std::string& dir, quillmere_net::keys::NodeKey key, std::optional<names::Names> names) {
    // Every turn the engine allocates and frees a buffer per packet. Left to its defaults the
    // allocator hands the freed top of the heap back to the system and faults it in again on
    // the next turn, which under load cost more than the packets' crypto; keep it instead.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
    Loop loop(dir, std::move(key), std::move(names));
    loop.run();
}

}  // namespace quillmered::service

// quillmere-relay: serves relay rooms until SIGTERM or SIGINT (the first stops gracefully,
// a second at once); SIGUSR1 writes the counters to the log.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "constants/build_version.h"
#include "relay/board/note_store.h"
#include "relay/server/server.h"

namespace {

void log_line(const std::string& message) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    std::fprintf(stderr, "%s quillmere-relay: %s\n", stamp, message.c_str());
}

// Every idle link is a descriptor; take all the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("quillmere-relay %s\n", qm::constants::build_version());
        return 0;
    }
    auto command = qm::relay::parse_command_line(args);
    if (command.show_help) {
        std::fputs(qm::relay::usage_text, stdout);
        return 0;
    }
    if (!command.error.empty()) {
        std::fprintf(stderr, "quillmere-relay: %s\n\n%s", command.error.c_str(), qm::relay::usage_text);
        return 2;
    }

    // Signals are taken by a thread of their own with sigwait, so the server's threads never
    // run signal handlers.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);  // only sent by this program, to end the signal thread
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    // The note board lives in the state folder unless another database is named.
    auto& settings = command.settings;
    if (settings.state_dir.empty()) {
        if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
            settings.state_dir = state;
            // systemd may name several folders, separated by colons: the first is ours.
            settings.state_dir = settings.state_dir.substr(0, settings.state_dir.find(':'));
        }
    }
    if (settings.notes_db.empty() && !settings.state_dir.empty()) {
        if (::mkdir(settings.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
            log_line("cannot make the state folder " + settings.state_dir + ": " + std::strerror(errno));
            return 1;
        }
        settings.notes_db = settings.state_dir + "/notes.sqlite";
    }
    if (!settings.notes_db.empty() && !settings.board_bytes)
        settings.board_bytes = qm::relay::default_board_bytes(settings.notes_db);
    command.settings.log = log_line;
    qm::relay::Server server(command.settings);
    if (auto problem = server.open(); !problem.empty()) {
        log_line(problem);
        return 1;
    }
    log_line("listening on " + command.settings.listen_address + " port " + std::to_string(server.port()) +
             (command.settings.tls() ? " (TLS)" : " (plain WebSocket, loopback only)"));
    const std::string board_limit = " (at most " + std::to_string(settings.board_bytes) + " bytes of notes)";
    log_line(settings.notes_db.empty() ? std::string("note board: off (give --state-dir or --notes-db)")
             : qm::relay::board::is_postgres(settings.notes_db) ? "note board: on a PostgreSQL database" + board_limit
                                                                 : "note board: " + settings.notes_db + board_limit);

    std::thread waiter([&] {
        bool stopping = false;
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            if (received == SIGUSR1) {
                server.log_summary();
            } else if (received == SIGUSR2) {
                return;  // the server ended by itself
            } else if (!stopping) {
                stopping = true;
                log_line("stopping: no new links; \"Going away\" to every link");
                server.shut_down();
            } else {
                log_line("stopping at once");
                std::_Exit(1);
            }
        }
    });
    server.run();
    auto stats = server.stats();
    log_line("stopped after " + std::to_string(stats.accepted) + " connections and " +
             std::to_string(stats.forwarded) + " forwarded messages; " + std::to_string(stats.links) +
             " links were still open");
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
    return 0;
}

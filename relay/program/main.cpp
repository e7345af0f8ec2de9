// quillmere-relay: serves relay rooms until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "relay/server/server.h"

namespace {

void log_line(const std::string& message) {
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
    auto command = qm::relay::parse_command_line(args);
    if (command.show_help) {
        std::fputs(qm::relay::usage_text, stdout);
        return 0;
    }
    if (!command.error.empty()) {
        std::fprintf(stderr, "quillmere-relay: %s\n\n%s", command.error.c_str(), qm::relay::usage_text);
        return 2;
    }

    // Signals are taken by a thread of their own with sigwait, so the server thread never
    // runs signal handlers.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    qm::relay::Server server(command.settings);
    if (auto problem = server.open(); !problem.empty()) {
        log_line(problem);
        return 1;
    }
    log_line("listening on " + command.settings.listen_address + " port " + std::to_string(server.port()) +
             (command.settings.tls() ? " (TLS)" : " (plain WebSocket, loopback only)"));

    std::thread waiter([&] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    });
    server.run();
    auto stats = server.stats();
    log_line("stopped after " + std::to_string(stats.accepted) + " connections and " +
             std::to_string(stats.forwarded) + " forwarded messages");
    pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter if the server ended first
    waiter.join();
    return 0;
}

/*
 * Checks parse_command_line in both directions: the value each accepted option leaves in the
 * settings, and a telling part of the error for each refused line. Results come back in one value,
 * with `error` empty on success, so the tests look at it before trusting `settings`. The defaults
 * test also pins how the link limit is worked out from the memory budget.
 */
#include "relay/server/settings.h"

#include <gtest/gtest.h>

namespace qm::relay {
namespace {

TEST(RelayCommandLine, ReadsEverySetting) {
    // The wildcard address :: is accepted because a certificate and key come with it; the refusal
    // table below gives the same address alone and expects an error.
    auto line = parse_command_line({"--listen", "::", "--port", "443", "--cert", "c.pem", "--key", "k.pem",
                                    "--path", "/x", "--max-message", "70000", "--queue-limit", "1000000",
                                    "--idle-timeout", "90", "--handshake-timeout", "5", "--max-links", "10"});
    ASSERT_EQ(line.error, "");
    EXPECT_EQ(line.settings.listen_address, "::");
    EXPECT_EQ(line.settings.port, 443);
    EXPECT_TRUE(line.settings.tls());
    EXPECT_EQ(line.settings.path, "/x");
    EXPECT_EQ(line.settings.max_message, 70000u);
    EXPECT_EQ(line.settings.queue_limit, 1000000u);
    EXPECT_EQ(line.settings.idle_timeout, std::chrono::seconds(90));
    EXPECT_EQ(line.settings.handshake_timeout, std::chrono::seconds(5));
    EXPECT_EQ(line.settings.max_links, 10u);

    // The whole result is replaced, so the --max-links 10 given above is gone and the limit has to
    // come from the new budget.
    line = parse_command_line({"--memory-budget", "100000000", "--write-stall", "7", "--partner-wait", "8",
                               "--links-per-address", "3", "--upgrades-per-second", "4", "--trusted-proxy",
                               "10.0.0.1", "--trusted-proxy", "::1", "--threads", "2", "--drain", "0",
                               "--log-interval", "9"});
    ASSERT_EQ(line.error, "");
    EXPECT_EQ(line.settings.memory_budget, 100000000u);
    EXPECT_EQ(line.settings.max_links, default_max_links(100000000u));  // follows the budget
    EXPECT_EQ(line.settings.write_stall, std::chrono::seconds(7));
    EXPECT_EQ(line.settings.partner_wait, std::chrono::seconds(8));
    EXPECT_EQ(line.settings.links_per_address, 3u);
    EXPECT_EQ(line.settings.upgrades_per_second, 4u);
    // A repeated --trusted-proxy adds to the list, in the order given, instead of replacing the
    // earlier one.
    EXPECT_EQ(line.settings.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "::1"}));
    EXPECT_EQ(line.settings.threads, 2u);
    // Zero is a valid drain time, unlike --idle-timeout and --write-stall, where it is refused.
    EXPECT_EQ(line.settings.drain_limit, std::chrono::seconds(0));
    EXPECT_EQ(line.settings.log_interval, std::chrono::seconds(9));
}

TEST(RelayCommandLine, DefaultsBoundMemory) {
    const ServerSettings s;
    EXPECT_EQ(s.queue_limit, 64u * 1024);
    EXPECT_EQ(s.write_stall, std::chrono::seconds(30));
    EXPECT_EQ(s.partner_wait, std::chrono::seconds(120));
    EXPECT_GT(s.memory_budget, 0u);
    EXPECT_EQ(s.max_links, default_max_links(s.memory_budget));
    // Idle links cost about 80 KiB each: the links fit twice the budget, within fixed bounds.
    EXPECT_EQ(default_max_links(800u << 20), 20480u);
    // Twice 1000 bytes holds no 80 KiB link, so the lower bound of 2 applies. With 800 MiB above,
    // 1600 MiB / 80 KiB gives 20480, inside the bounds.
    EXPECT_EQ(default_max_links(1000), 2u);
    // Twice 1 TiB would hold about 26.8 million links, so the upper bound applies.
    EXPECT_EQ(default_max_links(std::size_t{1} << 40), 200'000u);
}

TEST(RelayCommandLine, RefusesWhatCannotBeServedSafely) {
    struct Case {
        std::vector<std::string> args;
        std::string error_part;
    };
    // Each row needs only a fragment of the message, so wording may change around it. 65536 is one
    // past the largest port, and 12a shows that digits followed by other text are not read as 12.
    const Case cases[] = {
        {{"--listen", "0.0.0.0"}, "loopback"},
        {{"--listen", "::"}, "loopback"},
        {{"--listen", "localhost"}, "numeric"},
        {{"--cert", "c.pem"}, "together"},
        {{"--port", "65536"}, "bad value"},
        {{"--port", "12a"}, "bad value"},
        {{"--idle-timeout", "0"}, "bad value"},
        {{"--path", "v1"}, "path"},
        {{"--port"}, "needs a value"},
        {{"--bogus", "1"}, "unknown"},
        {{"--trusted-proxy", "proxy.example"}, "numeric"},
        {{"--write-stall", "0"}, "bad value"},
        {{"--links-per-address", "0"}, "per-address"},
        {{"--memory-budget", "10"}, "too small"},
    };
    for (const auto& c : cases) {
        auto line = parse_command_line(c.args);
        // A line accepted by mistake has an empty error, in which no fragment is found, so it
        // fails here too.
        EXPECT_NE(line.error.find(c.error_part), std::string::npos) << c.args[0] << ": " << line.error;
    }
    EXPECT_EQ(parse_command_line({"--listen", "127.0.0.2"}).error, "");
    EXPECT_EQ(parse_command_line({"--listen", "::1"}).error, "");
    EXPECT_TRUE(parse_command_line({"--help"}).show_help);
}

}  // namespace
}  // namespace qm::relay

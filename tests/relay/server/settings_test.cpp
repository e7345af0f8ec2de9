#include "relay/server/settings.h"

#include <gtest/gtest.h>

namespace qm::relay {
namespace {

TEST(RelayCommandLine, ReadsEverySetting) {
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
}

TEST(RelayCommandLine, RefusesWhatCannotBeServedSafely) {
    struct Case {
        std::vector<std::string> args;
        std::string error_part;
    };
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
    };
    for (const auto& c : cases) {
        auto line = parse_command_line(c.args);
        EXPECT_NE(line.error.find(c.error_part), std::string::npos) << c.args[0] << ": " << line.error;
    }
    EXPECT_EQ(parse_command_line({"--listen", "127.0.0.2"}).error, "");
    EXPECT_EQ(parse_command_line({"--listen", "::1"}).error, "");
    EXPECT_TRUE(parse_command_line({"--help"}).show_help);
}

}  // namespace
}  // namespace qm::relay

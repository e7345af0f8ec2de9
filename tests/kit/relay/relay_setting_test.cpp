/*
 * Tests how the relay's base address is found, one step at a time: locating the configuration
 * file, reading it, extracting its relay_base line and choosing between environment, file and
 * default. Each step takes its input as arguments, so the tests never change the process's
 * environment or the user's own files. A step that finds nothing gives nullopt, which lets the
 * choice fall through to the next source.
 */
#include "kit/reach/relay_setting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/test_env.h"

namespace qm::reach {
namespace {

TEST(RelaySetting, ReadsTheRelayBaseLineOfAConfigurationText) {
    struct Case {
        const char* text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"relay_base = https://relay.example:8443\n", "https://relay.example:8443"},
        {"  relay_base=https://a\r\n", "https://a"},
        {"# relay_base = https://commented\nother = x\n", std::nullopt},
        {"relay_base = https://first\nrelay_base = https://last", "https://last"},
        {"relay_base =   \n", std::nullopt},
        {"relay_base_extra = https://no\nrelay_base https://no-equals\n", std::nullopt},
        {"", std::nullopt},
        {"name = a = b\nrelay_base = https://h/with=sign", "https://h/with=sign"},
    };
    for (const auto& c : cases) EXPECT_EQ(RelaySetting::fromConfigText(c.text), c.value) << c.text;
}

TEST(RelaySetting, EnvironmentWinsOverTheFileWhichWinsOverTheDefault) {
    const std::optional<std::string> file = "relay_base = https://from-file\n";
    EXPECT_EQ(RelaySetting::choose("https://from-env", file, "https://default"), "https://from-env");
    // An empty or blank variable counts as unset, so it cannot hide the file's value.
    EXPECT_EQ(RelaySetting::choose("", file, "https://default"), "https://from-file");
    EXPECT_EQ(RelaySetting::choose("  ", file, "https://default"), "https://from-file");
    EXPECT_EQ(RelaySetting::choose(nullptr, file, "https://default"), "https://from-file");
    EXPECT_EQ(RelaySetting::choose(nullptr, std::string("other = 1\n"), "https://default"), "https://default");
    EXPECT_EQ(RelaySetting::choose(nullptr, std::nullopt, "https://default"), "https://default");
}

TEST(RelaySetting, FindsTheFileUnderTheUsersConfigurationFolder) {
    EXPECT_EQ(RelaySetting::configFilePath("/xdg", "/home/u"), "/xdg/quillmere/host.conf");
    EXPECT_EQ(RelaySetting::configFilePath(nullptr, "/home/u"), "/home/u/.config/quillmere/host.conf");
    // A relative configuration folder is ignored in favour of the home folder; when that is
    // relative or missing too, there is no path.
    EXPECT_EQ(RelaySetting::configFilePath("relative", "/home/u"), "/home/u/.config/quillmere/host.conf");
    EXPECT_EQ(RelaySetting::configFilePath("", "relative"), std::nullopt);
    EXPECT_EQ(RelaySetting::configFilePath(nullptr, nullptr), std::nullopt);
}

TEST(RelaySetting, ReadsOnlyAPlainFileOfBoundedSize) {
    test::TempDir dir;
    std::ofstream(dir.file("host.conf")) << "relay_base = https://r\n";
    EXPECT_EQ(RelaySetting::readConfigFile(dir.file("host.conf")), "relay_base = https://r\n");
    EXPECT_EQ(RelaySetting::readConfigFile(dir.file("missing.conf")), std::nullopt);
    EXPECT_EQ(RelaySetting::readConfigFile(dir.path()), std::nullopt);
    // One byte over the limit is refused outright, not cut short.
    std::ofstream(dir.file("huge.conf")) << std::string(RelaySetting::fileLimit + 1, '#');
    EXPECT_EQ(RelaySetting::readConfigFile(dir.file("huge.conf")), std::nullopt);
    // The person's own file kept elsewhere and linked in is read where it lives.
    std::filesystem::create_symlink(dir.file("host.conf"), dir.file("linked.conf"));
    EXPECT_EQ(RelaySetting::readConfigFile(dir.file("linked.conf")), "relay_base = https://r\n");
}

}  // namespace
}  // namespace qm::reach

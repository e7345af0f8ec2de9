#include "host/server/sessions/system_names.h"

#include <gtest/gtest.h>

namespace qm::host::server {
namespace {

TEST(SystemNames, TheComputerNameComesFromMachineInfoThenTheHostName) {
    const struct {
        std::optional<std::string_view> info;
        std::optional<std::string> host;
        std::string expected;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Lab Mac\"\nCHASSIS=desktop\n", "lab", "Lab Mac"},
        {"# comment\nPRETTY_HOSTNAME='Attic \"Box\"'\n", "lab", "Attic \"Box\""},
        {"PRETTY_HOSTNAME=\"Esc\\\"aped\"", "lab", "Esc\"aped"},
        {"PRETTY_HOSTNAME=\n", "lab", "lab"},
        {"CHASSIS=vm\n", "lab", "lab"},
        {std::nullopt, "lab", "lab"},
        {std::nullopt, "", "Computer"},
        {std::nullopt, std::nullopt, "Computer"},
    };
    for (const auto& c : cases) EXPECT_EQ(computerName(c.info, c.host), c.expected) << c.expected;
}

TEST(SystemNames, TheLastAssignmentWins) {
    EXPECT_EQ(assignedValue("XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"\n", "XDG_DOWNLOAD_DIR"), "$HOME/B");
    EXPECT_FALSE(assignedValue("XDG_DOWNLOAD_DIRX=1", "XDG_DOWNLOAD_DIR"));
}

}  // namespace
}  // namespace qm::host::server

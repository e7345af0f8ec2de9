/*
 * Checks which devices may change the host's remote access or leave their logs on it, by handing
 * made-up device descriptions straight to a DeviceReachRequests. The fixture joins it to a real
 * RemoteAccess and to recording hooks, so relay answers show up in the service state,
 * away-from-home requests in awayCalls and log lines in lines. SetUp builds the RemoteAccess first
 * because the requests object is constructed on it. The tests start from phone(), which has its
 * three flags set and a local address, and change what should cause a refusal.
 */
#include "host/network/remote_access/device_requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/network/remote_access/remote_access.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

class DeviceRequests : public ::testing::Test {
public:
    test::TempDir dir;
    settings::SettingsStore settings{dir.file("defaults.json")};
    runtime::ManualExecutor executor;
    std::vector<std::string> lines;
    std::vector<bool> awayCalls;
    // Declared before requests, which is built on it, and therefore destroyed after it.
    std::unique_ptr<RemoteAccess> remote;
    std::unique_ptr<DeviceReachRequests> requests;

    void SetUp() override {
        RemoteAccess::Environment env;
        // Drops the lines of RemoteAccess itself, so that lines holds only what the requests log;
        // the tests compare it as a whole.
        env.log = [](std::string_view) {};
        remote = std::make_unique<RemoteAccess>(executor, settings, 47020, false, env);
        DeviceReachRequests::Hooks hooks;
        hooks.setAwayFromHome = [this](bool on) { awayCalls.push_back(on); };
        hooks.isOnSameLAN = [](std::string_view address) { return address.starts_with("192.168.1."); };
        hooks.log = [this](std::string_view line) { lines.emplace_back(line); };
        hooks.logFolder = dir.path();
        requests = std::make_unique<DeviceReachRequests>(*remote, hooks);
    }
    static RequestingDevice phone() {
        RequestingDevice d;
        d.name = "Ada's phone";
        // The +, / and = matter to the file name test below, where AbC+/12= has to come out as
        // AbC--12-.
        d.fingerprint = "AbC+/12=";
        d.remoteHost = "192.168.1.30";
        d.trusted = d.ownLasting = d.privateNetwork = true;
        return d;
    }
};

TEST_F(DeviceRequests, AwayFromHomeOnlyFromTheLocalNetwork) {
    auto away = phone();
    away.remoteHost = "203.0.113.9";
    requests->setAwayFromHome(away, false);
    // A device whose address is not known is treated like one from outside.
    away.remoteHost.reset();
    requests->setAwayFromHome(away, false);
    requests->setAwayFromHome(phone(), true);  // already on
    EXPECT_TRUE(awayCalls.empty());
    EXPECT_TRUE(lines.empty());
    requests->setAwayFromHome(phone(), false);
    EXPECT_EQ(awayCalls, std::vector<bool>{false});
    EXPECT_EQ(lines, std::vector<std::string>{"away from home turned off from Ada's phone"});
}

TEST_F(DeviceRequests, HostedRelayFromTheOwnersLastingDevices) {
    auto limited = phone();
    limited.ownLasting = false;
    // Only ownLasting is missing here, and that alone must keep the answer from being stored.
    requests->setHostedRelay(limited, true, 5000);
    EXPECT_FALSE(remote->service().person);

    // An undated "on" allows as before; a dated answer is merged; an older one is reported.
    requests->setHostedRelay(phone(), true, 1);
    EXPECT_TRUE(remote->service().before);
    EXPECT_FALSE(remote->service().person);
    requests->setHostedRelay(phone(), false, 5000);
    ASSERT_TRUE(remote->service().person);
    EXPECT_FALSE(remote->service().person->allowed);
    // 4000 is older than the stored 5000, so the earlier "not allowed" stands.
    requests->setHostedRelay(phone(), true, 4000);
    EXPECT_FALSE(remote->service().person->allowed);
    // Four requests leave three lines: the refused one from the limited device is not logged.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Quillmere's relay allowed from Ada's phone", "Quillmere's relay not allowed from Ada's phone",
                         "Quillmere's relay: Ada's phone said allowed, but a newer answer is known here"}));
}

TEST_F(DeviceRequests, VPNLogKeepsTheTailInOneFilePerDevice) {
    // 3,000,000 bytes of two-byte characters with an ASCII marker at the end.
    std::string text;
    while (text.size() < 3'000'000 - 4) text += "\xC3\xA9";
    text += "tail";
    requests->vpnLog(phone(), text);
    const auto file = requests->vpnLogFile(phone());
    // The apostrophe in the name becomes a dash as well, while its space stays.
    EXPECT_EQ(file.filename().string(), "Quillmere Phone VPN - Ada-s phone - AbC--12-.log");
    std::ifstream in(file, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    const std::string kept = saved.str();
    EXPECT_LE(kept.size(), 2'000'000u);
    // The characters are two bytes long, so moving a cut to the next character costs one byte at
    // most.
    EXPECT_GE(kept.size(), 1'999'999u);
    EXPECT_TRUE(text.ends_with(kept));
    // UTF-8 continuation bytes have 10 as their top bits: 0xC3 gives 0xC0 and passes, 0xA9 gives
    // 0x80 and fails.
    EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80);  // starts on a character
    ASSERT_EQ(lines.size(), 1u);
    // Whole kilobytes, rounded down: 2,000,000 bytes are reported as 1953 KB.
    EXPECT_EQ(lines[0], "diagnostics: saved Ada's phone's VPN log (" + std::to_string(kept.size() / 1024) + " KB)");

    // A second log replaces the first; a device without the permission, or not trusted, writes nothing.
    requests->vpnLog(phone(), "short");
    std::ifstream again(file);
    std::stringstream second;
    second << again.rdbuf();
    EXPECT_EQ(second.str(), "short");
    auto other = phone();
    // With a fingerprint of its own, a log accepted by mistake would make a second file instead of
    // overwriting the first, and the count below would show it.
    other.fingerprint = "zz";
    other.privateNetwork = false;
    requests->vpnLog(other, "x");
    other.privateNetwork = true;
    other.trusted = false;
    requests->vpnLog(other, "x");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().extension() == ".log") ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qm::host

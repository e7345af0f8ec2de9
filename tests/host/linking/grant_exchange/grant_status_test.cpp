// The grant status report and its file: the report's keys and values for a courier with a
// network, linked cards, a grant and paired devices; the file's mode, and that it is written
// only when its bytes change, and again after a write that failed.
#include "host/linking/grant_exchange/grant_status.h"
#include "host/linking/grant_exchange/permission_summary.h"
#include "kit/runtime/manual_executor.h"
#include "tests/kit/grants/grants_fixtures.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qm::host {
namespace {

using grants::test::at;
using grants::test::Device;
using json = nlohmann::json;

// The flags are not passed in the order they are printed. The fourth is Private network and the
// fifth Console, yet the text puts both after Clipboard and Files, which come from the last two.
// Here flags four and five are false, so exactly those two names move to the second line.
TEST(PermissionSummary, AllowedThenRefusedInTheirFixedOrder) {
    EXPECT_EQ(permissionSummary(wire::DevicePermissions(true, true, true, false, false, true, true)),
              "Allows: Screen, Sound, Mouse and keyboard, Clipboard, Files\nNot allowed: Private network, Console");
    // With nothing refused, the "Not allowed" line is left out along with its line break; with
    // nothing allowed, the text starts at "Not allowed".
    EXPECT_EQ(permissionSummary(wire::DevicePermissions(true, true, true, true, true, true, true)),
              "Allows: Screen, Sound, Mouse and keyboard, Clipboard, Files, Private network, Console");
    EXPECT_EQ(permissionSummary(wire::DevicePermissions(false, false, false, false, false, false, false)),
              "Not allowed: Screen, Sound, Mouse and keyboard, Clipboard, Files, Private network, Console");
}

// No expiry is set here, which is what the checks on "expires" further down rely on.
grants::Invitation invitation(const Device& phone, grants::Targets targets) {
    grants::Invitation inv;
    inv.subject = grants::Subject{"Phone", phone.key, phone.networkKey};
    inv.targets = std::move(targets);
    inv.permissions = wire::DevicePermissions(true, true, true, true, false, true, true);
    return inv;
}

std::string hex(const grants::Bytes& key) { return grants::GrantBook::hexPairs(key); }

TEST(GrantStatusReport, TheTenKeysAndWhatTheyHold) {
    const Device me(1), phone(9), unknownMac(50);
    grants::GrantCourier courier(std::nullopt, me.key, "Alpha", at());
    pairing::HostPairingState pairing;

    // Before any network: null, and every list present and empty.
    auto empty = json::parse(grantStatusReport(courier, pairing, "Alpha"));
    std::vector<std::string> keys;
    // A nlohmann object iterates its keys sorted, so the expected list is alphabetical whatever
    // order the report adds them in. Comparing the whole list also catches an extra key.
    for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "computers", "deviceKey", "macs", "name", "network", "owners",
                                              "ownersByLink", "paired", "texts"}));
    EXPECT_TRUE(empty["network"].is_null());
    for (const char* list : {"access", "computers", "macs", "owners", "ownersByLink", "paired", "texts"}) {
        EXPECT_EQ(empty[list], json::array()) << list;
    }
    EXPECT_EQ(empty["deviceKey"], hex(me.key));
    EXPECT_EQ(empty["name"], "Alpha");

    // A grant for all computers and one for a computer this courier has no card of.
    ASSERT_TRUE(courier.invite(invitation(phone, grants::Targets::all()), me.seedBytes(), at(1)));
    // Inviting also gives the courier its network, which was null in the empty report. The checks
    // below expect the grant for all computers at index 0 of "texts" and this one at index 1.
    ASSERT_TRUE(courier.invite(invitation(Device(10), grants::Targets::only({unknownMac.key})), me.seedBytes(), at(2)));
    // This peer has neither a reach nor a granting computer. Its entry is later compared as a
    // whole object, so both keys must be absent, not null.
    channel::TrustedPeer plain(Device(11).key, "Plain", at());
    channel::TrustedPeer reaching(phone.key, "Phone", at());
    reaching.reach = channel::InviteReach::all();
    channel::TrustedPeer granted(Device(12).key, "Guest", at());
    granted.grantedBy = unknownMac.key;
    granted.reach = channel::InviteReach::only({unknownMac.key});
    // The "paired" checks go by index and so depend on this order.
    pairing.peers = {plain, reaching, granted};

    const auto report = json::parse(grantStatusReport(courier, pairing, "Alpha"));
    EXPECT_EQ(report["network"], hex(*courier.book().network()));
    EXPECT_FALSE(report["owners"].empty());
    // Stops the test before the indexing below: on a const json, reading past the end of an array
    // is undefined.
    ASSERT_EQ(report["texts"].size(), 2u);
    const auto& all = report["texts"][0];
    EXPECT_EQ(all["kind"], "grant");
    EXPECT_EQ(all["targets"], "all");
    EXPECT_EQ(all["subject"], hex(phone.key));
    // Asked with contains because looking up a missing key on a const json is undefined. A text
    // without an expiry omits the key, while an entry of "access" carries it as null.
    EXPECT_FALSE(all.contains("expires"));
    EXPECT_EQ(all["delivery"], json::array());  // no cards yet
    // A limited target list is an array of hex keys even for one computer, and a key without a
    // card is still listed.
    EXPECT_EQ(report["texts"][1]["targets"], json::array({hex(unknownMac.key)}));
    EXPECT_EQ(report["texts"][1]["delivery"], json::array());
    ASSERT_GE(report["access"].size(), 1u);
    for (const auto& entry : report["access"]) {
        if (entry["deviceKey"] != hex(phone.key)) continue;
        // Follows from the flags in invitation(): only the fifth is false, so Console alone is
        // refused.
        EXPECT_EQ(entry["allows"], "Allows: Screen, Sound, Mouse and keyboard, Clipboard, Files, Private network\nNot allowed: Console");
        EXPECT_TRUE(entry["expires"].is_null());
    }
    EXPECT_EQ(report["paired"][0], json({{"name", "Plain"}, {"deviceKey", hex(Device(11).key)}}));
    EXPECT_EQ(report["paired"][1]["reach"], "all");
    EXPECT_EQ(report["paired"][2]["grantedBy"], hex(unknownMac.key));
    EXPECT_EQ(report["paired"][2]["reach"], json::array({hex(unknownMac.key)}));
}

// A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
// below.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GrantStatusWriter, PrivateFileWrittenOnlyWhenItChanges) {
    test::TempDir dir;
    runtime::ManualExecutor executor;
    // The test never creates this folder itself.
    const auto folder = std::filesystem::path(dir.path()) / "Quillmere Host";
    GrantStatusWriter writer(executor, folder);
    // The manual executor runs nothing on its own, so work posted to it waits for runReady. Each
    // look at the file comes after a settle.
    const auto settle = [&] {
        writer.drain();
        executor.runReady();
    };
    writer.write("{\n  \"a\": 1\n}");
    settle();
    struct stat first{};
    ASSERT_EQ(::stat(writer.file().c_str(), &first), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(first.st_mode & 0777, 0600);
    EXPECT_EQ(readAll(writer.file()), "{\n  \"a\": 1\n}");

    // The same bytes again: the file is not touched, even when it was changed meanwhile.
    std::ofstream(writer.file()) << "changed";
    // The writer compares with the bytes it last wrote, not with what the file holds now;
    // otherwise "changed" would be replaced.
    writer.write("{\n  \"a\": 1\n}");
    settle();
    EXPECT_EQ(readAll(writer.file()), "changed");

    // A write that fails (the folder became a file) is tried again with the same bytes.
    std::filesystem::remove_all(folder);
    std::ofstream(folder.string()) << "in the way";
    // The bytes must differ from the last ones written, or the writer would skip them and no
    // failure would occur.
    writer.write("{\n  \"a\": 2\n}");
    settle();
    std::filesystem::remove(folder);
    // Only a successful write counts as the last one. If the failed attempt had been remembered,
    // this call would be skipped and the file would not exist.
    writer.write("{\n  \"a\": 2\n}");
    settle();
    EXPECT_EQ(readAll(writer.file()), "{\n  \"a\": 2\n}");
    // The earlier file went with its folder, so this checks the mode of a newly created one.
    struct stat second{};
    ASSERT_EQ(::stat(writer.file().c_str(), &second), 0);
    EXPECT_EQ(second.st_mode & 0777, 0600);
    // No temporary file is left behind.
    std::size_t files = 0;
    // Each regular file adds one, as the bool converts to 0 or 1.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace qm::host

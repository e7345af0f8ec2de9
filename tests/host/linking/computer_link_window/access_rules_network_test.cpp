// The access rules editor over the real network service: what it saves reaches the daemon's
// peers file and the stored rules; a refused list changes neither.
#include "host/linking/computer_link_window/access_rules_editor.h"
#include "tests/host/network/network_service/network_service_fixture.h"

#include <QLineEdit>
#include <QRadioButton>

namespace qm::host::link {
namespace access_rules_network_test {

using test::key;
using test::peer;

class AccessRulesOverTheNetwork : public test::NetworkServiceFixture {};

TEST_F(AccessRulesOverTheNetwork, TheEditorWritesThePeersFileAndARefusalWritesNothing) {
    auto& service = running();
    // The same key links the peer, looks up its rules and, as hex, names its entry in the peers
    // file and in the stored dictionary.
    const auto studio = key(0xC3, 0x01);
    ASSERT_FALSE(service.linkComputer(peer("Studio", studio, "192.168.50.9:47200")));
    // Drained so that work queued by the link is done before the file is read below. A late write
    // could otherwise pass for one made by the refused list.
    executor_.runReady();
    ComputerAccessButton button(
        "Studio",
        [&] {
            // A computer without an entry reads as an empty list, which the button shows as
            // "Access: Everything".
            const auto found = service.accessRules().find(studio);
            return found == service.accessRules().end() ? std::vector<std::string>{} : found->second;
        },
        [&](const std::vector<std::string>& rules) -> std::optional<std::string> {
            // An error comes back as text for the editor to show; nullopt means the rules were
            // taken.
            if (auto error = service.setAccessRules(rules, studio)) return std::string(errorText(*error));
            return std::nullopt;
        });
    EXPECT_EQ(button.text(), "Access: Everything");
    const std::string before = test::readText(serviceFile("peers.json"));
    ASSERT_FALSE(before.empty());

    button.click();
    ASSERT_TRUE(button.editor());
    auto* editor = button.editor();
    editor->some->setChecked(true);
    // One good entry and one bad: the list is refused as a whole, so port 22 is not saved by
    // itself.
    editor->ports->setText("22, ssh");
    editor->saveChoice();  // as Return does
    EXPECT_EQ(editor->problem(), QString::fromUtf8("That isn\u2019t a list of ports. Write numbers like 22, 8765, or udp:5353."));
    executor_.runReady();
    EXPECT_EQ(test::readText(serviceFile("peers.json")), before);
    // A missing dictionary and an empty one both count as nothing stored.
    EXPECT_FALSE(settings_->dictionary(meshAccessRulesKey) && settings_->dictionary(meshAccessRulesKey)->size());

    // The second 22 is dropped and the typed order kept, giving tcp:22 and tcp:8765.
    editor->ports->setText("22, 8765, 22");
    editor->saveChoice();
    executor_.runReady();
    EXPECT_FALSE(button.editor());
    EXPECT_EQ(button.text(), "Access: TCP 22, 8765");
    const auto peers = peersFile();
    // Without this flag the loop would pass silently if the peer had no entry at all.
    bool found = false;
    for (const auto& entry : peers["peers"]) {
        if (entry.value("public_key", "") != mesh::hexKey(studio)) continue;
        found = true;
        EXPECT_EQ(entry["allow"], nlohmann::json::array({"tcp:22", "tcp:8765"})) << entry.dump();
    }
    EXPECT_TRUE(found) << peers.dump(2);
    const auto stored = settings_->dictionary(meshAccessRulesKey);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->count(mesh::hexKey(studio)));
}

}  // namespace access_rules_network_test
}  // namespace qm::host::link

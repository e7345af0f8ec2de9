// Every sentence the kit writes for a person (a phone's advice after a failed connection, the
// health of a device's route, the running-on-its-own checklist, the hand-in dialogs, the deck's
// titles, the login errors of a viewer) speaks of a Linux computer: none names the other
// desktop's things. Each source is walked over all its cases, so a new case is checked too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/wording/linux_words.h"
#include "kit/connecting/connection_diagnosis.h"
#include "kit/connecting/multi_path_connector.h"
#include "kit/files/saved_mac.h"
#include "kit/input/host_platform.h"
#include "kit/input/macro_step.h"
#include "kit/input/shortcut_catalog.h"
#include "kit/input/touch_bar_catalog.h"
#include "kit/mesh/device_health.h"
#include "kit/pairing/computer_invite.h"
#include "kit/pairing/invite_key_store.h"
#include "kit/wire/pairing_records.h"
#include "kit/reach/hole_punching.h"
#include "kit/rfb/rfb_auth.h"
#include "kit/router/reachability_verdict.h"
#include "kit/text/text_rules.h"
#include "kit/transfers/hand_in.h"
#include "kit/unattended/unattended_advice.h"

namespace qm::host::wording {
namespace {

void expectLinux(const std::vector<std::string>& sentences) {
    for (const auto& sentence : sentences) {
        EXPECT_FALSE(sentence.empty());
        EXPECT_FALSE(holdsForeignWords(sentence)) << sentence;
    }
}

TEST(KitSentences, ConnectionAdviceInEveryModeSpeaksLinux) {
    using reach::ConnectionDiagnoses;
    std::vector<std::string> sentences{std::string(ConnectionDiagnoses::sameRouterNote),
                                       std::string(reach::MultiPathConnector::otherDeviceText)};
    for (const auto diagnosis : ConnectionDiagnoses::allCases)
        for (const auto mode : files::ConnectionModes::allCases)
            for (const bool relayOff : {false, true})
                sentences.push_back(ConnectionDiagnoses::advice(diagnosis, mode, relayOff));
    for (const auto mode : files::ConnectionModes::allCases)
        sentences.emplace_back(files::ConnectionModes::displayName(mode));
    expectLinux(sentences);
}

TEST(KitSentences, ReachAndRouteHealthSpeakLinux) {
    std::vector<std::string> sentences{std::string(reach::HolePunching::explanation),
                                       std::string(reach::ReachabilityVerdict::twoRoutersReason),
                                       std::string(reach::ReachabilityVerdict::carrierGradeReason),
                                       std::string(reach::ReachabilityVerdict::noForwardReason),
                                       std::string(reach::ReachabilityVerdict::noNetworkReason)};
    for (const char* kind : {"open", "endpoint-independent", "address-dependent", "symmetric"}) {
        const auto outlook = reach::HolePunching::outlook(true, std::string(kind));
        if (!outlook.reason.empty()) sentences.push_back(outlook.reason);
    }
    for (const char* hint : {"trying", "allow-relay", "away-off", "not-there", "no-address", "router-here",
                             "router-there", "ports", "no-answer"})
        for (const char* route : {"direct", "relay", "device", "service", "none"}) {
            mesh::DeviceHealth health{route, std::nullopt, std::string(hint)};
            const auto text = health.hintText();
            ASSERT_TRUE(text) << hint;
            sentences.push_back(*text);
            sentences.push_back(health.routeText([](const std::string&) { return std::nullopt; }));
        }
    expectLinux(sentences);
}

TEST(KitSentences, TheRunningOnItsOwnChecklistSpeaksLinuxInEveryState) {
    using unattended::UnattendedFacts;
    using unattended::WaylandAccess;
    std::vector<std::optional<WaylandAccess>> desktops{std::nullopt};
    for (const auto asking : {WaylandAccess::Asking::nobody, WaylandAccess::Asking::dialogEachStart,
                              WaylandAccess::Asking::grantedHere})
        for (const bool screen : {false, true})
            for (const bool control : {false, true}) desktops.push_back(WaylandAccess{asking, screen, control});
    std::vector<std::string> sentences;
    for (const std::optional<bool> passphrase : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)})
        for (const std::optional<bool> power : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)})
            for (const bool on : {false, true})
                for (const auto& desktop : desktops) {
                    UnattendedFacts f;
                    f.networkService = f.autoLogin = f.remoteLogin = f.screenSharing = on;
                    f.authRestart = !on;
                    f.fileVault = passphrase;
                    f.restartAfterPowerFailure = power;
                    f.wayland = desktop;
                    sentences.push_back(unattended::UnattendedAdvice::summary(f));
                    for (const auto& line : unattended::UnattendedAdvice::lines(f)) {
                        sentences.push_back(line.title);
                        sentences.push_back(line.detail);
                        if (line.fix) sentences.push_back(*line.fix);
                    }
                }
    expectLinux(sentences);
}

TEST(KitSentences, DialogsInvitesAndLoginsSpeakLinuxAroundTheNamesGiven) {
    using transfers::HandIn;
    // Devices named after the other desktop's things: their names stay, marked as given.
    const std::vector<std::string> paths{"/home/ann/Finder notes.txt", "/home/ann/b.txt"};
    const std::vector<transfers::FileReceivingPhone> phones{{"p1", "Work iPhone", nullptr, true},
                                                            {"p2", "Kitchen iPad", nullptr, false}};
    std::vector<transfers::HandInDialog> dialogs{HandIn::confirmation(paths, std::string("Work iPhone")),
                                      HandIn::confirmation({paths[0]}, std::nullopt),
                                      HandIn::phoneChoice(paths, phones),
                                      HandIn::phoneChoice({paths[0]}, phones),
                                      HandIn::noPhone({}, "Studio Mac"),
                                      HandIn::noPhone({"Work iPhone"}, "Studio Mac"),
                                      HandIn::noPhone({"Work iPhone", "Kitchen iPad"}, "Studio Mac")};
    std::vector<std::string> sentences;
    for (const auto& dialog : dialogs) {
        sentences.push_back(dialog.title);
        sentences.push_back(dialog.message);
    }
    sentences.emplace_back(pairing::ComputerInvite::invalidText);
    // A computer saved from an invite without a name is named by its kind.
    const pairing::PairingInvite unnamed;
    sentences.push_back(files::SavedMac::fromInvite(unnamed, coding::Uuid::random()).name);
    sentences.push_back(channel::savedMacFromInvite(unnamed, coding::Uuid::random()).name);
    // A viewer's login refused for the computer's bad key.
    const std::vector<std::uint8_t> prime(128, 0xFF), key(128, 1);
    const auto refused = rfb::RFBAuth::ardResponse(1, prime, key, "ann", "pw");
    ASSERT_FALSE(refused);
    sentences.push_back(refused.error().text);
    expectLinux(sentences);
}

TEST(KitSentences, TheDeckNamesThisDesktopsActions) {
    using input::HostPlatform;
    std::vector<std::string> sentences;
    for (const auto platform : input::host_platform::allCases) {
        sentences.emplace_back(input::host_platform::noun(platform));
        for (auto action = int(wire::MacAction::missionControl); action <= int(wire::MacAction::notificationCenter);
             ++action)
            if (const auto title = input::actionTitle(wire::MacAction(action), platform)) sentences.emplace_back(*title);
    }
    for (const auto& button : input::ShortcutCatalog::all()) {
        sentences.push_back(button.title);
        // The chord under a button's title and in a macro's list: the keys the desktop receives.
        if (const auto chord = button.command.chord(HostPlatform::mac)) sentences.push_back(*chord);
        if (const auto* keys = std::get_if<input::KeysCase>(&button.command.value))
            sentences.push_back(input::MacroStep{*keys}.summary());
    }
    for (const auto* strip : {&input::TouchBarCatalog::controlStrip(), &input::TouchBarCatalog::pcControlStrip(),
                              &input::TouchBarCatalog::compactStrip()})
        for (const auto& button : *strip) sentences.push_back(button.title);
    for (const char* app : {"com.apple.Terminal", "com.apple.dt.Xcode", "com.apple.Safari"})
        for (const auto& button : input::TouchBarCatalog::strip(std::string_view(app)).app)
            sentences.push_back(button.title);
    expectLinux(sentences);
}

}  // namespace
}  // namespace qm::host::wording

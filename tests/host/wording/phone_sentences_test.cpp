// Every sentence the host or the network service sends a phone or a viewing computer to show
// (refusals, reasons, console, lock and desktop-sharing texts, the restart's answers, the notes on
// actions not done) speaks of this computer as a Linux computer: none names the other desktop's
// things. The service's restart answers are made by its own decision for each state of the
// machine; the host's are its named texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/control/control.h"
#include "host/sharing/desktop_sharing/sharing_parts.h"
#include "host/services/lock/mac_lock.h"
#include "host/services/restart/mac_restart.h"
#include "host/wiring/action_runner.h"
#include "host/wording/linux_words.h"
#include "kit/input/shortcut_catalog.h"
#include "kit/pairing/roster_names.h"
#include "kit/wire/console_messages.h"
#include "kit/wire/screen_messages.h"
#include "kit/wire/state_messages.h"

namespace qm::host::wording {
namespace {

namespace control = quillmered::control;

// A machine in one state for the service's restart decision.
class Machine final : public control::Machine {
public:
    Machine(std::optional<bool> passphrase, bool unlocks, std::optional<std::string> failure)
        : passphrase_(passphrase), unlocks_(unlocks), failure_(std::move(failure)) {}
    std::optional<bool> filevault_on() const override { return passphrase_; }
    bool supports_authrestart() const override { return unlocks_; }
    std::optional<std::string> authrestart(const std::string&) const override { return failure_; }
    std::optional<std::string> restart() const override { return failure_; }

private:
    std::optional<bool> passphrase_;
    bool unlocks_;
    std::optional<std::string> failure_;
};

// What the service answers a restart request in every state it refuses one.
std::vector<std::string> serviceRefusals() {
    struct State {
        std::optional<bool> passphrase;
        bool unlocks;
        std::optional<std::string> failure;
        std::string request;
    };
    const std::string plain = R"({"restart":{}})", withPassword = R"({"restart":{"user":"a","password":"p"}})";
    const State states[] = {
        {false, false, {}, "{}"},                              // not understood
        {false, false, std::string("reboot failed"), plain},   // the restart failed
        {std::nullopt, false, {}, plain},                      // crypttab unreadable
        {true, false, {}, plain},                              // a boot passphrase it can't pass
        {true, true, {}, plain},                               // the passphrase needed
        {true, true, {}, R"({"restart":{"password":"p"}})"},   // no user
        {true, true, std::string("bad password"), withPassword},
        {true, true, std::string("unlock failed"), withPassword},
    };
    std::vector<std::string> out;
    for (const auto& s : states) {
        control::Shared shared(std::make_unique<Machine>(s.passphrase, s.unlocks, s.failure));
        const auto answer = control::decide(s.request, shared);
        EXPECT_FALSE(answer.ok) << s.request;
        out.push_back(answer.error);
    }
    // Busy with another, and past the limit of restarts in a minute.
    control::Shared shared(std::make_unique<Machine>(false, false, std::nullopt));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(control::decide(plain, shared).ok);
    out.push_back(control::decide(plain, shared).error);
    control::Shared locked(std::make_unique<Machine>(true, true, std::nullopt));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(control::decide(withPassword, locked).ok);
    out.push_back(control::decide(withPassword, locked).error);
    locked.busy = true;
    out.push_back(control::decide(plain, locked).error);
    return out;
}

TEST(PhoneSentences, NoneSpeaksOfTheOtherDesktop) {
    using namespace wire::msg;
    std::vector<std::string> sentences = serviceRefusals();
    for (const std::string_view text :
         {lock_text::tooManyTries, lock_text::needsAccessibility, lock_text::onlyPermanentRestart,
          lock_text::passwordRefused, lock_text::serviceUnreachable, console_text::enableConsole,
          console_text::consoleOff, console_text::consoleTurnedOff, console_text::sharingPaused,
          console_text::storageUnavailable, console_text::scriptsOff, console_text::otherDevice,
          console_text::notRunning, console_text::tooManyShells, console_text::couldNotStartPrefix,
          console_text::accessRemoved, console_text::temporaryAccessNoKey, file_refusal::transfersOff,
          file_refusal::uploadInProgress, file_refusal::offerUnavailable, file_refusal::noSpaceReserved,
          file_refusal::idTaken, desktop_detail::comparePrompt, desktop_detail::waitingApproval,
          desktop_detail::enableAccessibility, desktop_detail::controlTurnedDown, desktop_detail::openingShared,
          desktop_detail::tookBackControl, desktop_detail::sharingEnded, desktop_detail::noDisplay,
          desktop_detail::notTakingRequests})
        sentences.emplace_back(text);
    // What desktop sharing tells a viewing computer.
    for (const std::string_view text :
         {desktop::unavailable, desktop::alreadyConnected, desktop::connectedAgain, desktop::screenRecordingOff,
          desktop::captureStopped, desktop::viewerDisconnected, desktop::displayUnavailable, desktop::keptControl,
          desktop::offerConnecting, desktop::offerUnreachable, desktop::offerClosed, desktop::offerWaiting,
          desktop::offerExpired, desktop::offerForgotten, desktop::offerStopped})
        sentences.emplace_back(text);
    for (const char* text : {restart_text::unavailable, restart_text::denied, restart_text::notUnderstood,
                             restart_text::passwordRefused, lock_reason::tooManyTries, lock_reason::stillLocked})
        sentences.emplace_back(text);
    // The deck's buttons as this host offers them (their titles), and the name a computer's own
    // name cleans to when nothing of it is left.
    for (const auto& button : input::ShortcutCatalog::all()) sentences.push_back(button.title);
    // The titles of the host's note for an action this desktop did not do.
    for (auto action = int(wire::MacAction::missionControl); action <= int(wire::MacAction::notificationCenter); ++action)
        sentences.push_back(services::notDoneTitle(wire::MacAction(action)));
    sentences.push_back(pairing::cleanedRosterName("\xF0\x9F\x8D\x8E").name);
    for (const auto& sentence : sentences) {
        EXPECT_FALSE(sentence.empty());
        EXPECT_FALSE(holdsForeignWords(sentence)) << sentence;
        EXPECT_EQ(sentence.find("menu bar"), std::string::npos) << sentence;
    }
    // The check itself finds what it looks for.
    EXPECT_TRUE(holdsForeignWords("The Mac is already handling a restart."));
    EXPECT_TRUE(holdsForeignWords("FileVault is on: the password is needed."));
}

}  // namespace
}  // namespace qm::host::wording

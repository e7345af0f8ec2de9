#include <gtest/gtest.h>

#include "kit/unattended/unattended_advice.h"

namespace qm::unattended {
namespace {

using Status = UnattendedLine::Status;

UnattendedFacts favourable() {
    UnattendedFacts f;
    f.networkService = true;
    f.fileVault = false;
    f.autoLogin = true;
    f.restartAfterPowerFailure = true;
    f.remoteLogin = true;
    f.screenSharing = true;
    return f;
}

std::string statuses(const UnattendedFacts& f) {
    std::string out;
    for (const auto& l : UnattendedAdvice::lines(f)) {
        out += l.id + ":";
        out += l.status == Status::good ? "good " : l.status == Status::caution ? "caution " : "problem ";
    }
    return out;
}

TEST(UnattendedAdvice, VerdictsAndSummaries) {
    const std::string ready = "Ready to run on its own.";
    const std::string mayNot = "This computer may not come back after a restart.";
    const std::string fromPhone = "Comes back after a restart from your phone; after a power cut it needs someone at the computer.";
    const std::string someWays = "Comes back after a restart; some ways in need setting up.";
    auto with = [](void (*change)(UnattendedFacts&)) {
        auto f = favourable();
        change(f);
        return f;
    };
    const struct {
        UnattendedFacts facts;
        std::string statuses;
        std::string summary;
    } cases[] = {
        {favourable(), "network:good filevault:good autologin:good power:good ssh:good screen:good ", ready},
        {with([](UnattendedFacts& f) { f.restartAfterPowerFailure.reset(); }),
         "network:good filevault:good autologin:good ssh:good screen:good ", ready},
        {with([](UnattendedFacts& f) { f.fileVault = true; f.authRestart = true; }),
         "network:good filevault:caution autologin:good power:good ssh:good screen:good ", fromPhone},
        {with([](UnattendedFacts& f) { f.fileVault = true; f.authRestart = false; }),
         "network:good filevault:problem autologin:good power:good ssh:good screen:good ", mayNot},
        {with([](UnattendedFacts& f) { f.networkService = false; }),
         "network:problem filevault:good autologin:good power:good ssh:good screen:good ", mayNot},
        {with([](UnattendedFacts& f) { f.restartAfterPowerFailure = false; f.remoteLogin = false; }),
         "network:good filevault:good autologin:good power:caution ssh:caution screen:good ", someWays},
        {with([](UnattendedFacts& f) { f.fileVault.reset(); }),
         "network:good filevault:caution autologin:good power:good ssh:good screen:good ", someWays},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statuses(c.facts), c.statuses);
        EXPECT_EQ(UnattendedAdvice::summary(c.facts), c.summary) << c.statuses;
    }
}

// On Wayland a seventh row says whether the screen and control are there with nobody at the
// computer, by who allows them there.
TEST(UnattendedAdvice, TheScreenAndControlOnWayland) {
    using Access = WaylandAccess;
    const std::string common = "network:good filevault:good autologin:good power:good ssh:good screen:good ";
    const struct {
        std::optional<Access> access;
        std::string last;  // the seventh row's verdict, empty for none
        std::string summary;
        std::string detailHas;
        bool fix;
    } cases[] = {
        {std::nullopt, "", "Ready to run on its own.", "", false},
        {Access{Access::Asking::nobody, false, false}, "wayland:good ", "Ready to run on its own.",
         "without asking anyone", false},
        {Access{Access::Asking::grantedHere, true, true}, "wayland:good ", "Ready to run on its own.",
         "with nobody at it", false},
        {Access{Access::Asking::grantedHere, true, false}, "wayland:problem ", "This computer may not come back after a restart.",
         "Remote control is not allowed yet", true},
        {Access{Access::Asking::grantedHere, false, false}, "wayland:problem ", "This computer may not come back after a restart.",
         "Screen sharing is not allowed yet", true},
        {Access{Access::Asking::dialogEachStart, true, true}, "wayland:caution ",
         "Comes back after a restart; some ways in need setting up.", "each time Quillmere Host starts", true},
    };
    for (const auto& c : cases) {
        auto f = favourable();
        f.wayland = c.access;
        EXPECT_EQ(statuses(f), common + c.last);
        EXPECT_EQ(UnattendedAdvice::summary(f), c.summary) << c.last;
        const auto lines = UnattendedAdvice::lines(f);
        if (!c.access) continue;
        EXPECT_NE(lines.back().detail.find(c.detailHas), std::string::npos) << lines.back().detail;
        EXPECT_EQ(lines.back().fix.has_value(), c.fix) << c.last;
    }
}

TEST(UnattendedAdvice, FixesFollowDiskEncryption) {
    auto f = favourable();
    f.autoLogin = false;
    f.fileVault.reset();
    auto lines = UnattendedAdvice::lines(f);
    EXPECT_EQ(lines[1].detail,
              "Quillmere couldn't tell whether a disk asks for a passphrase at start-up (/etc/crypttab can't be read).");
    EXPECT_FALSE(lines[1].fix);
    EXPECT_EQ(lines[2].fix, "Settings \u203A Users \u203A Automatic Login (or your display manager's autologin setting).");
    f.fileVault = true;
    f.authRestart = true;
    lines = UnattendedAdvice::lines(f);
    EXPECT_EQ(lines[2].fix, "Automatic login needs a disk that unlocks without a password at start-up.");
    EXPECT_EQ(lines[1].fix, "For computers that must come back by themselves, let the disk unlock without a password at start-up "
                            "(systemd-cryptenroll can bind it to the TPM).");
    f.remoteLogin = f.screenSharing = false;
    lines = UnattendedAdvice::lines(f);
    EXPECT_EQ(lines[4].fix, "Install and start the SSH server: sudo apt install openssh-server.");
    EXPECT_EQ(lines[5].detail, "Off: with nobody logged in, there's no way to see the login window from your phone.");
}

}  // namespace
}  // namespace qm::unattended

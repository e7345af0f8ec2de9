#include <gtest/gtest.h>

#include "kit/unattended/unattended_advice.h"

namespace qm::unattended {
namespace {

using Status = UnattendedLine::Status;

UnattendedFacts favourable() { return {true, false, false, true, true, true, true}; }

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
    const std::string mayNot = "This Mac may not come back after a restart.";
    const std::string fromPhone = "Comes back after a restart from your phone; after a power cut it needs someone at the Mac.";
    const std::string someWays = "Comes back after a restart; some ways in need setting up.";
    auto with = [](auto change) {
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
        {with([](auto& f) { f.restartAfterPowerFailure.reset(); }),
         "network:good filevault:good autologin:good ssh:good screen:good ", ready},
        {with([](auto& f) { f.fileVault = true; f.authRestart = true; }),
         "network:good filevault:caution autologin:good power:good ssh:good screen:good ", fromPhone},
        {with([](auto& f) { f.fileVault = true; f.authRestart = false; }),
         "network:good filevault:problem autologin:good power:good ssh:good screen:good ", mayNot},
        {with([](auto& f) { f.networkService = false; }),
         "network:problem filevault:good autologin:good power:good ssh:good screen:good ", mayNot},
        {with([](auto& f) { f.restartAfterPowerFailure = false; f.remoteLogin = false; }),
         "network:good filevault:good autologin:good power:caution ssh:caution screen:good ", someWays},
        {with([](auto& f) { f.fileVault.reset(); }),
         "network:good filevault:caution autologin:good power:good ssh:good screen:good ", someWays},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statuses(c.facts), c.statuses);
        EXPECT_EQ(UnattendedAdvice::summary(c.facts), c.summary) << c.statuses;
    }
}

TEST(UnattendedAdvice, FixesFollowFileVault) {
    auto f = favourable();
    f.autoLogin = false;
    f.fileVault.reset();
    auto lines = UnattendedAdvice::lines(f);
    EXPECT_EQ(lines[1].detail, "Quillmere couldn't tell whether FileVault is on.");
    EXPECT_FALSE(lines[1].fix);
    EXPECT_EQ(lines[2].fix, "System Settings \u203A Users & Groups \u203A Automatically log in as.");
    f.fileVault = true;
    f.authRestart = true;
    lines = UnattendedAdvice::lines(f);
    EXPECT_EQ(lines[2].fix, "Automatic login needs FileVault off (System Settings \u203A Users & Groups).");
    EXPECT_EQ(lines[1].fix, "For Macs that must come back by themselves, turn FileVault off in System Settings \u203A Privacy & Security.");
    f.remoteLogin = f.screenSharing = false;
    lines = UnattendedAdvice::lines(f);
    EXPECT_EQ(lines[4].fix, "System Settings \u203A General \u203A Sharing \u203A Remote Login.");
    EXPECT_EQ(lines[5].detail, "Off: with nobody logged in, there's no way to see the login window from your phone.");
}

}  // namespace
}  // namespace qm::unattended

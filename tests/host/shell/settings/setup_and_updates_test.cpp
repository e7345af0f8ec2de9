// The setup window's steps, its copy to the system's place through a polkit stand-in, the login
// item's autostart entry, the linked computer row's connection test and the update gate.
#include "host/shell/settings/linked_computer.h"
#include "host/shell/settings/login_item.h"
#include "host/shell/settings/setup_steps.h"
#include "host/shell/settings/updater.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace qm::host::views {
namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string& name) {
    auto folder = fs::temp_directory_path() / ("qm-settings-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path) << text;
    if (executable) ::chmod(path.c_str(), 0755);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SetupWindow, StepsAndTheFinishButton) {
    SetupFacts facts;
    auto steps = setupSteps(facts);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].title, "Move to Applications");
    EXPECT_EQ(steps[4].title, "Pair your iPhone or iPad");
    for (const auto& step : steps) EXPECT_FALSE(step.done) << step.title;
    EXPECT_FALSE(steps[3].note);
    EXPECT_EQ(finishTitle(facts), "Finish Later");

    facts.installed = true;
    facts.screenRecording = true;
    facts.accessibility = true;
    facts.relay.answer(false, coding::Date::fromUnixSeconds(1'800'000'000));
    facts.pairedDevices = 1;
    steps = setupSteps(facts);
    ASSERT_EQ(steps.size(), 4u);
    for (const auto& step : steps) EXPECT_TRUE(step.done) << step.title;
    EXPECT_EQ(steps[2].note->rfind("This Mac doesn\u2019t use Quillmere\u2019s relay.", 0), 0u);
    EXPECT_EQ(finishTitle(facts), "Done");
    facts.relay.answer(true, coding::Date::fromUnixSeconds(1'800'000'100));
    EXPECT_EQ(setupSteps(facts)[2].note->rfind("Quillmere\u2019s relay is allowed.", 0), 0u);

    // Any one condition missing keeps "Finish Later".
    for (int missing = 0; missing < 5; ++missing) {
        SetupFacts partial = facts;
        if (missing == 0) partial.installed = false;
        if (missing == 1) partial.screenRecording = false;
        if (missing == 2) partial.accessibility = false;
        if (missing == 3) partial.relay = {};
        if (missing == 4) partial.pairedDevices = 0;
        EXPECT_EQ(finishTitle(partial), "Finish Later") << missing;
    }
    facts.sharingPaused = true;
    EXPECT_FALSE(setupSteps(facts).back().actionEnabled);
    EXPECT_TRUE(initialInvitePermissions(true).privateNetwork());
    EXPECT_FALSE(initialInvitePermissions(false).privateNetwork());
    EXPECT_FALSE(initialInvitePermissions(true).console());
}

// The rows shown are numbered 1, 2, 3… in order on every desktop, with the copy step there or
// not: a left-out step leaves no gap.
TEST(SetupWindow, TheShownStepsAreNumberedInOrder) {
    for (const bool installed : {false, true}) {
        for (int desktop = 0; desktop < 4; ++desktop) {
            SetupFacts facts;
            facts.installed = installed;
            facts.systemDialogs = desktop == 1;
            facts.grantedHere = desktop == 2;
            facts.wayland = desktop == 3;
            facts.screenRecording = facts.accessibility = true;
            const auto steps = setupSteps(facts);
            ASSERT_EQ(steps.size(), installed ? 4u : 5u);
            for (std::size_t i = 0; i < steps.size(); ++i)
                EXPECT_EQ(steps[i].number, int(i + 1)) << steps[i].title << ", installed " << installed << ", desktop " << desktop;
        }
    }
}

// Where the desktop asks in dialogs of its own (a Wayland portal's), the two permission steps say
// so, and while a dialog is open its step says what to answer and what a refusal does, with its
// button off so that a second dialog is not asked for; after a refusal it says what that left.
TEST(SetupWindow, SystemDialogsSayWhatToAnswer) {
    SetupFacts facts;
    facts.installed = true;
    facts.systemDialogs = true;
    auto steps = setupSteps(facts);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_NE(steps[0].detail.find("The system asks once which screen to share."), std::string::npos);
    EXPECT_NE(steps[1].detail.find("The system asks each time Quillmere Host starts."), std::string::npos);
    for (int i : {0, 1}) {
        EXPECT_FALSE(steps[i].note) << i;
        EXPECT_TRUE(steps[i].actionEnabled) << i;
    }
    facts.screenDialogOpen = true;
    steps = setupSteps(facts);
    EXPECT_EQ(steps[0].note, std::string(screenDialogNote));
    EXPECT_FALSE(steps[0].actionEnabled);
    EXPECT_FALSE(steps[1].note);
    facts.screenDialogOpen = false;
    facts.accessibilityDialogOpen = true;
    steps = setupSteps(facts);
    EXPECT_EQ(steps[1].note, std::string(inputDialogNote));
    EXPECT_FALSE(steps[1].actionEnabled);
    EXPECT_TRUE(steps[0].actionEnabled);

    // Once cancelled, the step says what that left and how to be asked again; an open dialog's
    // note comes first (the person asked again).
    facts.screenRefused = facts.accessibilityRefused = true;
    steps = setupSteps(facts);
    EXPECT_EQ(steps[0].note, std::string(screenRefusedNote));
    EXPECT_TRUE(steps[0].actionEnabled);
    EXPECT_EQ(steps[1].note, std::string(inputDialogNote));
    facts.accessibilityDialogOpen = false;
    EXPECT_EQ(setupSteps(facts)[1].note, std::string(inputRefusedNote));
}

// A request that failed says why and that asking again may work; a permission this desktop
// cannot give says why and what that leaves, with nothing to click.
TEST(SetupWindow, AFailedOrImpossiblePermissionSaysWhy) {
    SetupFacts facts;
    facts.installed = true;
    facts.systemDialogs = true;
    facts.screenRefused = true;
    facts.screenFailure = "the desktop portal did not start in time";
    facts.accessibilityFailure = "StartSession: no answer";
    auto steps = setupSteps(facts);
    EXPECT_EQ(steps[0].note, "Couldn\u2019t ask for screen sharing: the desktop portal did not start in time. Click "
                             "Allow\u2026 to try again.");
    EXPECT_TRUE(steps[0].actionEnabled);
    EXPECT_EQ(steps[1].note, "Couldn\u2019t ask for remote control: StartSession: no answer. Click Allow\u2026 to try again.");
    facts.accessibilityDialogOpen = true;  // asked again: what to answer comes first
    EXPECT_EQ(setupSteps(facts)[1].note, std::string(inputDialogNote));

    facts = {};
    facts.installed = true;
    facts.systemDialogs = true;
    facts.accessibilityUnavailable = "the desktop portal offers no keyboard or pointer to control";
    facts.screenUnavailable = "the desktop portal (xdg-desktop-portal) is not installed";
    steps = setupSteps(facts);
    EXPECT_EQ(steps[1].note, "This desktop offers no remote control: the desktop portal offers no keyboard or pointer "
                             "to control. Phones can watch but not control this computer.");
    EXPECT_FALSE(steps[1].actionEnabled);
    EXPECT_EQ(steps[0].note, "This desktop can\u2019t share its screen: the desktop portal (xdg-desktop-portal) is not "
                             "installed. Phones see a test pattern instead.");
    EXPECT_FALSE(steps[0].actionEnabled);
    EXPECT_FALSE(steps[1].done);
    // The same where the host keeps the grant itself, and on an X server (no XTEST there).
    for (const bool here : {true, false}) {
        SetupFacts other;
        other.installed = true;
        other.grantedHere = here;
        other.accessibilityUnavailable = "the X server has no XTEST extension";
        const auto rows = setupSteps(other);
        EXPECT_EQ(rows[1].note, "This desktop offers no remote control: the X server has no XTEST extension. Phones "
                                "can watch but not control this computer.")
            << here;
        EXPECT_FALSE(rows[0].note) << here;
    }

    // Nothing is left to do there: the rest done, setup is.
    facts.relay.answer(false, coding::Date::fromUnixSeconds(1'800'000'000));
    facts.pairedDevices = 1;
    EXPECT_EQ(finishTitle(facts), "Done");
}

// Each desktop's way with the two permissions is what the steps say: the system's dialogs, a
// grant the person gives in the host's own window, or an X server that asks nobody (nothing to
// allow, and nothing to quit and reopen).
TEST(SetupWindow, ThePermissionStepsSayHowThisDesktopGrantsThem) {
    struct Row {
        bool dialogs, here, wayland;
        std::string screen, input;
    };
    for (const auto& row : std::vector<Row>{
             {true, false, true, "The system asks once which screen to share.", "The system asks each time"},
             {false, true, true, "once you allow it here (and until you withdraw it). GNOME's top bar shows",
              "share the clipboard, also with nobody at the computer, once you allow it here (and until you "
              "withdraw it)."},
             {false, false, false, "read from the X display: nothing to allow.", "through the X server's XTEST extension."},
             // sway, KWin: the compositor's own interfaces, no X server in sight.
             {false, false, true, "which the desktop gives Quillmere Host, also with nobody at the computer: nothing "
              "to allow.", "through the desktop's own input: nothing to allow."},
         }) {
        SetupFacts facts;
        facts.installed = true;
        facts.systemDialogs = row.dialogs;
        facts.grantedHere = row.here;
        facts.wayland = row.wayland;
        const auto steps = setupSteps(facts);
        EXPECT_NE(steps[0].detail.find(row.screen), std::string::npos) << steps[0].detail;
        EXPECT_NE(steps[1].detail.find(row.input), std::string::npos) << steps[1].detail;
        for (int i : {0, 1}) EXPECT_EQ(steps[i].detail.find("reopen"), std::string::npos) << steps[i].detail;
    }
}

// After the person stopped the sharing from GNOME's top bar, both steps say so (and that
// allowing again is theirs), whatever else they would say; the host's other desktops never do.
TEST(SetupWindow, AStopFromTheTopBarShowsOnBothGrantSteps) {
    SetupFacts facts;
    facts.installed = true;
    facts.grantedHere = true;
    facts.stoppedAtDesktop = "the sharing was stopped from GNOME's top bar";
    const auto steps = setupSteps(facts);
    for (int i : {0, 1}) {
        EXPECT_FALSE(steps[i].done);
        EXPECT_TRUE(steps[i].actionEnabled);
        EXPECT_EQ(steps[i].note, "Stopped from GNOME's top bar: phones see and control nothing until you allow it again.");
    }
    facts.screenUnavailable = "mutter no longer answers";
    EXPECT_NE(setupSteps(facts)[0].note, steps[0].note);
}

TEST(SetupWindow, MoveRunsTheHelperWithSeparateArgumentsAndShowsItsRefusal) {
    const auto folder = freshFolder("move");
    const auto record = folder / "arguments";
    // A polkit stand-in: records each argument on its own line and refuses.
    writeFile(folder / "pkexec",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                  "'; done\necho 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
              true);
    MoveSettings settings{(folder / "pkexec").string(), "/usr/bin/install", (folder / "opt; touch x").string()};
    const std::string program = (folder / "my program; rm -rf ~").string();
    const auto error = moveToApplications(settings, program);
    EXPECT_EQ(error, "Couldn't copy to Applications: Error executing command as another user: Request dismissed. Drag "
                     "Quillmere Host there in Finder instead.");
    EXPECT_EQ(readFile(record), "/usr/bin/install\n-D\n-m\n0755\n--\n" + program + "\n" + settings.target +
                                    "/bin/quillmere-host\n");
    EXPECT_FALSE(fs::exists(folder / "x"));

    // A helper that works: the copy is made where the settings say.
    writeFile(folder / "pkexec", "#!/bin/sh\nexec \"$@\"\n", true);
    writeFile(folder / "program", "#!/bin/sh\n", true);
    settings.target = (folder / "installed").string();
    EXPECT_EQ(moveToApplications(settings, (folder / "program").string()), std::nullopt);
    EXPECT_TRUE(fs::exists(movedProgram(settings)));

    settings.pkexec = (folder / "missing").string();
    const auto missing = moveToApplications(settings, (folder / "program").string());
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;
    fs::remove_all(folder);
}

TEST(LoginItem, AutostartEntryFollowsTheSwitch) {
    const auto folder = freshFolder("login");
    LoginItem item(folder / "autostart" / "quillmere-host.desktop", "/opt/quillmere host/bin/quillmere-host");
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(switchLoginItem(item, true).shown, true);
    EXPECT_TRUE(item.enabled());
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        const std::string command = "/usr/bin/desktop-file-validate '" + item.file().string() + "' > " +
                                    (folder / "validate.txt").string() + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << readFile(folder / "validate.txt");
    } else {
        std::printf("desktop-file-validate is missing: the entry's form is not checked\n");
    }
    EXPECT_NE(readFile(item.file()).find("Exec=\"/opt/quillmere host/bin/quillmere-host\"\n"
                                         "TryExec=/opt/quillmere host/bin/quillmere-host\n"),
              std::string::npos)
        << readFile(item.file());

    // An entry an earlier version wrote, without TryExec, gets it; one the person changed stays
    // as they left it.
    const std::string current = readFile(item.file());
    const auto tryExec = current.find("TryExec=");
    ASSERT_NE(tryExec, std::string::npos);
    const std::string earlier = current.substr(0, tryExec) + current.substr(current.find('\n', tryExec) + 1);
    writeFile(item.file(), earlier);
    EXPECT_FALSE(item.upgradeEntry());
    EXPECT_EQ(readFile(item.file()), current);
    writeFile(item.file(), earlier + "X-Edited=true\n");
    EXPECT_FALSE(item.upgradeEntry());
    EXPECT_EQ(readFile(item.file()), earlier + "X-Edited=true\n");
    writeFile(item.file(), current);

    // A Hidden=true entry (the desktop's own way to turn one off) reads as off.
    writeFile(item.file(), readFile(item.file()) + "Hidden=true\n");
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(switchLoginItem(item, false).shown, false);
    EXPECT_FALSE(fs::exists(item.file()));

    // The autostart folder's place taken by a plain file: the switch goes back and says why.
    LoginItem blocked(folder / "plain" / "quillmere-host.desktop", "/usr/bin/quillmere-host");
    writeFile(folder / "plain", "not a folder");
    const auto outcome = switchLoginItem(blocked, true);
    EXPECT_FALSE(outcome.shown);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->rfind("Couldn't change the login item: ", 0), 0u);
    fs::remove_all(folder);
}

// The entry as systemd's autostart generator reads it at each login: with the program there it
// makes the entry's unit (the path with a blank read back whole), and once the program is gone (a
// purge) it skips the entry because of its TryExec.
TEST(LoginItem, TheLoginSkipsTheEntryOnceItsProgramIsGone) {
    const std::string generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    if (!fs::exists(generator)) GTEST_SKIP() << "needs systemd's " << generator << ", which is not installed";
    const auto folder = freshFolder("login gone");
    const auto program = folder / "quillmere host" / "quillmere-host";
    fs::create_directories(program.parent_path());
    writeFile(program, "#!/bin/sh\n", true);
    LoginItem item(folder / "config" / "autostart" / "quillmere-host.desktop", program.string());
    ASSERT_FALSE(item.setEnabled(true));
    const auto units = folder / "units";
    const auto generate = [&] {
        fs::remove_all(units);
        fs::create_directories(units);
        const std::string out = "'" + units.string() + "'";
        return qm::test::shell("env -i XDG_CONFIG_HOME='" + (folder / "config").string() + "' XDG_CONFIG_DIRS='" +
                               (folder / "none").string() + "' SYSTEMD_LOG_LEVEL=debug SYSTEMD_LOG_TARGET=console " +
                               generator + " " + out + " " + out + " " + out + " 2>&1");
    };
    const auto unit = units / "app-quillmere\\x2dhost@autostart.service";
    auto made = generate();
    EXPECT_EQ(made.exit_status, 0) << made.output;
    EXPECT_TRUE(fs::exists(unit)) << made.output;

    fs::remove(program);
    auto skipped = generate();
    EXPECT_EQ(skipped.exit_status, 0) << skipped.output;
    EXPECT_FALSE(fs::exists(unit)) << skipped.output;
    EXPECT_NE(skipped.output.find("could not find TryExec= binary " + program.string()), std::string::npos)
        << skipped.output;
    fs::remove_all(folder);
}

TEST(LinkedComputerRow, StatusLineAndConnectionTest) {
    const auto name = [](const std::string&) { return std::optional<std::string>("Studio"); };
    EXPECT_EQ(linkedComputerStatusLine("10.77.1.2", std::nullopt, name), "10.77.1.2 \u00B7 Paired \u00B7 Waiting for a path");
    EXPECT_EQ(linkedComputerStatusLine("10.77.1.2", mesh::DeviceHealth{"none", {}, {}}, name), "10.77.1.2 \u00B7 Not connected");
    EXPECT_EQ(linkedComputerStatusLine("10.77.1.2", mesh::DeviceHealth{"device", "ab", {}}, name),
              "10.77.1.2 \u00B7 Through Studio");
    EXPECT_EQ(pingCommand("/usr/bin/ping", "10.77.1.2"),
              (std::vector<std::string>{"/usr/bin/ping", "-n", "-c", "2", "-W", "1.5", "10.77.1.2"}));

    ConnectionTest test;
    std::function<void(bool)> finish;
    ConnectionTest::Probe probe;
    int changes = 0;
    const ConnectionTest::Spawn later = [&](ConnectionTest::Probe work, std::function<void(bool)> done) {
        probe = std::move(work);
        finish = std::move(done);
    };
    test.start([] { return true; }, later, [&] { ++changes; });
    EXPECT_EQ(test.buttonTitle(), "Checking\u2026");
    EXPECT_FALSE(test.buttonEnabled(true));
    test.start([] { return false; }, later, [&] { ++changes; });  // ignored while one runs
    finish(probe());
    EXPECT_EQ(test.result(), answeredText);
    EXPECT_TRUE(test.buttonEnabled(true));
    EXPECT_FALSE(test.buttonEnabled(false));
    test.start([] { return false; }, later, [&] { ++changes; });
    finish(probe());
    EXPECT_EQ(test.result(), noReplyText);
    EXPECT_EQ(changes, 4);

    // The real programs: a missing one and one that fails are "no reply"; ping of loopback answers.
    EXPECT_FALSE(runQuietly({"/nonexistent/ping", "127.0.0.1"}));
    EXPECT_FALSE(runQuietly({"/bin/false"}));
    if (fs::exists("/usr/bin/ping")) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(runQuietly(pingCommand("/usr/bin/ping", "127.0.0.1")));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    } else {
        std::printf("/usr/bin/ping is missing: the loopback probe is not run\n");
    }
}

struct FakeFramework final : UpdateFramework {
    Delegate delegate;
    bool started = false;
    bool canCheck = true;
    bool automatic = false;
    int checks = 0;
    void start(Delegate d) override {
        delegate = std::move(d);
        started = true;
    }
    void checkForUpdates() override { ++checks; }
    bool canCheckForUpdates() const override { return canCheck; }
    bool automaticDownloads() const override { return automatic; }
    void setAutomaticDownloads(bool on) override { automatic = on; }
};

TEST(Updater, AvailableOnlyWithAKeyAndASecureFeed) {
    const auto folder = freshFolder("updater");
    const auto info = folder / "app-info.json";
    struct Row {
        const char* json;
        bool available;
    } rows[] = {
        {R"({"QMUpdatePublicKey": "k", "QMUpdateFeedURL": "https://updates.example/feed"})", true},
        {R"({"QMUpdatePublicKey": "k", "QMUpdateFeedURL": "http://updates.example/feed"})", false},
        {R"({"QMUpdatePublicKey": "", "QMUpdateFeedURL": "https://updates.example/feed"})", false},
        {R"({"QMUpdateFeedURL": "https://updates.example/feed"})", false},
        {R"({"QMUpdatePublicKey": 5, "QMUpdateFeedURL": "https://updates.example/feed"})", false},
        {R"({"QMInviteLinkHost": "example.org"})", false},
        {"not json", false},
    };
    for (const auto& row : rows) {
        writeFile(info, row.json);
        EXPECT_EQ(Updater::availableFrom(info), row.available) << row.json;
    }
    EXPECT_FALSE(Updater::availableFrom(folder / "missing.json"));
    fs::remove_all(folder);

    auto inert = std::make_unique<FakeFramework>();
    auto* fake = inert.get();
    Updater updater(false, std::move(inert), {});
    updater.start([] { return false; });
    EXPECT_FALSE(fake->started);
    EXPECT_FALSE(updater.canCheckForUpdates());
    updater.setAutomaticDownloads(true);
    EXPECT_FALSE(updater.automaticDownloads());
    updater.checkForUpdates();
    EXPECT_EQ(fake->checks, 0);
}

TEST(Updater, AWaitingUpdateInstallsOnlyOnceNothingIsConnected) {
    auto owned = std::make_unique<FakeFramework>();
    auto* fake = owned.get();
    std::vector<std::string> log;
    std::optional<bool> relaunch;
    Updater updater(true, std::move(owned),
                    {[&](const std::string& line) { log.push_back(line); }, [&](bool on) { relaunch = on; }, {}});
    bool phoneConnected = true;
    updater.start([&] { return phoneConnected; });
    ASSERT_TRUE(fake->started);
    EXPECT_TRUE(updater.canCheckForUpdates());
    EXPECT_TRUE(fake->delegate.supportsGentleReminders());

    int installs = 0;
    EXPECT_TRUE(fake->delegate.willInstallOnQuit({"2.1", "210"}, [&] { ++installs; }));
    EXPECT_EQ(log, (std::vector<std::string>{"update: 2.1 (210) downloaded"}));
    EXPECT_TRUE(updater.waitingToInstall());
    EXPECT_EQ(installs, 0);
    // A second announcement replaces the action.
    int newer = 0;
    fake->delegate.willInstallOnQuit({"2.2", "220"}, [&] { ++newer; });
    updater.installIfIdle();
    EXPECT_EQ(newer, 0);

    fake->delegate.updateAborted(1001, "No update");
    EXPECT_EQ(log.size(), 2u);
    fake->delegate.updateAborted(7, "The feed could not be read.");
    EXPECT_EQ(log.back(), "update: The feed could not be read.");

    phoneConnected = false;
    updater.installIfIdle();
    EXPECT_EQ(newer, 1);
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(updater.waitingToInstall());
    EXPECT_EQ(log.back(), "update: installing now that no phone is connected");
    EXPECT_EQ(relaunch, false);
    updater.installIfIdle();
    EXPECT_EQ(newer, 1) << "installed once";

    // Announced while nothing is connected: both lines at once.
    log.clear();
    fake->delegate.willInstallOnQuit({"3.0", "300"}, [&] { ++installs; });
    EXPECT_EQ(log, (std::vector<std::string>{"update: 3.0 (300) downloaded",
                                             "update: installing now that no phone is connected"}));
    EXPECT_EQ(installs, 1);
}

}  // namespace
}  // namespace qm::host::views

// Controlling the host's computer from the scripted phone through the host driver: the
// application list and launches, unlocking, restarting through a stand-in for quillmered's
// control socket, and menus of applications that do not run.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstring>

#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

constexpr const char* demoID = "test.quillmere.Demo";
constexpr const char* demoTitle = "QuillmereDemoWindow";
constexpr const char* menuAppID = "test.quillmere.MenuApp";
const std::string menuAppPath = qm::test::buildPath("tests/tools/menu_app/menu_app");
constexpr const char* restartRefusal = "Only devices paired without a time limit can restart this computer.";

class ControlEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        QM_REQUIRE_PROGRAM("socat");
        QM_REQUIRE_PROGRAM("xmessage");
        QM_REQUIRE_PROGRAM("convert");
        if (!display.unavailable.empty()) GTEST_SKIP() << display.unavailable;
        net->display = display.name;
        // A desktop entry of the user's with an icon file, starting a window with a known title.
        const auto home = std::filesystem::path(net->home.path());
        const auto applications = home / ".local/share/applications";
        std::filesystem::create_directories(applications);
        icon = (home / "demo.png").string();
        ASSERT_EQ(shell("convert -size 48x48 xc:red " + icon).exit_status, 0);
        std::ofstream(applications / (std::string(demoID) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Quillmere Demo\nIcon=" << icon
            << "\nExec=xmessage -title " << demoTitle << " hello\n";
        std::ofstream(applications / (std::string(menuAppID) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=Menu App\nExec=" << menuAppPath << "\n";
    }
    void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    // A session bus of the test's own (a path socket, reachable from the driver's namespace) that
    // starts the accessibility bus for the screen; the driver started next inherits it. Empty, or
    // why not.
    std::string startAccessibilityBus() {
        for (const char* program : {"dbus-daemon", "zenity"})
            if (!find_program(program)) return std::string(program) + " is not installed";
        if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) return "at-spi2-core is not installed";
        if (!std::filesystem::exists(menuAppPath)) return "the menu test application is not built";
        busAddress = "unix:path=" + sockets.file("session.bus");
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "DISPLAY=" + display.name, "XDG_RUNTIME_DIR=" + sockets.path(), "dbus-daemon",
                                     "--session", "--nofork", "--address=" + busAddress},
            sockets.file("bus.log"));
        for (int i = 0; i < 100 && !std::filesystem::exists(sockets.file("session.bus")); ++i)
            std::this_thread::sleep_for(20ms);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        return {};
    }
    // A program on the screen, on the accessibility bus.
    std::unique_ptr<ChildProcess> onScreen(std::vector<std::string> argv, const std::string& log) {
        std::vector<std::string> full{"env", "DISPLAY=" + display.name, "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                      "XDG_RUNTIME_DIR=" + sockets.path(), "QT_QPA_PLATFORM=xcb",
                                      "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
        full.insert(full.end(), argv.begin(), argv.end());
        return std::make_unique<ChildProcess>(full, sockets.file(log));
    }

    // The stand-in daemon: one answer to one request line, the line kept in `received`.
    void serveControlSocket(const std::string& answer) {
        socket = sockets.file("control.sock");
        received = sockets.file("request");
        const auto reply = sockets.file("answer");
        std::ofstream(reply) << answer << "\n";
        daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
            "socat", "UNIX-LISTEN:" + socket, "SYSTEM:head -n1 >" + received + "; cat " + reply});
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(20ms);
    }

    std::unique_ptr<LineProcess> startControlDriver() {
        auto driver = net->driver({"--control-socket", socket});
        EXPECT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();
        return driver;
    }

    static void send(Phone& phone, json message) { phone.command({{"op", "send"}, {"message", std::move(message)}}); }

    // The driver on the accessibility bus with a phone paired and in its session; empty, or why
    // not (the test is then skipped or has failed).
    std::string startWithPhoneOnTheBus(std::unique_ptr<LineProcess>& driver, Phone& phone) {
        if (auto why = startAccessibilityBus(); !why.empty()) return why;
        serveControlSocket("{\"ok\":true}");
        driver = startControlDriver();
        EXPECT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket").empty());
        EXPECT_TRUE(phone.await("received", "welcome")) << phone.transcript();
        return {};
    }

    static bool windowShown(const HostDisplay& display) {
        return display.run("xwininfo -root -tree").output.find(demoTitle) != std::string::npos;
    }

    HostDisplay display;
    TempDir sockets;
    std::string icon, socket, received, busAddress;
    std::unique_ptr<ChildProcess> daemon, bus;
};

TEST_F(ControlEndToEnd, ListsAndLaunchesCatalogApplications) {
    serveControlSocket("{\"ok\":true}");
    auto driver = startControlDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket").empty());
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();

    send(phone, {{"listApps", {{"knownIcons", json::array()}}}});
    const auto apps = phone.await("received", "apps");
    ASSERT_TRUE(apps) << phone.transcript();
    std::string hash;
    for (const auto& app : (*apps)["message"]["apps"]["_0"]) {
        if (app.value("bundleID", "") != demoID) continue;
        EXPECT_EQ(app.value("name", ""), "Quillmere Demo");
        hash = app.value("iconHash", "");
    }
    ASSERT_EQ(hash.size(), 16u) << apps->dump();
    const auto icons = phone.await("received", "appIcons");
    ASSERT_TRUE(icons) << phone.transcript();
    std::optional<json> png;
    for (const auto& entry : (*icons)["message"]["appIcons"]["_0"]) {
        if (entry.value("hash", "") == hash) png = entry["png"];
    }
    ASSERT_TRUE(png) << icons->dump();
    // The icon as the phone got it is a 64 x 64 PNG whose SHA-256 begins with its hash.
    const auto file = sockets.file("icon.png");
    std::ofstream(file + ".b64") << png->get<std::string>();
    ASSERT_EQ(shell("base64 -d " + file + ".b64 >" + file).exit_status, 0);
    EXPECT_NE(shell("identify " + file).output.find("PNG 64x64"), std::string::npos);
    EXPECT_EQ(shell("sha256sum " + file).output.substr(0, 16), hash);

    // Knowing every icon, the phone gets the list and no icons: a ping sent after the request
    // comes back before anything else could.
    json known = json::array();
    for (const auto& app : (*apps)["message"]["apps"]["_0"])
        if (app.contains("iconHash") && app["iconHash"].is_string()) known.push_back(app["iconHash"]);
    send(phone, {{"listApps", {{"knownIcons", known}}}});
    send(phone, {{"ping", {{"_0", 41}}}});
    ASSERT_TRUE(phone.await("received", "apps"));
    ASSERT_TRUE(phone.await("received", "pong"));
    std::size_t iconReplies = 0;
    for (std::size_t at = 0; (at = phone.transcript().find("\"kind\":\"appIcons\"", at)) != std::string::npos; ++at)
        ++iconReplies;
    EXPECT_EQ(iconReplies, 1u);

    // Paths and unknown ids start nothing; the catalog id starts its window on the display.
    for (const char* id : {"../x", "/usr/bin/xmessage", "test.quillmere.Missing"}) send(phone, {{"launchApp", {{"bundleID", id}}}});
    send(phone, {{"ping", {{"_0", 42}}}});
    ASSERT_TRUE(phone.await("received", "pong"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(windowShown(display));
    send(phone, {{"launchApp", {{"bundleID", demoID}}}});
    bool shown = false;
    for (int i = 0; i < 50 && !shown; ++i) {
        std::this_thread::sleep_for(100ms);
        shown = windowShown(display);
    }
    EXPECT_TRUE(shown) << display.run("xwininfo -root -tree").output << driver->transcriptText();
    display.run("xdotool search --name " + std::string(demoTitle) + " windowkill");
}

TEST_F(ControlEndToEnd, UnlockRestartAndMenusAnswerTheirResults) {
    serveControlSocket("{\"ok\":true}");
    auto driver = startControlDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket").empty());
    const auto locked = phone.await("received", "macLocked");
    ASSERT_TRUE(locked) << phone.transcript();
    EXPECT_EQ((*locked)["message"]["macLocked"]["_0"], false);

    // An open screen: the unlock types nothing and answers ok.
    send(phone, {{"unlock", {{"password", "not typed"}}}});
    const auto unlocked = phone.await("received", "unlockResult");
    ASSERT_TRUE(unlocked) << phone.transcript();
    EXPECT_EQ((*unlocked)["message"]["unlockResult"]["ok"], true);
    EXPECT_TRUE(driver->waitForText("unlock from Pocket: ok")) << driver->transcriptText();

    // No application of that id runs: "no app" at once.
    send(phone, {{"performMenu", {{"bundleID", demoID}, {"path", {"File", "Quit"}}, {"indexPath", json::array()}}}});
    const auto menu = phone.await("received", "menuResult");
    ASSERT_TRUE(menu) << phone.transcript();
    EXPECT_EQ((*menu)["message"]["menuResult"]["ok"], false);
    EXPECT_EQ((*menu)["message"]["menuResult"]["reason"], "no app");

    // The restart goes to the daemon as this user's request without a password.
    send(phone, {{"restartMac", json::object()}});
    const auto restart = phone.await("received", "restartResult");
    ASSERT_TRUE(restart) << phone.transcript();
    EXPECT_EQ((*restart)["message"]["restartResult"]["ok"], true);
    EXPECT_EQ(readAll(received), "{\"restart\":{\"user\":\"root\"}}\n");
    EXPECT_TRUE(driver->waitForText("restart from Pocket: restarting")) << driver->transcriptText();
}

// The screen locker's status on the root window as xscreensaver writes it: the atom LOCK first.
void setLockStatus(const HostDisplay& display, bool locked) {
    if (!locked) {
        display.run("xprop -root -remove _SCREENSAVER_STATUS");
        return;
    }
    display.run("xprop -root -f QM_LOCK_NAME 32a -set QM_LOCK_NAME LOCK");
    const auto atom = display.run("xlsatoms -name LOCK").output;
    display.run("xprop -root -f _SCREENSAVER_STATUS 32i -set _SCREENSAVER_STATUS " + std::to_string(std::stol(atom)) + ",0,0");
}

TEST_F(ControlEndToEnd, LockChangesReachViewersAndUnlockTriesAreLimited) {
    QM_REQUIRE_PROGRAM("xprop");
    QM_REQUIRE_PROGRAM("xlsatoms");
    serveControlSocket("{\"ok\":true}");
    auto driver = startControlDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket").empty());
    const auto open = phone.await("received", "macLocked");
    ASSERT_TRUE(open) << phone.transcript();
    EXPECT_EQ((*open)["message"]["macLocked"]["_0"], false);

    // The lock is looked at every 2 s of the host's clock.
    setLockStatus(display, true);
    driver->writeLine("advance 2.1");
    const auto locked = phone.await("received", "macLocked");
    ASSERT_TRUE(locked) << phone.transcript();
    EXPECT_EQ((*locked)["message"]["macLocked"]["_0"], true);

    // Nothing opens this lock: three tries are typed and fail, the fourth within the minute is
    // refused at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The pong tells the unlock was taken before the clock moves on.
        send(phone, {{"unlock", {{"password", "wrong"}}}});
        send(phone, {{"ping", {{"_0", attempt}}}});
        ASSERT_TRUE(phone.await("received", "pong"));
        driver->writeLine("advance 8");
        const auto result = phone.await("received", "unlockResult");
        ASSERT_TRUE(result) << phone.transcript();
        EXPECT_EQ((*result)["message"]["unlockResult"]["reason"], "This computer is still locked. Check the password.");
    }
    send(phone, {{"unlock", {{"password", "wrong"}}}});
    const auto refused = phone.await("received", "unlockResult");
    ASSERT_TRUE(refused) << phone.transcript();
    EXPECT_EQ((*refused)["message"]["unlockResult"]["reason"], "Too many tries. Wait a minute and try again.");

    setLockStatus(display, false);
    driver->writeLine("advance 2.1");
    const auto unlocked = phone.await("received", "macLocked");
    ASSERT_TRUE(unlocked) << phone.transcript();
    EXPECT_EQ((*unlocked)["message"]["macLocked"]["_0"], false);
}

TEST_F(ControlEndToEnd, OnlyLastingPairingsRestart) {
    serveControlSocket("{\"ok\":true}");
    auto driver = startControlDriver();
    // A device trusted for this session only, and one whose access ends in an hour.
    Phone visitor(net->lan);
    auto connected = visitor.connect(hostAddress, "Visitor", makeSeed(seeds, "visitor", 8));
    ASSERT_TRUE(connected) << visitor.transcript();
    const auto visitorID = fingerprintOf(visitor);
    ASSERT_TRUE(visitor.await("received", "notPaired"));
    send(visitor, {{"pairingConfirmed", json::object()}});
    driver->writeLine("approve " + visitorID + " full session");
    ASSERT_TRUE(visitor.await("received", "welcome")) << visitor.transcript() << driver->transcriptText();
    send(visitor, {{"restartMac", {{"password", "secret"}}}});
    const auto refused = visitor.await("received", "restartResult");
    ASSERT_TRUE(refused) << visitor.transcript();
    EXPECT_EQ((*refused)["message"]["restartResult"]["reason"], restartRefusal);

    Phone lender(net->lan);
    const auto lenderID = pair(*driver, lender, makeSeed(seeds, "lender", 9), "Lender");
    driver->writeLine("expire " + lenderID + " 3600");
    ASSERT_TRUE(driver->waitForText("driver: expires " + lenderID));
    send(lender, {{"restartMac", json::object()}});
    const auto limited = lender.await("received", "restartResult");
    ASSERT_TRUE(limited) << lender.transcript();
    EXPECT_EQ((*limited)["message"]["restartResult"]["reason"], restartRefusal);

    // Neither reached the daemon.
    EXPECT_EQ(readAll(received), "");
    EXPECT_EQ(driver->transcriptText().find("restart from"), std::string::npos);
}

TEST_F(ControlEndToEnd, MenusAndDialogsThroughTheAccessibilityBus) {
    std::unique_ptr<LineProcess> driver;
    Phone phone(net->lan);
    if (const auto why = startWithPhoneOnTheBus(driver, phone); !why.empty()) GTEST_SKIP() << why;
    if (HasFailure()) return;

    // The application in front: its menus, then one of its commands.
    auto app = onScreen({menuAppPath}, "menu_app.log");
    std::optional<json> menu;
    for (int i = 0; i < 10 && !menu; ++i) {
        std::this_thread::sleep_for(500ms);
        send(phone, {{"listMenu", json::object()}});
        menu = phone.await("received", "menu", 2s);
    }
    ASSERT_TRUE(menu) << phone.transcript() << app->log() << driver->transcriptText();
    EXPECT_EQ((*menu)["message"]["menu"]["bundleID"], menuAppID);
    bool deep = false;
    for (const auto& item : (*menu)["message"]["menu"]["items"])
        deep = deep || item["path"] == json::array({"Tools", "Deep", "Print Line"});
    EXPECT_TRUE(deep) << menu->dump();
    send(phone, {{"performMenu", {{"bundleID", menuAppID}, {"path", {"Tools", "Deep", "Print Line"}}, {"indexPath", {2, 0, 0}}}}});
    const auto pressed = phone.await("received", "menuResult");
    ASSERT_TRUE(pressed) << phone.transcript();
    EXPECT_EQ((*pressed)["message"]["menuResult"]["ok"], true) << pressed->dump();
    for (int i = 0; i < 50 && app->log().find("triggered Print Line") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(app->log().find("triggered Print Line"), std::string::npos) << app->log();

    // A password dialog: the phone hears of it, answers it, and hears it is gone.
    auto zenity = onScreen({"sh", "-c", "zenity --password --title=Auth; echo \"exit $?\""}, "zenity.log");
    std::optional<json> prompts;
    for (int i = 0; i < 3 && !prompts; ++i) {
        prompts = phone.await("received", "prompts");
        if (prompts && (*prompts)["message"]["prompts"]["_0"].empty()) prompts.reset();
    }
    ASSERT_TRUE(prompts) << phone.transcript() << zenity->log();
    const auto prompt = (*prompts)["message"]["prompts"]["_0"][0];
    EXPECT_EQ(prompt["app"], "zenity");
    EXPECT_EQ(prompt["title"], "Auth");
    send(phone, {{"answerPrompt", {{"id", prompt["id"]}, {"button", "OK"}, {"fields", {"s3cret"}}}}});
    const auto after = phone.await("received", "prompts");
    ASSERT_TRUE(after) << phone.transcript();
    EXPECT_TRUE((*after)["message"]["prompts"]["_0"].empty()) << after->dump();
    for (int i = 0; i < 50 && zenity->log().find("exit") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_NE(zenity->log().find("s3cret\nexit 0"), std::string::npos) << zenity->log();
}

// A window's place on the screen as xwininfo reports it: x, y, width, height.
std::optional<std::array<int, 4>> windowBox(const HostDisplay& display, const std::string& title) {
    const auto info = display.run("xwininfo -name '" + title + "'").output;
    std::array<int, 4> box{};
    const char* names[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
    for (int i = 0; i < 4; ++i) {
        const auto at = info.find(names[i]);
        if (at == std::string::npos) return std::nullopt;
        box[i] = std::atoi(info.c_str() + at + std::strlen(names[i]));
    }
    return box;
}

// Where text is typed, told to a phone that sees and controls the screen: a field that takes the
// focus is told with its place (inside its window, as the window server has it), and a button
// that takes the focus next is told as no field.
TEST_F(ControlEndToEnd, ThePhoneHearsWhereTextIsTyped) {
    QM_REQUIRE_PROGRAM("xwininfo");
    std::unique_ptr<LineProcess> driver;
    Phone phone(net->lan);
    if (const auto why = startWithPhoneOnTheBus(driver, phone); !why.empty()) GTEST_SKIP() << why;
    if (HasFailure()) return;
    // The phone's input maps onto the screen once its picture runs.
    std::optional<json> status;
    do status = phone.await("received", "captureStatus");
    while (status && (*status)["message"]["captureStatus"]["_0"] != "ready");
    ASSERT_TRUE(status) << phone.transcript();

    const auto textFocus = [&](bool editable) -> std::optional<json> {
        while (auto next = phone.await("received", "textFocus", 20s)) {
            if ((*next)["message"]["textFocus"]["editable"] == editable) return (*next)["message"]["textFocus"];
        }
        return std::nullopt;
    };
    auto entry = onScreen({"zenity", "--entry", "--title=Typing", "--text=Name"}, "entry.log");
    const auto typing = textFocus(true);
    ASSERT_TRUE(typing) << phone.transcript() << entry->log() << driver->transcriptText();
    const auto window = windowBox(display, "Typing");
    ASSERT_TRUE(window) << display.run("xwininfo -root -tree").output;
    const double x = (*typing)["x"].get<double>() * 1280, y = (*typing)["y"].get<double>() * 720;
    const double width = (*typing)["width"].get<double>() * 1280, height = (*typing)["height"].get<double>() * 720;
    const auto [left, top, windowWidth, windowHeight] = *window;
    std::printf("text focus %.0f,%.0f %.0fx%.0f in the window at %d,%d %dx%d\n", x, y, width, height, left, top,
                windowWidth, windowHeight);
    EXPECT_GE(x, left) << typing->dump();
    EXPECT_GE(y, top) << typing->dump();
    EXPECT_LE(x + width, left + windowWidth) << typing->dump();
    EXPECT_LE(y + height, top + windowHeight) << typing->dump();
    EXPECT_GT(height, 8) << typing->dump();
    EXPECT_LT(height, 80) << typing->dump();

    // A dialog with only a button takes the focus: no field.
    auto info = onScreen({"zenity", "--info", "--title=Told", "--text=Done"}, "info.log");
    const auto none = textFocus(false);
    ASSERT_TRUE(none) << phone.transcript() << info->log();
    EXPECT_EQ(*none, json::parse(R"({"editable":false,"x":0.0,"y":0.0,"width":0.0,"height":0.0})")) << none->dump();
}

// An application killed while its field has the focus says nothing of it: the phone still hears
// within a moment that there is no field any more (it once heard nothing, for good), because the
// application's connection left the accessibility bus.
TEST_F(ControlEndToEnd, ThePhoneHearsTheFocusLeaveWhenTheFieldsApplicationIsKilled) {
    std::unique_ptr<LineProcess> driver;
    Phone phone(net->lan);
    if (const auto why = startWithPhoneOnTheBus(driver, phone); !why.empty()) GTEST_SKIP() << why;
    if (HasFailure()) return;
    std::optional<json> status;
    do status = phone.await("received", "captureStatus");
    while (status && (*status)["message"]["captureStatus"]["_0"] != "ready");
    ASSERT_TRUE(status) << phone.transcript();
    const auto textFocus = [&](bool editable, std::chrono::milliseconds limit) -> std::optional<json> {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const auto next = phone.await("received", "textFocus", std::max(left, 1ms));
            if (!next) break;
            if ((*next)["message"]["textFocus"]["editable"] == editable) return (*next)["message"]["textFocus"];
        }
        return std::nullopt;
    };
    auto entry = onScreen({"zenity", "--entry", "--title=Doomed", "--text=Name"}, "doomed.log");
    ASSERT_TRUE(textFocus(true, 20s)) << phone.transcript() << entry->log() << driver->transcriptText();
    ASSERT_EQ(::kill(entry->pid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    const auto gone = textFocus(false, 5s);
    ASSERT_TRUE(gone) << phone.transcript() << driver->transcriptText();
    std::printf("the phone heard the field go %.2f s after its application was killed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    EXPECT_EQ(*gone, json::parse(R"({"editable":false,"x":0.0,"y":0.0,"width":0.0,"height":0.0})")) << gone->dump();
}

}  // namespace
}  // namespace qm::test

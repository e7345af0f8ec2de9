// The one road of remote input through the real program: the same malformed or out-of-bounds
// input, sent once by a scripted phone (its session on 47020, allowed to control) and once by a
// scripted viewing computer (a desktop session on 47021 holding control), is refused the same way:
// nothing reaches the Xvfb screen (xev and xdotool watch it from outside), the host counts and logs
// the refusal alike, and each session goes on. Where the two senders' policies differ, a second
// table says how.
#include "tests/host/services/input/x_watch.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"

namespace qm::test {
namespace {

struct Counters {
    std::uint64_t taken = 0, repeats = 0, refused = 0;
};

// What one row did: messages taken and refused by the input road, and whether the pointer moved.
struct Outcome {
    std::uint64_t taken = 0, refused = 0;
    bool moved = false;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{taken " << o.taken << ", refused " << o.refused << (o.moved ? ", moved}" : ", still}");
}

// One input, as a catalogue message or, where no catalogue message can carry it, as the text of
// one control record.
struct Input {
    const char* what;
    json message;
    std::string raw;
};

// Refused by both senders alike; `road` when the input road refuses it (counted and logged),
// otherwise the channel's reader already drops the record.
struct Common {
    Input input;
    bool road;
};
const Common common[] = {
    {{"a key code past any keyboard's", {{"keyDown", {{"keyCode", 300}, {"modifiers", 0}}}}, ""}, true},
    {{"the release of such a key", {{"keyUp", {{"keyCode", 65535}, {"modifiers", 0}}}}, ""}, true},
    {{"typed text one byte past 16384", {{"typeText", {{"_0", std::string(16385, 'x')}}}}, ""}, true},
    {{"a key code past 16 bits", {}, R"({"keyDown":{"keyCode":70000,"modifiers":0}})"}, false},
    {{"a position that is no finite number", {}, R"({"pointerMove":{"x":1e999,"y":0.5}})"}, false},
    {{"a button no mouse has", {}, R"({"mouseDown":{"_0":"fourth"}})"}, false},
    {{"a kind no catalogue has", {}, R"({"noSuchKind":{}})"}, false},
    {{"damaged JSON", {}, R"({"pointerMove":{"x":)"}, false},
};

// Where the policies differ: what each sender's input does.
struct Differing {
    Input input;
    Outcome phone, computer;
};
const Differing differing[] = {
    // A finger runs past the edge and is held there; a computer points inside its picture.
    {{"a position past the screen's edge", {{"pointerMove", {{"x", 1.5}, {"y", 0.5}}}}, ""}, {1, 0, true}, {0, 1, false}},
    // A phone's large scroll is capped in wheel clicks; a computer's is bounded at 10000.
    {{"a scroll step past 10000", {{"scroll", {{"dx", 0}, {"dy", 20000}, {"momentum", false}}}}, ""}, {1, 0, false}, {0, 1, false}},
    // Relative moves come from a phone's trackpad; a viewer's canvas never sends them.
    {{"a relative move", {{"pointerDelta", {{"dx", -40}, {"dy", 0}}}}, ""}, {1, 0, true}, {0, 1, false}},
};

class RemoteInputEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        for (const char* program : {"xdotool", "xev", "stdbuf", "openbox"})
            if (!find_program(program)) GTEST_SKIP() << "needs " << program << ", which is not installed";
        display = std::make_unique<HostDisplay>();
        if (!display->unavailable.empty()) GTEST_SKIP() << display->unavailable;
        net->display = display->name;
    }

    Counters counters() {
        driver->writeLine("input");
        const auto line = driver->waitForText("driver: input taken ");
        EXPECT_TRUE(line) << driver->transcriptText();
        Counters c;
        if (!line) return c;
        std::istringstream words(line->substr(line->find("taken ") + 6));
        std::string word;
        words >> c.taken >> word >> c.repeats >> word >> c.refused;
        return c;
    }
    std::pair<int, int> pointer() const { return pointerOn(display->name); }
    void settle(Phone& sender) { ASSERT_TRUE(sender.roundTrip(++pings)) << sender.transcript(); }

    void send(Phone& sender, const Input& input) {
        if (input.raw.empty()) sender.send(input.message);
        else sender.command({{"op", "sendText"}, {"text", input.raw}});
    }
    Outcome sendOne(Phone& sender, const Input& input) {
        const auto before = counters();
        const auto at = pointer();
        send(sender, input);
        settle(sender);
        const auto after = counters();
        return {after.taken - before.taken, after.refused - before.refused, pointer() != at};
    }
    // The road's refusal lines of one sender, its name left out.
    std::vector<std::string> refusals(const std::string& name) {
        std::vector<std::string> lines;
        std::istringstream log(hostLog());
        const std::string mark = "input: " + name + "'s ";
        for (std::string line; std::getline(log, line);)
            if (const auto at = line.find(mark); at != std::string::npos) lines.push_back(line.substr(at + mark.size()));
        return lines;
    }

    // Both tables from one sender: the common rows under xev's watch (no key may reach the
    // screen), then the differing ones, each from the middle of the screen.
    struct Run {
        std::vector<Outcome> common, differing;
        std::vector<std::string> logged;
    };
    Run run(Phone& sender, const std::string& name) {
        Run result;
        auto xev = watchXevWindow(display->name, display->dir.file(name + ".log"), "keyboard");
        // The sender's input is taken at all: a move within the screen lands.
        EXPECT_EQ(sendOne(sender, {"a move within the screen", {{"pointerMove", {{"x", 0.25}, {"y", 0.5}}}}, ""}),
                  (Outcome{1, 0, true}))
            << name;
        EXPECT_EQ(pointer(), std::make_pair(320, 360)) << name;
        for (const auto& row : common) result.common.push_back(sendOne(sender, row.input));
        const auto events = stopXev(xev);
        EXPECT_TRUE(events.empty()) << name << " " << xev.log();
        result.logged = refusals(name);
        for (const auto& row : differing) {
            sender.send({{"pointerMove", {{"x", 0.5}, {"y", 0.5}}}});
            settle(sender);
            result.differing.push_back(sendOne(sender, row.input));
        }
        return result;
    }

    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<LineProcess> driver;
    int pings = 0;
};

TEST_F(RemoteInputEndToEnd, APhoneAndAViewingComputerAreRefusedAlike) {
    driver = startDriver();

    // The phone first: while a computer asks or controls, a phone's input is not taken at all.
    Phone phone(net->lan);
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
    pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "full");
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    const auto byPhone = run(phone, "Pocket");

    // The viewing computer: it compares the codes, asks for control and is allowed it.
    Phone computer(net->lan);
    computer.command({{"op", "connect"}, {"host", hostAddress}, {"port", 47021}, {"name", "Studio"},
                      {"seed", makeSeed(seeds, "studio", 3)}, {"purpose", "desktop"}});
    ASSERT_TRUE(computer.await("connected")) << computer.transcript();
    computer.send({{"desktopState", {{"mode", "compare"}, {"detail", ""}}}});
    ASSERT_TRUE(driver->waitForText("driver: desktop question")) << driver->transcriptText();
    computer.send({{"pairingConfirmed", json::object()}});
    computer.send({{"desktopRequest", {{"control", true}, {"h264", false}}}});
    const auto reached = [&](const std::string& mode) {
        while (auto state = computer.await("received", "desktopState"))
            if ((*state)["message"]["desktopState"]["mode"] == mode) return true;
        return false;
    };
    ASSERT_TRUE(reached("waiting")) << computer.transcript();
    driver->writeLine("desktop");
    ASSERT_TRUE(driver->waitForText("driver: desktop 0 pending")) << driver->transcriptText();
    driver->writeLine("desktop-allow 0 control");
    ASSERT_TRUE(driver->waitForText("driver: desktop done")) << driver->transcriptText();
    ASSERT_TRUE(reached("control")) << computer.transcript();
    ASSERT_TRUE(computer.await("received", "welcome", 20s)) << computer.transcript();
    ASSERT_TRUE(computer.await("video", "", 20s)) << computer.transcript();
    const auto byComputer = run(computer, "Studio");

    for (std::size_t i = 0; i < std::size(common); ++i) {
        const auto& row = common[i];
        const Outcome refused{0, row.road ? 1u : 0u, false};
        EXPECT_EQ(byPhone.common[i], refused) << "phone: " << row.input.what;
        EXPECT_EQ(byComputer.common[i], refused) << "computer: " << row.input.what;
    }
    // Said alike in the host's log, once per reason.
    EXPECT_EQ(byComputer.logged, byPhone.logged);
    EXPECT_EQ(byPhone.logged, (std::vector<std::string>{"keyDown refused: a key code no keyboard has",
                                                        "typeText refused: a text past its bound"}));
    for (std::size_t i = 0; i < std::size(differing); ++i) {
        const auto& row = differing[i];
        EXPECT_EQ(byPhone.differing[i], row.phone) << "phone: " << row.input.what;
        EXPECT_EQ(byComputer.differing[i], row.computer) << "computer: " << row.input.what;
    }
    // Both sessions went on throughout; the phone's input waits while the computer controls.
    settle(phone);
    settle(computer);
}

}  // namespace
}  // namespace qm::test

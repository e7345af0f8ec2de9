// Consoles, scripts and SSH key set-up through the host driver and the scripted phone: a phone
// with Console access works a login shell, runs scripts, installs its key for the real sshd of
// the host's namespace and reaches that sshd through the session network; taking the access
// away ends all of it, and devices without it are refused with the answers they wait for.
#include "kit/coding/base64.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/wiring/sshd_fixture.h"

#include <sys/stat.h>

#include <array>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

const std::string shellId = "E621E1F8-C36C-495A-93FC-0C247A3E6E01";
const std::string otherShellId = "E621E1F8-C36C-495A-93FC-0C247A3E6E02";
const std::string scriptId = "E621E1F8-C36C-495A-93FC-0C247A3E6E03";
const std::string slowScriptId = "E621E1F8-C36C-495A-93FC-0C247A3E6E04";

constexpr std::string_view enableConsole = "Enable Console for this device in Quillmere Host.";
constexpr std::string_view scriptsOff =
    "Scripts are turned off on this computer (Quillmere Host \u203a Allow Console and scripts).";

std::string bytesText(const json& field) {
    const auto bytes = coding::base64Decode(field.get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

json send(const std::string& kind, json body) { return {{"op", "send"}, {"message", {{kind, std::move(body)}}}}; }

json input(const std::string& id, std::string_view text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return send("consoleInput", {{"id", id}, {"_1", coding::base64Encode(bytes)}});
}

json openConsole(const std::string& id, std::int64_t cols = 0, std::int64_t rows = 0, std::uint64_t received = 0) {
    return send("consoleOpen", {{"id", id}, {"cols", cols}, {"rows", rows}, {"received", received}});
}

json runScript(const std::string& id, const std::string& source, double timeout) {
    return send("runScript", {{"id", id}, {"kind", "shell"}, {"source", source}, {"timeoutSeconds", timeout}});
}

// What one phone received, read as it arrives: each console's output by offset, and every
// other message in order.
struct Received {
    explicit Received(Phone& phone) : phone(phone) {}

    // Reads messages until `done` holds; false when the limit passed first.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            auto report = phone.await("received", "", left);
            if (!report) return done();
            take(*report);
        }
        return true;
    }
    bool outputHas(const std::string& id, const std::string& part, std::chrono::milliseconds limit = 15s) {
        return until([&] { return output[id].find(part) != std::string::npos; }, limit);
    }
    // The first message of that kind not looked at yet (and matching `match`).
    std::optional<json> next(const std::string& kind, std::function<bool(const json&)> match = nullptr,
                             std::chrono::milliseconds limit = 15s) {
        std::optional<json> found;
        until(
            [&] {
                for (auto it = messages.begin(); it != messages.end(); ++it) {
                    if (!it->contains(kind) || (match && !match((*it)[kind]))) continue;
                    found = (*it)[kind];
                    messages.erase(it);
                    return true;
                }
                return false;
            },
            limit);
        return found;
    }

    void take(const json& report) {
        const auto& message = report["message"];
        if (report.value("kind", "") == "consoleOutput") {
            const auto& body = message["consoleOutput"];
            const std::string id = body["id"];
            const std::uint64_t offset = body["offset"];
            auto& text = output[id];
            const auto data = bytesText(body["data"]);
            firstOffset.try_emplace(id, offset);
            if (offset == firstOffset[id] + text.size()) text += data;
            else gaps = true;
            return;
        }
        messages.push_back(message);
    }

    Phone& phone;
    std::map<std::string, std::string> output;
    std::map<std::string, std::uint64_t> firstOffset;
    std::vector<json> messages;
    bool gaps = false;
};

// Only the test's own processes count (the driver's and what it started): other tests beside it
// may run the same commands.
bool processRuns(const std::string& pattern) {
    for (int i = 0; i < 80; ++i) {
        if (descendant_running(pattern)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool noProcessMatches(const std::string& pattern) {
    for (int i = 0; i < 80; ++i) {
        if (!descendant_running(pattern)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string publicKeyOf(const fs::path& key) {
    auto text = readAll(key.string() + ".pub");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A new key pair without a passphrase; its private half's path.
fs::path makeKey(const TempDir& dir, const std::string& name, const std::string& type) {
    const fs::path key = dir.file(name);
    std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key.string()};
    if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    return run(argv).exit_status == 0 ? key : fs::path();
}

// The phone's SSH set-up with that key: the SSH facts it is answered.
std::optional<json> setUpSsh(Phone& phone, Received& got, const fs::path& key) {
    phone.command(send("sshSetup", {{"authorizedKey", publicKeyOf(key)}}));
    const auto info = got.next("sshInfo");
    if (!info) return std::nullopt;
    return (*info)["_0"];
}

class ConsoleEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        // What a shell or script leaves behind stays findable among the test's descendants.
        adopt_orphans();
        HostEndToEnd::SetUp();
    }
    fs::path home() const { return net->home.path(); }
    fs::path authorizedKeys() const { return home() / ".ssh" / "authorized_keys"; }
    // Pairs with Console access and waits for the session: what the phone sends before it is
    // not taken.
    std::string pairWithConsole(LineProcess& driver, Phone& phone, const std::string& seed, const std::string& name) {
        const auto id = pair(driver, phone, seed, name, "console");
        EXPECT_TRUE(phone.await("received", "welcome")) << phone.transcript();
        return id;
    }
};

TEST_F(ConsoleEndToEnd, AShellRunsForThePhoneAndTakesItBackAfterAReconnect) {
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 11);
    const auto id = pairWithConsole(*driver, phone, seed, "Pocket");
    Received got(phone);

    // A size of nothing is clamped; the shell is the user's login shell with the console's
    // environment.
    phone.command(openConsole(shellId));
    phone.command(input(shellId, "stty size; echo $TERM $COLORTERM $TERM_PROGRAM $QUILLMERE_CONSOLE; ps -o args= -p $$\n"));
    ASSERT_TRUE(got.outputHas(shellId, "xterm-256color truecolor Quillmere 1")) << phone.transcript();
    const auto started = driver->waitForText("console: started ");
    ASSERT_TRUE(started) << driver->transcriptText();
    EXPECT_NE(started->find(" for Pocket"), std::string::npos) << *started;
    const auto shellPath = started->substr(started->find("started ") + 8, started->find(" (pid") - started->find("started ") - 8);
    const auto shellName = fs::path(shellPath).filename().string();
    EXPECT_TRUE(got.outputHas(shellId, "\n-" + shellName + "\r\n")) << got.output[shellId];
    EXPECT_NE(got.output[shellId].find("2 10\r\n"), std::string::npos) << got.output[shellId];

    // The terminal echoes the line (" hi"), then the shell's answer starts a line of its own.
    phone.command(input(shellId, "echo hi\n"));
    EXPECT_TRUE(got.until([&] {
        const auto& all = got.output[shellId];
        for (auto at = all.find("hi\r\n"); at != std::string::npos; at = all.find("hi\r\n", at + 1)) {
            if (at > 0 && all[at - 1] != ' ') return true;
        }
        return false;
    })) << got.output[shellId];
    phone.command(send("consoleResize", {{"id", shellId}, {"cols", 100}, {"rows", 40}}));
    phone.command(input(shellId, "stty size\n"));
    EXPECT_TRUE(got.outputHas(shellId, "40 100\r\n")) << got.output[shellId];

    phone.command(send("consoleList", json::object()));
    const auto list = got.next("consoles");
    ASSERT_TRUE(list) << phone.transcript();
    ASSERT_EQ((*list)["_0"].size(), 1u) << *list;
    EXPECT_EQ((*list)["_0"][0]["id"], shellId);

    // Another device with Console access can neither take this shell nor type into it, and
    // sees none of it in its list.
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
    Phone other(net->lan);
    pairWithConsole(*driver, other, makeSeed(seeds, "other", 21), "Other");
    Received theirs(other);
    other.command(openConsole(shellId, 80, 24));
    other.command(input(shellId, "echo theirs-$((40+2))\n"));
    other.command(send("consoleList", json::object()));
    const auto refused = theirs.next("consoleEnded", [&](const json& m) { return m["id"] == shellId; });
    ASSERT_TRUE(refused) << other.transcript();
    EXPECT_EQ(refused->value("reason", ""), "That shell belongs to another device.");
    const auto theirList = theirs.next("consoles");
    ASSERT_TRUE(theirList) << other.transcript();
    EXPECT_TRUE((*theirList)["_0"].empty()) << *theirList;
    EXPECT_TRUE(theirs.output[shellId].empty());
    phone.command(input(shellId, "echo mine-$((40+2))\n"));
    ASSERT_TRUE(got.outputHas(shellId, "mine-42\r\n")) << got.output[shellId];
    EXPECT_EQ(got.output[shellId].find("theirs-42"), std::string::npos) << got.output[shellId];

    // The phone goes away and comes back: the shell kept running and the phone is given what
    // it missed, from where it stopped reading.
    const std::uint64_t held = got.firstOffset[shellId] + got.output[shellId].size();
    phone.command({{"op", "close"}});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    Received again(phone);
    phone.command(openConsole(shellId, 100, 40, held));
    phone.command(input(shellId, "echo back-$((40+2))\n"));
    ASSERT_TRUE(again.outputHas(shellId, "back-42\r\n")) << phone.transcript();
    EXPECT_EQ(again.firstOffset[shellId], held);
    EXPECT_FALSE(again.gaps);

    // A second shell closed by the phone, then the first one's own exit with its status.
    phone.command(openConsole(otherShellId, 80, 24));
    phone.command(input(otherShellId, "echo other-$((6*7))\n"));
    ASSERT_TRUE(again.outputHas(otherShellId, "other-42\r\n")) << phone.transcript();
    phone.command(send("consoleClose", {{"id", otherShellId}}));
    const auto closed = again.next("consoleEnded", [&](const json& m) { return m["id"] == otherShellId; });
    ASSERT_TRUE(closed) << phone.transcript();

    phone.command(input(shellId, "exit 3\n"));
    const auto ended = again.next("consoleEnded", [&](const json& m) { return m["id"] == shellId; });
    ASSERT_TRUE(ended) << phone.transcript();
    EXPECT_EQ((*ended)["status"], 3) << *ended;
}

TEST_F(ConsoleEndToEnd, ScriptsAnswerWithTheirOutputAndTheTimeLimitEndsWhatTheyStarted) {
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pairWithConsole(*driver, phone, makeSeed(seeds, "pocket", 12), "Pocket");
    Received got(phone);

    phone.command(runScript(slowScriptId, "sleep 3007 & sleep 30", 2.5));
    phone.command(runScript(scriptId, "echo out; echo err >&2; exit 4", 10));
    const auto result = got.next("scriptResult", [](const json& m) { return m["id"] == scriptId; });
    ASSERT_TRUE(result) << phone.transcript();
    EXPECT_EQ((*result)["exitCode"], 4) << *result;
    EXPECT_EQ(bytesText((*result)["output"]), "out\nerr\n");
    EXPECT_EQ((*result)["truncated"], false);

    const auto stopped = got.next("scriptResult", [](const json& m) { return m["id"] == slowScriptId; });
    ASSERT_TRUE(stopped) << phone.transcript();
    EXPECT_EQ(stopped->value("error", ""), "Stopped after 2 seconds.") << *stopped;
    EXPECT_FALSE(stopped->contains("exitCode") && !(*stopped)["exitCode"].is_null()) << *stopped;
    EXPECT_TRUE(noProcessMatches("sleep 3007"));
}


TEST_F(ConsoleEndToEnd, AnInstalledKeyLogsInUntilTheDeviceIsRemoved) {
    QM_REQUIRE_PROGRAM("sshd");
    QM_REQUIRE_PROGRAM("ssh");
    QM_REQUIRE_PROGRAM("ssh-keygen");
    TempDir dir;
    Sshd sshd(*net, dir);
    ASSERT_TRUE(sshd.ready) << sshd.log();
    const auto key = makeKey(dir, "key", "ed25519");
    const auto rsaKey = makeKey(dir, "rsa", "rsa");
    ASSERT_FALSE(key.empty() || rsaKey.empty());

    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pairWithConsole(*driver, phone, makeSeed(seeds, "pocket", 13), "Pocket");
    Received got(phone);

    const auto info = setUpSsh(phone, got, key);
    ASSERT_TRUE(info) << phone.transcript();
    const auto& facts = *info;
    EXPECT_TRUE(facts["keyInstalled"].get<bool>()) << facts;
    EXPECT_TRUE(facts["remoteLogin"].get<bool>()) << facts;
    EXPECT_EQ(facts["username"], "root");
    std::vector<std::string> hostKeys;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        const std::string path = std::string("/etc/ssh/ssh_host_") + type + "_key.pub";
        if (!fs::exists(path)) continue;
        std::stringstream fields(readAll(path));
        std::string kind, body;
        fields >> kind >> body;
        hostKeys.push_back(kind + " " + body);
    }
    EXPECT_EQ(facts["hostKeys"].get<std::vector<std::string>>(), hostKeys);

    struct stat folder{}, file{};
    ASSERT_EQ(::stat(authorizedKeys().parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::stat(authorizedKeys().c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    const std::string installed = readAll(authorizedKeys());
    EXPECT_NE(installed.find(" quillmere-device:" + id + "\n"), std::string::npos) << installed;

    driver->writeLine("activity");
    EXPECT_TRUE(driver->waitForText("driver: activity SSH: Pocket can log in over SSH with its key"))
        << driver->transcriptText();

    // The user's own lines, one with options that hold a key type, around the device's line.
    const std::string userLines = "# the user's own\ncommand=\"x ssh-foo y\" " + publicKeyOf(rsaKey) + "\n";
    {
        std::ofstream(authorizedKeys(), std::ios::app) << userLines;
    }

    const std::string login = "ssh -i " + key.string() +
                              " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                              "-o LogLevel=ERROR -o ConnectTimeout=10 root@" + hostAddress + " echo logged-in 2>&1";
    const auto before = net->lan.shell(login);
    EXPECT_EQ(before.exit_status, 0) << before.output << sshd.log();
    EXPECT_NE(before.output.find("logged-in"), std::string::npos) << before.output;

    // A key of a kind it refuses leaves the file alone.
    struct stat unchanged{};
    ::stat(authorizedKeys().c_str(), &unchanged);
    const auto refused = setUpSsh(phone, got, rsaKey);
    ASSERT_TRUE(refused) << phone.transcript();
    EXPECT_EQ(refused->value("problem", ""), "The phone sent a key Quillmere doesn't accept.");
    EXPECT_FALSE((*refused)["keyInstalled"].get<bool>());
    struct stat after{};
    ::stat(authorizedKeys().c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_sec, unchanged.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, unchanged.st_mtim.tv_nsec);

    driver->writeLine("remove " + id);
    ASSERT_TRUE(driver->waitForText("driver: removed " + id)) << driver->transcriptText();
    for (int i = 0; i < 50 && readAll(authorizedKeys()) != userLines; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(authorizedKeys()), userLines);
    const auto afterRemoval = net->lan.shell(login);
    EXPECT_NE(afterRemoval.exit_status, 0);
    EXPECT_NE(afterRemoval.output.find("Permission denied (publickey)"), std::string::npos) << afterRemoval.output;
}

TEST_F(ConsoleEndToEnd, AtStartTheKeysOfDevicesNoLongerTrustedGoAndTheOthersStay) {
    QM_REQUIRE_PROGRAM("ssh-keygen");
    TempDir dir;
    const auto key = makeKey(dir, "key", "ed25519");
    const auto strangerKey = makeKey(dir, "stranger", "ed25519");
    ASSERT_FALSE(key.empty() || strangerKey.empty());
    {
        auto driver = startDriver();
        Phone phone(net->lan);
        pairWithConsole(*driver, phone, makeSeed(seeds, "pocket", 15), "Pocket");
        Received got(phone);
        const auto info = setUpSsh(phone, got, key);
        ASSERT_TRUE(info && (*info)["keyInstalled"].get<bool>()) << phone.transcript();
        driver->writeLine("quit");
        driver->finish();
    }
    const std::string kept = readAll(authorizedKeys());
    // A device this computer no longer knows left its line while the host was not running.
    std::ofstream(authorizedKeys(), std::ios::app) << publicKeyOf(strangerKey) << " quillmere-device:" << std::string(64, 'a')
                                                   << "\n";
    auto driver = startDriver();
    for (int i = 0; i < 50 && readAll(authorizedKeys()) != kept; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(authorizedKeys()), kept);
}

TEST_F(ConsoleEndToEnd, PausingSharingEndsTheShellsWithTheirJobsAndTheScripts) {
    auto driver = startDriver();
    Phone phone(net->lan);
    pairWithConsole(*driver, phone, makeSeed(seeds, "pocket", 17), "Pocket");
    Received got(phone);
    phone.command(openConsole(shellId, 80, 24));
    phone.command(input(shellId, "sleep 1051 & echo paused-$((40+2))\n"));
    ASSERT_TRUE(got.outputHas(shellId, "paused-42\r\n")) << phone.transcript();
    phone.command(runScript(scriptId, "sleep 1052", 600));
    ASSERT_TRUE(processRuns("sleep 1052"));
    ASSERT_TRUE(processRuns("sleep 1051"));

    driver->writeLine("set sharingPaused true");
    EXPECT_TRUE(phone.await("received", "goodbye")) << phone.transcript();
    EXPECT_TRUE(noProcessMatches("sleep 1051"));
    EXPECT_TRUE(noProcessMatches("sleep 1052"));
}

TEST_F(ConsoleEndToEnd, AnAccessThatGetsAnEndTakesTheKeyAwayAndAddsNoOther) {
    QM_REQUIRE_PROGRAM("ssh-keygen");
    TempDir dir;
    const auto key = makeKey(dir, "key", "ed25519");
    ASSERT_FALSE(key.empty());
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pairWithConsole(*driver, phone, makeSeed(seeds, "pocket", 16), "Pocket");
    Received got(phone);
    const auto info = setUpSsh(phone, got, key);
    ASSERT_TRUE(info && (*info)["keyInstalled"].get<bool>()) << phone.transcript();

    driver->writeLine("duration " + id + " hour");
    ASSERT_TRUE(driver->waitForText("driver: duration " + id)) << driver->transcriptText();
    for (int i = 0; i < 50 && readAll(authorizedKeys()).find(id) != std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(authorizedKeys()).find(id), std::string::npos) << readAll(authorizedKeys());

    const auto limited = setUpSsh(phone, got, key);
    ASSERT_TRUE(limited) << phone.transcript();
    EXPECT_EQ(limited->value("problem", ""), "This device's access to this computer is temporary, so it can't add an SSH key.");
    EXPECT_FALSE((*limited)["keyInstalled"].get<bool>());
    EXPECT_EQ(readAll(authorizedKeys()).find(id), std::string::npos);
}

TEST_F(ConsoleEndToEnd, TakingConsoleAwayEndsShellsTheirJobsAndTheKeyAndRefusesWhatFollows) {
    QM_REQUIRE_PROGRAM("ssh-keygen");
    TempDir dir;
    const auto key = makeKey(dir, "key", "ed25519");
    ASSERT_FALSE(key.empty());
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pairWithConsole(*driver, phone, makeSeed(seeds, "pocket", 14), "Pocket");
    Received got(phone);

    // The device's console permission withdrawn: its shell and the shell's background job end,
    // its key leaves authorized_keys.
    const auto info = setUpSsh(phone, got, key);
    ASSERT_TRUE(info && (*info)["keyInstalled"].get<bool>()) << phone.transcript();
    phone.command(openConsole(shellId, 80, 24));
    phone.command(input(shellId, "sleep 1041 & echo started-$((40+2))\n"));
    ASSERT_TRUE(got.outputHas(shellId, "started-42\r\n")) << phone.transcript();
    ASSERT_TRUE(processRuns("sleep 1041"));
    driver->writeLine("permit " + id + " none");
    const auto removed = got.next("consoleEnded", [](const json& m) { return m["id"] == shellId; });
    ASSERT_TRUE(removed) << phone.transcript();
    EXPECT_EQ(removed->value("reason", ""), "Console access was removed on this computer.");
    EXPECT_TRUE(noProcessMatches("sleep 1041"));
    for (int i = 0; i < 50 && readAll(authorizedKeys()).find(id) != std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(authorizedKeys()).find(id), std::string::npos) << readAll(authorizedKeys());

    // Console on again for the device, its key installed again, then console off for the whole
    // computer. The session takes the new permissions a moment after the driver has stored them:
    // like a phone, the test asks again once they have arrived (the earlier ones, already here,
    // are set aside first).
    while (got.next("devicePermissions", nullptr, 0ms)) {}
    driver->writeLine("permit " + id + " console");
    ASSERT_TRUE(driver->waitForText("driver: permitted " + id)) << driver->transcriptText();
    ASSERT_TRUE(got.next("devicePermissions", [](const json& m) { return m["_0"].value("console", false); }))
        << phone.transcript();
    const auto again = setUpSsh(phone, got, key);
    ASSERT_TRUE(again && (*again)["keyInstalled"].get<bool>()) << phone.transcript();
    ASSERT_NE(readAll(authorizedKeys()).find(id), std::string::npos);
    phone.command(openConsole(otherShellId, 80, 24));
    phone.command(input(otherShellId, "sleep 1042 & echo again-$((40+2))\n"));
    ASSERT_TRUE(got.outputHas(otherShellId, "again-42\r\n")) << phone.transcript();
    ASSERT_TRUE(processRuns("sleep 1042"));
    driver->writeLine("set allowConsole false");
    const auto off = got.next("consoleEnded", [](const json& m) { return m["id"] == otherShellId; });
    ASSERT_TRUE(off) << phone.transcript();
    EXPECT_EQ(off->value("reason", ""), "Console was turned off in Quillmere Host on this computer.");
    EXPECT_TRUE(noProcessMatches("sleep 1042"));

    // Every request is now refused with the answer the phone waits for; input goes nowhere.
    phone.command(openConsole(shellId));
    phone.command(input(shellId, "echo nothing\n"));
    phone.command(send("consoleList", json::object()));
    phone.command(send("sshSetup", {{"authorizedKey", publicKeyOf(key)}}));  // answered below
    phone.command(runScript(scriptId, "echo never", 5));
    const auto openRefused = got.next("consoleEnded", [](const json& m) { return m["id"] == shellId; });
    ASSERT_TRUE(openRefused) << phone.transcript();
    EXPECT_EQ(openRefused->value("reason", ""), enableConsole);
    EXPECT_TRUE(!openRefused->contains("status") || (*openRefused)["status"].is_null()) << *openRefused;
    const auto list = got.next("consoles");
    ASSERT_TRUE(list) << phone.transcript();
    EXPECT_TRUE((*list)["_0"].empty()) << *list;
    const auto sshRefused = got.next("sshInfo");
    ASSERT_TRUE(sshRefused) << phone.transcript();
    EXPECT_EQ((*sshRefused)["_0"].value("problem", ""), enableConsole);
    EXPECT_FALSE((*sshRefused)["_0"]["keyInstalled"].get<bool>());
    EXPECT_FALSE((*sshRefused)["_0"]["remoteLogin"].get<bool>());
    const auto scriptRefused = got.next("scriptResult");
    ASSERT_TRUE(scriptRefused) << phone.transcript();
    EXPECT_EQ(scriptRefused->value("error", ""), scriptsOff);
    EXPECT_TRUE(got.output[shellId].find("nothing") == std::string::npos);
    for (int i = 0; i < 50 && readAll(authorizedKeys()).find(id) != std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readAll(authorizedKeys()).find(id), std::string::npos) << readAll(authorizedKeys());
}

// The host's identity key as the phone learned it when it connected.


std::size_t linesWith(const LineProcess& driver, const std::string& part) {
    return std::size_t(std::count_if(driver.transcript().begin(), driver.transcript().end(),
                                     [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// Reads the driver's output until `times` lines in all hold `part`.
bool seenTimes(LineProcess& driver, const std::string& part, std::size_t times, std::chrono::milliseconds limit = 20s) {
    std::size_t seen = linesWith(driver, part);
    if (seen >= times) return true;
    return driver
        .waitFor([&](const std::string& line) { return line.find(part) != std::string::npos && ++seen >= times; }, limit)
        .has_value();
}

// The driver's output with what it writes in the next few seconds: where an expected line is
// missing, what the host logged after it tells why.
std::string withLaterLines(LineProcess& driver) {
    driver.waitFor([](const std::string&) { return false; }, 3s);
    return driver.transcriptText();
}

const std::string sshAccepted = "ssh over Quillmere: Pocket \u2192 ";
const std::string sshEnded = "ssh over Quillmere: Pocket ended (";
const std::string sshRefused = "ssh over Quillmere: refused a device without Console access here";

class SSHOverTheSessionNetwork : public ConsoleEndToEnd {
protected:
    void SetUp() override {
        ConsoleEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QM_REQUIRE_PROGRAM("sshd");
        QM_REQUIRE_PROGRAM("ssh");
        QM_REQUIRE_PROGRAM("ssh-keygen");
        sshd = std::make_unique<Sshd>(*net, dir);
        ASSERT_TRUE(sshd->ready) << sshd->log();
        key = makeKey(dir, "key", "ed25519");
        ASSERT_FALSE(key.empty());
        driver = startDriver();
        ASSERT_TRUE(driver->transcriptText().find("session network: UDP 47021") != std::string::npos ||
                    driver->waitForText("session network: UDP 47021"))
            << driver->transcriptText();
        seed = makeSeed(seeds, "pocket", 21);
        phone = std::make_unique<Phone>(net->lan);
        id = pairWithConsole(*driver, *phone, seed, "Pocket");
        hostKey = hostKeyOf(*phone);
        ASSERT_EQ(hostKey.size(), 64u) << phone->transcript();
        bridge = bridgeCommand(seed, hostKey);
    }

    // `count` streams of one node held open (until the process ends), reported in its log.
    struct Held {
        ChildProcess process;
        std::string log;
        std::size_t lines(const std::string& part) const {
            std::stringstream text(readAll(log));
            std::size_t n = 0;
            for (std::string line; std::getline(text, line);) n += line.find(part) != std::string::npos;
            return n;
        }
        bool reaches(const std::string& part, std::size_t times, std::chrono::milliseconds limit = 20s) const {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (lines(part) < times) {
                if (std::chrono::steady_clock::now() > end) return false;
                std::this_thread::sleep_for(50ms);
            }
            return true;
        }
    };
    Held hold(const std::string& name, int count = 1) {
        Held held;
        held.log = dir.file(name + ".log");
        held.process = net->wan.spawn({"bash", "-c", "exec " + phonePath + " --streams " + std::to_string(count) + " " + seed +
                                                         " 203.0.113.1 47021 " + hostKey + " 22 < <(exec sleep 300)"},
                                      held.log);
        return held;
    }
    // A stream that sends nothing and ends once the host's first line came back or the host
    // ended it (within 40 s): that line. The bridge's input stays open until then, since on a
    // loaded machine the stream may still be opening when a fixed wait has passed, and
    // closing it then withdraws the connection before the host could answer.
    std::string glance() {
        const std::string script = "coproc stream { exec " + bridge +
                                   "; }; IFS= read -r -t 40 line <&\"${stream[0]}\"; "
                                   "[ -z \"${stream[1]}\" ] || eval \"exec ${stream[1]}>&-\"; wait; printf %s \"$line\"";
        return net->wan.shell("bash -c '" + script + "'", 60s).output;
    }

    TempDir dir;
    std::unique_ptr<Sshd> sshd;
    fs::path key;
    std::unique_ptr<LineProcess> driver;
    std::string seed, id, hostKey, bridge;
    std::unique_ptr<Phone> phone;
};

TEST_F(SSHOverTheSessionNetwork, AStreamToPort22LogsInToThisComputersSshdUntilConsoleIsWithdrawn) {
    Received got(*phone);
    const auto info = setUpSsh(*phone, got, key);
    ASSERT_TRUE(info && (*info)["keyInstalled"].get<bool>()) << phone->transcript();

    // The stream reaches sshd at this computer's own address: its greeting comes back.
    const auto greeting = glance();
    EXPECT_EQ(greeting.rfind("SSH-2.0-OpenSSH_", 0), 0u) << greeting << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText(sshAccepted + hostAddress + ":22")) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText(sshEnded)) << driver->transcriptText();
    driver->writeLine("activity");
    EXPECT_TRUE(driver->waitForText("driver: activity Pocket: SSH through the Quillmere network"))
        << driver->transcriptText();

    // ssh itself, through the bridge.
    const std::string login = "ssh -i " + key.string() +
                              " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                              " -o LogLevel=ERROR -o ConnectTimeout=20 -o ProxyCommand='" + bridge +
                              "' root@mac.quillmere \"echo logged-in-\\$((40+2))\" 2>&1";
    const auto loggedIn = net->wan.shell(login);
    EXPECT_EQ(loggedIn.exit_status, 0) << loggedIn.output << sshd->log() << driver->transcriptText();
    EXPECT_NE(loggedIn.output.find("logged-in-42"), std::string::npos) << loggedIn.output;
    // Both connections so far have ended before the next ones are counted.
    ASSERT_TRUE(seenTimes(*driver, sshEnded, 2)) << driver->transcriptText();

    // Nine streams of one device at once: eight reach sshd, the ninth is refused.
    const auto acceptedBefore = linesWith(*driver, sshAccepted);
    auto held = hold("nine", 9);
    ASSERT_TRUE(held.reaches("read SSH-2.0-OpenSSH_", 8)) << readAll(held.log) << sshd->log() << driver->transcriptText();
    ASSERT_TRUE(held.reaches("ended", 1)) << readAll(held.log);
    EXPECT_TRUE(seenTimes(*driver, sshAccepted, acceptedBefore + 8)) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("ssh over Quillmere: refused Pocket, too many connections")) << driver->transcriptText();

    // The device's console withdrawn: its connections end, and a new stream is refused.
    const auto endedBefore = linesWith(*driver, sshEnded);
    driver->writeLine("permit " + id + " screen");
    EXPECT_TRUE(seenTimes(*driver, sshEnded, endedBefore + 8)) << driver->transcriptText();
    EXPECT_TRUE(held.reaches("ended", 9)) << readAll(held.log);
    held.process.stop();
    const auto refused = glance();
    EXPECT_TRUE(driver->waitForText(sshRefused)) << driver->transcriptText();
    EXPECT_EQ(refused.find("SSH-2.0"), std::string::npos) << refused;
}

// Console off for the computer, sharing paused and access from away off each end the relayed
// connections and refuse new streams; an access that runs out is cut as well.
TEST_F(SSHOverTheSessionNetwork, EverySwitchThatForbidsItEndsTheConnectionsAndRefusesNewOnes) {
    // Each switch by its setting, the value that forbids SSH and the one that allows it again.
    const std::vector<std::array<std::string, 3>> switches = {
        {"allowConsole", "false", "true"},
        {"sharingPaused", "true", "false"},
        {"remoteAccessEnabled", "false", "true"},
    };
    int n = 0;
    for (const auto& [setting, off, on] : switches) {
        SCOPED_TRACE(setting + " " + off);
        const auto accepted = linesWith(*driver, sshAccepted);
        auto live = hold("live" + std::to_string(n++));
        ASSERT_TRUE(live.reaches("read SSH-2.0-OpenSSH_", 1)) << readAll(live.log) << withLaterLines(*driver);
        ASSERT_TRUE(seenTimes(*driver, sshAccepted, accepted + 1)) << driver->transcriptText();
        const auto ended = linesWith(*driver, sshEnded);
        const auto refusals = linesWith(*driver, sshRefused);
        driver->writeLine("set " + setting + " " + off);
        EXPECT_TRUE(seenTimes(*driver, sshEnded, ended + 1)) << driver->transcriptText();
        EXPECT_TRUE(live.reaches("ended", 1)) << readAll(live.log);
        live.process.stop();
        const auto refused = glance();
        EXPECT_EQ(refused.find("SSH-2.0"), std::string::npos) << refused << withLaterLines(*driver);
        EXPECT_TRUE(seenTimes(*driver, sshRefused, refusals + 1)) << driver->transcriptText();
        // The driver's answer says the switch is back: a stream opened before it may rightly be
        // refused.
        driver->writeLine("set " + setting + " " + on);
        ASSERT_TRUE(seenTimes(*driver, "driver: set " + setting, 2)) << driver->transcriptText();
    }
    // Everything on again: streams go through.
    const auto greeting = glance();
    EXPECT_EQ(greeting.rfind("SSH-2.0-OpenSSH_", 0), 0u) << greeting << withLaterLines(*driver);

    // The device's access gets an end and runs out while a connection is live.
    const auto accepted = linesWith(*driver, sshAccepted);
    auto live = hold("expiring");
    ASSERT_TRUE(live.reaches("read SSH-2.0-OpenSSH_", 1)) << readAll(live.log) << withLaterLines(*driver);
    ASSERT_TRUE(seenTimes(*driver, sshAccepted, accepted + 1)) << driver->transcriptText();
    const auto ended = linesWith(*driver, sshEnded);
    driver->writeLine("expire " + id + " 2");
    driver->writeLine("advance 12");
    EXPECT_TRUE(seenTimes(*driver, sshEnded, ended + 1)) << driver->transcriptText();
    EXPECT_TRUE(live.reaches("ended", 1)) << readAll(live.log);
}

}  // namespace
}  // namespace qm::test

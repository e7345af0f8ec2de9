// Grants between two computers, each a host driver with this tree's quillmered in a namespace of
// its own, the two hosts joined by a veth and linked on the private network through the network
// service: their letters travel on TCP 47111 inside the tunnel and both settle on one network;
// the listener takes nothing that arrives outside the tunnel; a phone paired on one with reach to
// the person's other computers is told of the other, is let in there by presenting its grant, sees
// its access there follow its permissions and loses it once it is removed where it was paired; a
// damaged grant, or one presented by another device, gets goodbye.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "kit/coding/base64.h"
#include "kit/grants/grant_book.h"
#include "platform/settings/settings_store.h"

#include <sys/stat.h>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

const std::string lettersScript = qm::test::sourcePath("tests/host/wiring/grant_letters.py");

// Seconds since 2001-01-01, the letters' clock.
double secondsSince2001() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 978307200.0;
}

// One computer: its namespaces, daemon, driver and the address its neighbour reaches it at.
struct Computer {
    std::unique_ptr<HostNetwork> net;
    std::string name;
    std::string address;  // on the link between the two hosts
    ChildProcess daemon;
    std::unique_ptr<LineProcess> driver;

    std::string home() const { return net->home.path(); }
    std::string folder() const { return net->serviceFolder(); }
    std::string daemonLog() const { return readAll(home() + "/daemon.log"); }
    json status() const { return json::parse(readAll(folder() + "/status.json"), nullptr, false); }
    std::filesystem::path grantStatus() const {
        return std::filesystem::path(home()) / ".local/share/Quillmere Host/grants-status.json";
    }
    json grants() const { return json::parse(readAll(grantStatus()), nullptr, false); }

    void configure() {
        net->useOwnDaemon();
        settings::SettingsStore settings(std::filesystem::path(home()) / ".config/quillmere/defaults.json");
        settings.set("grantRoundInterval", 1.0);
    }
    bool startDaemon() {
        daemon = net->startOwnDaemon();
        return within(8s, [&] { return status().contains("overlay_ip"); });
    }
    bool startDriver() {
        driverStarted = std::chrono::steady_clock::now();
        driver = net->driver({"--name", name});
        return driver->waitForText("driver: started").has_value();
    }
    // Moves this host's clocks; its timers (status reads, grant rounds) run.
    void advance(double seconds) {
        driver->writeLine("advance " + std::to_string(seconds));
        driver->waitForText("driver: advanced");
        advanced += seconds;
    }
    double advanced = 0;  // how far this host's clocks were moved ahead of the real ones
    std::chrono::steady_clock::time_point driverStarted{};
    // How far this host's clocks, which move only when told, lag behind real time (negative: ahead).
    double behind() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - driverStarted).count() - advanced;
    }
    std::string overlay() const { return status().value("overlay_ip", ""); }
    std::string endpoint() const { return address + ":" + std::to_string(status().value("listen_port", 0)); }
};

class GrantsEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        for (const char* program : {"jq", "python3"}) QM_REQUIRE_PROGRAM(program);
        if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
        alpha.net = std::move(net);
        alpha.name = "Alpha";
        alpha.address = "10.99.0.1";
        bravo.net = std::make_unique<HostNetwork>();
        ASSERT_TRUE(bravo.net->ok) << bravo.net->problem;
        bravo.name = "Bravo";
        bravo.address = "10.99.0.2";
        const auto link = connect_namespaces(alpha.net->host, "10.99.0.1/24", bravo.net->host, "10.99.0.2/24");
        ASSERT_TRUE(link.ok);
        for (auto* c : {&alpha, &bravo}) {
            c->configure();
            ASSERT_TRUE(c->startDaemon()) << c->daemonLog();
            ASSERT_TRUE(c->startDriver()) << c->driver->transcriptText();
            c->advance(2);  // the network service reads the daemon's status
        }
        // Linked both ways, as linking computers leaves them.
        for (auto [from, to] : {std::pair{&alpha, &bravo}, std::pair{&bravo, &alpha}}) {
            from->driver->writeLine("link " + to->name + " " + to->status().value("public_key", "") + " " + to->endpoint());
            ASSERT_TRUE(from->driver->waitForText("driver: linked " + to->name)) << from->driver->transcriptText();
        }
    }
    // Rounds on both computers until `done`.
    bool rounds(const std::function<bool()>& done, int most = 90) {
        for (int i = 0; i < most; ++i) {
            if (done()) return true;
            // The hosts' clocks move only when told, the daemons' status files age in real time: a
            // host whose clock ran more than a few seconds ahead of them, or fell behind them,
            // would take its daemon's status for stale, and with it stop listening for letters and
            // sending them. So each step catches up with real time, and waits when it ran ahead.
            alpha.advance(std::max(1.0, alpha.behind()));
            bravo.advance(std::max(1.0, bravo.behind()));
            std::this_thread::sleep_for(250ms);
            while (-alpha.behind() > 3 || -bravo.behind() > 3) std::this_thread::sleep_for(100ms);
        }
        return done();
    }
    // One network, each computer an owner of it, and every text held by the other.
    bool settled() const {
        const auto a = alpha.grants(), b = bravo.grants();
        if (!a.is_object() || !b.is_object() || !a["network"].is_string() || a["network"] != b["network"]) return false;
        for (const auto* report : {&a, &b}) {
            if ((*report)["macs"].size() != 1 || (*report)["computers"].size() != 2) return false;
            for (const auto& text : (*report)["texts"]) {
                for (const auto& to : text["delivery"]) {
                    if (!to.value("holds", false)) return false;
                }
            }
        }
        return true;
    }
    std::string transcripts() const {
        return "--- Alpha\n" + alpha.driver->transcriptText() + alpha.daemonLog() + "--- Bravo\n" +
               bravo.driver->transcriptText() + bravo.daemonLog();
    }

    // Captures TCP 47111 on one computer's tunnel interface into `file`.
    ChildProcess capture(const Computer& c, const std::string& file) {
        const std::string log = c.home() + "/tcpdump.log";
        auto child = c.net->host.spawn(
            {"tcpdump", "-i", c.status().value("interface", ""), "-U", "-n", "-w", file, "tcp", "port", "47111"}, log);
        within(10s, [&] { return readAll(log).find("listening on") != std::string::npos; });
        return child;
    }
    // Both computers' overlay addresses with their network and device keys, for the letters script.
    std::string keysFile() const {
        json keys;
        for (const auto* c : {&alpha, &bravo}) {
            keys[c->overlay()] = {{"network", c->status().value("public_key", "")}, {"device", c->grants().value("deviceKey", "")}};
        }
        const std::string file = alpha.home() + "/keys.json";
        std::ofstream(file) << keys.dump();
        return file;
    }
    static CommandResult letters(const std::vector<std::string>& args, NetNamespace* in = nullptr) {
        std::vector<std::string> argv{"python3", lettersScript};
        argv.insert(argv.end(), args.begin(), args.end());
        return in ? in->run(argv) : ::qm::test::run(argv);
    }
    static json lettersJson(const std::vector<std::string>& args, NetNamespace* in = nullptr) {
        const auto result = letters(args, in);
        auto parsed = json::parse(result.output, nullptr, false);
        if (parsed.is_discarded()) ADD_FAILURE() << result.output;
        return parsed;
    }

    Computer alpha, bravo;
};

TEST_F(GrantsEndToEnd, LinkedComputersSettleOnOneNetworkOverTheTunnel) {
    for (const char* program : {"tcpdump", "openssl"}) QM_REQUIRE_PROGRAM(program);
    const std::string pcap = alpha.home() + "/letters.pcap";
    auto tcpdump = capture(alpha, pcap);
    ASSERT_TRUE(tcpdump.running()) << tcpdump.log();
    const double start = secondsSince2001();

    ASSERT_TRUE(rounds([&] { return settled(); })) << transcripts();
    const auto a = alpha.grants(), b = bravo.grants();
    EXPECT_EQ(a["macs"][0]["name"], "Bravo");
    EXPECT_EQ(b["macs"][0]["name"], "Alpha");
    EXPECT_EQ(a["macs"][0]["linked"], true);
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access", "computers", "deviceKey", "macs", "name", "network", "owners",
                                              "ownersByLink", "paired", "texts"}));
    // Bravo's network service holds Alpha as one of the owner computers the courier names, and
    // its daemon's peers hold Alpha.
    {
        settings::SettingsStore defaults(std::filesystem::path(bravo.home()) / ".config/quillmere/defaults.json");
        const auto stored = defaults.data("meshMemberships");
        ASSERT_TRUE(stored);
        const auto memberships = json::parse(stored->begin(), stored->end(), nullptr, false);
        const auto alphaKey = coding::base64Encode(*grants::GrantBook::fromHex(alpha.status().value("public_key", "")));
        const auto& byGrants = memberships["introductions"]["grants"];
        EXPECT_NE(std::find(byGrants.begin(), byGrants.end(), alphaKey), byGrants.end()) << memberships.dump(2);
        const auto peers = json::parse(readAll(bravo.folder() + "/peers.json"), nullptr, false);
        bool held = false;
        for (const auto& peer : peers["peers"]) held = held || peer.value("public_key", "") == alpha.status().value("public_key", "");
        EXPECT_TRUE(held) << peers.dump(2);
    }

    struct stat file{};
    ASSERT_EQ(::stat(alpha.grantStatus().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600);

    // Nothing new: two more rounds leave the file as it was.
    const auto written = file.st_mtim;
    std::this_thread::sleep_for(1100ms);
    for (int i = 0; i < 2; ++i) alpha.advance(1);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(::stat(alpha.grantStatus().c_str(), &file), 0);
    EXPECT_EQ(file.st_mtim.tv_sec, written.tv_sec);
    EXPECT_EQ(file.st_mtim.tv_nsec, written.tv_nsec);

    // An invite that reaches the person's other computers asks for a round at once: a letter
    // leaves for Bravo with no timer moved.
    const auto toBravo = [&] {
        return std::atoi(letters({"count", pcap, alpha.overlay(), bravo.overlay()}).output.c_str());
    };
    const int before = toBravo();
    ASSERT_GT(before, 0);
    alpha.driver->writeLine("invite menu full reach");
    const auto invite = alpha.driver->waitForText("driver: invite");
    ASSERT_TRUE(invite && *invite != "driver: invite none") << alpha.driver->transcriptText();
    EXPECT_TRUE(within(10s, [&] { return toBravo() > before; })) << transcripts();
    std::this_thread::sleep_for(1s);  // the answer of that letter
    tcpdump.stop();

    // On the wire: frames of a 4-byte big-endian length and {"body","signature"}, the signature
    // over the context, the recipient's network key and the body checked by openssl, "v" 1 and
    // "sent" of the sender's clock; both settled on the greater of the networks the letters named.
    const auto keyFile = keysFile();
    const double most = std::max(alpha.advanced, bravo.advanced);
    const auto wire = lettersJson({"check", pcap, keyFile, std::to_string(start - 5), std::to_string(secondsSince2001() + most + 5)});
    ASSERT_TRUE(wire.is_object());
    EXPECT_TRUE(wire["problems"].empty()) << wire.dump(2);
    EXPECT_GE(wire["frames"].get<int>(), 4) << wire.dump(2);
    EXPECT_EQ(wire["verified"], wire["frames"]) << wire.dump(2);
    EXPECT_GT(wire["requests"].value(alpha.overlay() + ">" + bravo.overlay(), 0), 0) << wire.dump(2);
    EXPECT_GT(wire["requests"].value(bravo.overlay() + ">" + alpha.overlay(), 0), 0) << wire.dump(2);
    const std::string network = alpha.grants()["network"];
    ASSERT_FALSE(wire["networks"].empty()) << wire.dump(2);
    std::string greatest;
    for (const auto& named : wire["networks"]) greatest = std::max(greatest, named.get<std::string>());
    EXPECT_EQ(network, greatest) << wire.dump(2);
    EXPECT_EQ(bravo.grants()["network"], network);

    // Bravo's latest letter sent again from Bravo's overlay address: exactly one frame comes
    // back, signed by Alpha for Bravo's network key, and the connection closes.
    const std::string latest = pcap + "." + bravo.overlay() + "-" + alpha.overlay() + ".frame";
    ASSERT_TRUE(std::filesystem::exists(latest));
    const auto answer = lettersJson({"replay", latest, bravo.overlay(), alpha.overlay(), keyFile}, &bravo.net->host);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["frames"], 1) << answer.dump(2);
    EXPECT_EQ(answer["verified"], 1) << answer.dump(2);
    EXPECT_EQ(answer["closed"], true) << answer.dump(2);
    EXPECT_TRUE(answer["problems"].empty()) << answer.dump(2);

    // Connections beyond the listener's cap are closed at once while the held ones stay.
    const auto cap = lettersJson({"cap", bravo.overlay(), alpha.overlay(), "16"}, &bravo.net->host);
    ASSERT_TRUE(cap.is_object());
    EXPECT_EQ(cap["extraClosed"], true) << cap.dump();
    EXPECT_EQ(cap["firstOpen"], true) << cap.dump();
    EXPECT_LT(cap["seconds"].get<double>(), 2.0) << cap.dump();

    // The listener sits on the overlay address alone.
    const std::string overlay = alpha.status().value("overlay_ip", "");
    const auto listening = alpha.net->listening();
    // Bound to the tunnel's interface as well: ss writes the address with "%<interface>".
    EXPECT_NE(listening.find(overlay + "%" + alpha.status().value("interface", "") + ":47111"), std::string::npos)
        << listening;
    EXPECT_EQ(listening.find("0.0.0.0:47111"), std::string::npos) << listening;
    EXPECT_EQ(listening.find("*:47111"), std::string::npos) << listening;

    // The overlay address reached over the local network instead of the tunnel: refused.
    ASSERT_EQ(alpha.net->lan.run({"ip", "route", "add", "10.77.0.0/16", "via", "192.168.77.1"}).exit_status, 0);
    const auto knock = alpha.net->lan.run(
        {"python3", "-c",
         "import socket,sys\ns=socket.socket()\ns.settimeout(3)\ntry:\n s.connect((sys.argv[1],47111))\n print('connected')\n"
         "except ConnectionRefusedError:\n print('refused')\nexcept Exception as e:\n print('other',e)\n",
         overlay});
    EXPECT_EQ(knock.output, "refused\n");
}

TEST_F(GrantsEndToEnd, APhoneInvitedToReachBothIsLetInOnTheOtherUntilItIsRemoved) {
    QM_REQUIRE_PROGRAM("tcpdump");
    ASSERT_TRUE(rounds([&] { return settled(); }))
        << transcripts() << "Alpha's report: " << alpha.grants().dump(2) << "\nBravo's report: " << bravo.grants().dump(2)
        << "\nAlpha listens: " << alpha.net->listening() << "\nBravo listens: " << bravo.net->listening();
    // Alpha's letters to Bravo, to find the removal text among them later.
    const std::string pcap = alpha.home() + "/letters.pcap";
    auto tcpdump = capture(alpha, pcap);
    ASSERT_TRUE(tcpdump.running()) << tcpdump.log();
    const auto textsToBravo = [&] {
        return lettersJson({"texts", pcap, alpha.overlay(), bravo.overlay()});
    };

    Phone phone(alpha.net->lan);
    const auto seed = makeSeed(seeds, "pocket", 21);
    const auto id = pair(*alpha.driver, phone, seed, "Pocket");
    ASSERT_FALSE(id.empty());
    alpha.driver->writeLine("reach " + id + " all");
    ASSERT_TRUE(alpha.driver->waitForText("grants: signed 1 grant(s) for Pocket")) << alpha.driver->transcriptText();

    // The grant reaches Bravo; the phone's session on Alpha is told it can reach Bravo.
    std::optional<json> told;
    ASSERT_TRUE(rounds([&] {
        told = phone.await("received", "grantedMacs", 200ms);
        return told.has_value();
    })) << transcripts() << phone.transcript();
    const auto macs = (*told)["message"]["grantedMacs"]["_0"];
    ASSERT_EQ(macs.size(), 1u) << told->dump();
    EXPECT_EQ(macs[0]["name"], "Bravo");
    ASSERT_FALSE(macs[0]["grants"].empty());
    // Logged just after the send; a loaded machine may print it a while after the phone read it, and the
    // rounds above may already have read past it while moving the clocks.
    EXPECT_TRUE(alpha.driver->said("grants: told Pocket about 1 other computer(s) it can reach", 10s))
        << alpha.driver->transcriptText();

    // A damaged grant is refused with goodbye.
    const std::string token = macs[0]["grants"][0];
    {
        Phone visitor(bravo.net->lan);
        ASSERT_TRUE(visitor.connect(hostAddress, "Pocket", seed, "invite")) << visitor.transcript();
        visitor.command({{"op", "send"}, {"message", {{"presentGrant", {{"_0", token.substr(0, token.size() / 2)}}}}}});
        EXPECT_TRUE(visitor.await("received", "goodbye")) << visitor.transcript();
        EXPECT_TRUE(bravo.driver->waitForText("presented a grant: refused")) << bravo.driver->transcriptText();
    }
    // The whole grant presented by another device is not its to present: goodbye as well.
    {
        Phone other(bravo.net->lan);
        ASSERT_TRUE(other.connect(hostAddress, "Other", makeSeed(seeds, "other", 22), "invite")) << other.transcript();
        other.command({{"op", "send"}, {"message", {{"presentGrant", {{"_0", token}}}}}});
        EXPECT_TRUE(other.await("received", "goodbye")) << other.transcript();
        EXPECT_TRUE(bravo.driver->waitForText("presented a grant: refused")) << bravo.driver->transcriptText();
    }
    // The grant itself lets the phone in on Bravo.
    Phone visitor(bravo.net->lan);
    ASSERT_TRUE(visitor.connect(hostAddress, "Pocket", seed, "invite")) << visitor.transcript();
    visitor.command({{"op", "send"}, {"message", {{"presentGrant", {{"_0", token}}}}}});
    const auto accepted = visitor.await("received", "inviteAccepted");
    ASSERT_TRUE(accepted) << visitor.transcript() << transcripts();
    EXPECT_EQ((*accepted)["message"]["inviteAccepted"]["id"], "grant");
    EXPECT_TRUE(bravo.driver->waitForText("presented a grant: accepted")) << bravo.driver->transcriptText();
    bravo.driver->writeLine("peers");
    EXPECT_TRUE(bravo.driver->waitForText("driver: peer " + id + " Pocket")) << bravo.driver->transcriptText();

    // New permissions on Alpha sign its grants again; Bravo's view of its access follows.
    alpha.driver->writeLine("permit " + id + " screen,control");
    ASSERT_TRUE(alpha.driver->waitForText("grants: signed 1 grant(s) for Pocket")) << alpha.driver->transcriptText();
    ASSERT_TRUE(rounds([&] {
        return bravo.driver->transcriptText().find("grants: Pocket (" + id + ") access changed") != std::string::npos;
    })) << transcripts();
    bravo.driver->writeLine("permissions " + id);
    const auto flags = bravo.driver->waitForText("driver: permissions");
    ASSERT_TRUE(flags) << bravo.driver->transcriptText();
    EXPECT_NE(flags->find("control"), std::string::npos) << *flags;
    EXPECT_EQ(flags->find("audio"), std::string::npos) << *flags;

    // Removed on Alpha: the removal travels, and Bravo ends the access the grant gave.
    const auto beforeRemoval = textsToBravo();
    alpha.driver->writeLine("remove " + id);
    ASSERT_TRUE(alpha.driver->waitForText("driver: removed " + id));
    ASSERT_TRUE(rounds([&] {
        return bravo.driver->transcriptText().find("grants: Pocket (" + id + ") no longer has a grant for this computer") !=
               std::string::npos;
    })) << transcripts() << "Alpha's report: " << alpha.grants().dump(2) << "\nBravo's report: " << bravo.grants().dump(2)
        << "\ntexts to Bravo before the removal: " << beforeRemoval.dump();
    bravo.driver->writeLine("activity");
    EXPECT_TRUE(bravo.driver->waitForText("activity Pocket: Access through an invite ended")) << bravo.driver->transcriptText();
    bravo.driver->writeLine("peers");
    EXPECT_TRUE(bravo.driver->waitFor([&](const std::string& line) {
        return line == "driver: peers end" || line.rfind("driver: peer " + id, 0) == 0;
    }) == "driver: peers end") << bravo.driver->transcriptText();

    // The removal text presented as if it were a grant: as it stands ("qmr1.") it is no grant
    // token and the connection ends at once; relabelled "qmg1." it gets goodbye. Either way
    // nothing is admitted and Bravo's book and daemon peers stay as they were.
    std::vector<std::string> removals;
    const auto newRemovals = [&] {
        removals.clear();
        for (const auto& text : textsToBravo()) {
            // The capture can show the last grant letter only after the snapshot above was taken
            // (seen under load): grants are not what this part looks at.
            if (text.is_string() && text.get<std::string>().rfind("qmg1.", 0) == 0) continue;
            if (std::find(beforeRemoval.begin(), beforeRemoval.end(), text) == beforeRemoval.end()) {
                removals.push_back(text);
            }
        }
        return !removals.empty();
    };
    // Bravo has read the removal, but the capture can show it a little later (seen under load).
    for (int i = 0; i < 40 && !newRemovals(); ++i) std::this_thread::sleep_for(250ms);
    tcpdump.stop();
    ASSERT_FALSE(removals.empty()) << beforeRemoval.dump();
    const auto peersBefore = readAll(bravo.folder() + "/peers.json");
    const auto statusBefore = bravo.grants();
    for (const auto& removal : removals) {
        ASSERT_EQ(removal.rfind("qmr1.", 0), 0u) << removal;
        for (const auto& token : {removal, "qmg1." + removal.substr(5)}) {
            Phone presenter(bravo.net->lan);
            ASSERT_TRUE(presenter.connect(hostAddress, "Pocket", seed, "invite")) << presenter.transcript();
            presenter.command({{"op", "send"}, {"message", {{"presentGrant", {{"_0", token}}}}}});
            const auto kinds = presenter.kindsUntilEnd();
            ASSERT_TRUE(kinds) << presenter.transcript();
            EXPECT_EQ(std::count(kinds->begin(), kinds->end(), "inviteAccepted"), 0) << presenter.transcript();
            if (token != removal) {
                EXPECT_EQ(*kinds, std::vector<std::string>{"goodbye"}) << presenter.transcript();
            }
        }
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(readAll(bravo.folder() + "/peers.json"), peersBefore);
    EXPECT_EQ(bravo.grants()["texts"], statusBefore["texts"]);
    EXPECT_EQ(bravo.grants()["access"], statusBefore["access"]);

    // Through all of it, each daemon's peers hold the other computer and never the computer itself.
    for (const auto* c : {&alpha, &bravo}) {
        const auto other = c == &alpha ? &bravo : &alpha;
        const auto peers = json::parse(readAll(c->folder() + "/peers.json"), nullptr, false);
        ASSERT_TRUE(peers.is_object()) << c->name;
        std::vector<std::string> keys;
        for (const auto& peer : peers["peers"]) keys.push_back(peer.value("public_key", ""));
        EXPECT_NE(std::find(keys.begin(), keys.end(), other->status().value("public_key", "")), keys.end()) << peers.dump(2);
        EXPECT_EQ(std::find(keys.begin(), keys.end(), c->status().value("public_key", "")), keys.end()) << peers.dump(2);
        EXPECT_EQ(c->daemonLog().find("already in use by this computer"), std::string::npos) << c->daemonLog();
    }
}

}  // namespace
}  // namespace qm::test

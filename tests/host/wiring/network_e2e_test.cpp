// The private network service through the host driver and the scripted phone, with this tree's
// quillmered running in the host's namespace on a service folder of the test's (the "external"
// backend): a phone on the private network learns the daemon's identity, joins and knocks, and
// hands in its tunnel log; a phone without the permission changes nothing.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "kit/coding/base64.h"
#include "kit/mesh/service_knocks.h"
#include "platform/settings/settings_store.h"

namespace qm::test {
namespace {

// The owner's own phone, paired for good, with the private network.
const std::string ownPhoneOnNetwork = "screen,audio,control,clipboard,files,privateNetwork own";

std::string hex(const std::string& bytes) {
    return mesh::hexKey(coding::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64(const std::string& bytes) {
    return coding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class NetworkEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        for (const char* program : {"jq"}) QM_REQUIRE_PROGRAM(program);
        if (!std::ifstream(daemonPath).good()) GTEST_SKIP() << "quillmered is not built";
        net->useOwnDaemon();
    }

    // Runs the daemon in the host's namespace on the test's folder, until its status is written.
    bool startDaemon() {
        daemon_ = net->startOwnDaemon();
        return within(8s, [&] { return std::filesystem::exists(folder() + "/status.json"); });
    }

    std::string home() const { return net->home.path(); }
    std::string folder() const { return net->serviceFolder(); }
    std::string daemonLog() const { return readAll(home() + "/daemon.log"); }
    std::string jq(const std::string& filter, const std::string& file) const {
        return run({"jq", "-c", filter, folder() + "/" + file}).output;
    }
    // The message a phone on the private network sends to join it.
    static json join(const std::string& name, const std::string& key, std::vector<std::string> candidates) {
        return {{"op", "send"},
                {"message",
                 {{"meshJoin",
                   {{"_0",
                     {{"name", name}, {"publicKey", base64(key)}, {"isLighthouse", true}, {"candidates", candidates}}}}}}}};
    }

    ChildProcess daemon_;
};

TEST_F(NetworkEndToEnd, APhoneOnThePrivateNetworkJoinsKnocksAndHandsInItsLog) {
    ASSERT_TRUE(startDaemon()) << daemonLog();
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", ownPhoneOnNetwork);
    ASSERT_FALSE(id.empty());

    // The session opens with this computer's identity on the private network: the daemon's key.
    const auto identity = phone.await("received", "meshIdentity");
    ASSERT_TRUE(identity) << phone.transcript();
    const auto status = json::parse(readAll(folder() + "/status.json"), nullptr, false);
    ASSERT_TRUE(status.is_object() && status.contains("public_key")) << readAll(folder() + "/status.json");
    const std::string shownKey = (*identity)["message"]["meshIdentity"]["_0"]["publicKey"];
    const auto decoded = coding::base64Decode(shownKey);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(hex(std::string(decoded->begin(), decoded->end())), status["public_key"].get<std::string>());
    EXPECT_EQ((*identity)["message"]["meshIdentity"]["_0"]["name"], "Lab Host");

    // A join with a lighthouse flag and a candidate: a plain member in "peers.json", which the
    // daemon takes, and a knock the daemon calls back at once. The endpoint it claims, a name
    // server on this computer, never reaches the daemon.
    // Its name carries a right-to-left override, which the log line leaves out.
    const std::string key(32, '\x42');
    auto joining = join("Pocket VPN\u202E", key, {"192.168.77.2:47200"});
    joining["message"]["meshJoin"]["_0"]["endpoint"] = "127.0.0.1:53";
    phone.command(joining);
    ASSERT_TRUE(phone.roundTrip(1)) << phone.transcript();
    EXPECT_TRUE(driver->waitForText("network: Pocket VPN joined")) << driver->transcriptText();
    EXPECT_EQ(jq("[.peers[] | select(.public_key == \"" + hex(key) + "\")] | length", "peers.json"), "1\n");
    EXPECT_EQ(jq(".peers[0].lighthouse // false", "peers.json"), "false\n");
    EXPECT_EQ(jq(".peers[0].endpoint", "peers.json"), "null\n");
    EXPECT_TRUE(within(8s, [&] { return readAll(folder() + "/status.json").find(hex(key)) != std::string::npos; }))
        << daemonLog();
    EXPECT_TRUE(within(8s, [&] { return daemonLog().find("1 device(s) knocked") != std::string::npos; }))
        << daemonLog();
    const auto check = run({daemonPath, "--check-config", folder() + "/peers.json"});
    EXPECT_EQ(check.exit_status, 0) << check.output;
    EXPECT_EQ(daemonLog().find("ignoring bad peers.json"), std::string::npos) << daemonLog();

    // Introductions of other devices: the peers with proper keys are taken, never as lighthouses,
    // and with an endpoint only when the daemon may call it.
    const std::string other(32, '\x43'), laptop(32, '\x45');
    phone.command({{"op", "send"},
                   {"message",
                    {{"meshPeers",
                      {{"_0", json::array({{{"name", "Tablet"}, {"publicKey", base64(other)}, {"isLighthouse", true},
                                            {"endpoint", "[ff02::1]:47021"}},
                                           {{"name", "Short"}, {"publicKey", base64(std::string(31, '\x44'))},
                                            {"isLighthouse", false}},
                                           {{"name", "Laptop"}, {"publicKey", base64(laptop)}, {"isLighthouse", false},
                                            {"endpoint", "[::ffff:192.168.77.9]:47021"}}})}}}}}});
    ASSERT_TRUE(phone.roundTrip(2)) << phone.transcript();
    EXPECT_TRUE(driver->waitForText("network: phone introduced 3 device(s)")) << driver->transcriptText();
    const auto introduced = [&](const std::string& k) {
        return jq(".peers[] | select(.public_key == \"" + hex(k) + "\") | [.lighthouse, .endpoint]", "peers.json");
    };
    EXPECT_EQ(introduced(other), "[false,null]\n");
    EXPECT_EQ(introduced(laptop), "[false,\"192.168.77.9:47021\"]\n");

    // The owner's dated answer about the hosted relay reaches the daemon's configuration.
    EXPECT_EQ(jq(".relay_allowed", "peers.json"), "false\n");
    phone.command({{"op", "send"}, {"message", {{"setHostedRelay", {{"_0", true}, {"at", 1'700'000'000}}}}}});
    ASSERT_TRUE(phone.roundTrip(4)) << phone.transcript();
    EXPECT_EQ(jq(".service", "peers.json"), "{\"allowed\":true,\"at\":1700000000}\n");
    EXPECT_EQ(jq(".relay_allowed", "peers.json"), "true\n");

    // A tunnel log larger than kept: one file named from the stored name and the fingerprint,
    // holding the text's tail.
    std::string text;
    for (int i = 0; text.size() < 3'000'000; ++i) text += "line " + std::to_string(i) + " \u00e9\n";
    text.resize(3'000'000, 'z');
    phone.command({{"op", "send"}, {"message", {{"vpnLog", {{"_0", text}}}}}});
    ASSERT_TRUE(phone.roundTrip(3)) << phone.transcript();
    EXPECT_TRUE(driver->waitForText("diagnostics: saved Pocket's VPN log (1953 KB)")) << driver->transcriptText();
    std::vector<std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::directory_iterator(net->logFile().parent_path())) {
        if (entry.path().filename().string().rfind("Quillmere Phone VPN - ", 0) == 0) saved.push_back(entry.path());
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename().string(), "Quillmere Phone VPN - Pocket - " + id + ".log");
    const auto kept = readAll(saved[0]);
    EXPECT_EQ(kept.size(), 2'000'000u);
    EXPECT_EQ(kept, text.substr(text.size() - 2'000'000));

    // The device's access got an end: the next word from the phone gives its membership the same
    // end. Without the permission the membership goes.
    const auto member = "(.peers[] | select(.public_key == \"" + hex(key) + "\"))";
    driver->writeLine("expire " + id + " 3600");
    ASSERT_TRUE(driver->waitForText("driver: expires " + id)) << driver->transcriptText();
    phone.command({{"op", "send"}, {"message", {{"meshPeers", {{"_0", json::array()}}}}}});
    ASSERT_TRUE(phone.roundTrip(5)) << phone.transcript();
    const auto expires = jq(member + ".expires_at", "peers.json");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(std::stod(expires.empty() ? "0" : expires), double(now + 3600), 30.0) << expires;
    driver->writeLine("permit " + id + " screen,control");
    ASSERT_TRUE(driver->waitForText("driver: permitted " + id)) << driver->transcriptText();
    EXPECT_EQ(jq("[" + member + "] | length", "peers.json"), "0\n");
    EXPECT_TRUE(within(8s, [&] { return readAll(folder() + "/status.json").find(hex(key)) == std::string::npos; }))
        << daemonLog();
}

TEST_F(NetworkEndToEnd, APhoneWithoutThePrivateNetworkChangesNothing) {
    ASSERT_TRUE(startDaemon()) << daemonLog();
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "plain", 8), "Plain");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();

    const std::string key(32, '\x52');
    phone.command(join("Plain VPN", key, {"192.168.77.2:47200"}));
    phone.command({{"op", "send"}, {"message", {{"vpnLog", {{"_0", "tunnel up\n"}}}}}});
    ASSERT_TRUE(phone.roundTrip(1)) << phone.transcript();
    std::this_thread::sleep_for(2500ms);  // one reload tick of the daemon

    EXPECT_EQ(driver->transcriptText().find("Plain VPN joined"), std::string::npos) << driver->transcriptText();
    EXPECT_EQ(readAll(folder() + "/peers.json").find(hex(key)), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder() + "/knocks.json"));
    EXPECT_EQ(phone.transcript().find("\"meshIdentity\""), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(net->logFile().parent_path())) {
        EXPECT_NE(entry.path().filename().string().rfind("Quillmere Phone VPN", 0), 0u) << entry.path();
    }
}

// A daemon that starts after the host: once the host sees it run, the sessions on the private
// network learn its identity.
TEST_F(NetworkEndToEnd, SessionsLearnTheIdentityOfADaemonThatStartsLater) {
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "late", 9), "Late", ownPhoneOnNetwork);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(phone.await("received", "hostedRelay")) << phone.transcript();
    ASSERT_TRUE(phone.roundTrip(1)) << phone.transcript();
    EXPECT_EQ(phone.transcript().find("\"meshIdentity\""), std::string::npos);

    ASSERT_TRUE(startDaemon()) << daemonLog();
    driver->writeLine("advance 2");  // the host's next look at the daemon's status
    const auto identity = phone.await("received", "meshIdentity");
    ASSERT_TRUE(identity) << phone.transcript() << driver->transcriptText();
    const auto status = json::parse(readAll(folder() + "/status.json"), nullptr, false);
    const auto decoded = coding::base64Decode((*identity)["message"]["meshIdentity"]["_0"]["publicKey"].get<std::string>());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(hex(std::string(decoded->begin(), decoded->end())), status.value("public_key", ""));
}

}  // namespace
}  // namespace qm::test

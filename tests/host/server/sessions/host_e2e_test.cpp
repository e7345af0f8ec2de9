// The host server as a program, with the scripted phone as its peer (see host_e2e_fixture.h).
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/platform/service_discovery/avahi_daemon.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace qm::test {
namespace {
TEST_F(HostEndToEnd, StartListensAdvertisesAndNamesTheHost) {
    AvahiDaemon avahi;
    if (!avahi.unavailable.empty()) GTEST_SKIP() << avahi.unavailable;
    auto driver = net->driver({"--wait"});
    ASSERT_TRUE(driver->waitForText("driver: constructed")) << driver->transcriptText();
    EXPECT_EQ(net->listening().find(":47020"), std::string::npos) << "construction alone opened a listener";
    driver->writeLine("start");
    ASSERT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();

    const auto sockets = net->listening();
    for (const char* port : {":47020", ":47021"}) {
        const auto at = sockets.find(port);
        ASSERT_NE(at, std::string::npos) << sockets;
        EXPECT_NE(sockets.find("host_driver", at), std::string::npos) << sockets;
    }
    const std::regex listening("listening on port 47020 as \"[^\"]+\" \\([0-9a-f]{16}\\)$");
    const std::string out = driver->transcriptText();
    EXPECT_TRUE(std::regex_search(out, std::regex("\\[quillmere-host\\] listening on port 47020 as \"Lab Host\" \\([0-9a-f]{16}\\)")))
        << out;
    EXPECT_NE(out.find("driver: status Ready on port 47020"), std::string::npos) << out;
    bool inFile = false;
    for (int i = 0; i < 100 && !inFile; ++i) {
        std::stringstream lines(readAll(net->logFile()));
        std::string line;
        while (std::getline(lines, line)) inFile = inFile || std::regex_search(line, listening);
        if (!inFile) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(inFile) << readAll(net->logFile());

    // What the network sees: the phone service, with a nickname only once one is set.
    const auto browse = [&](const std::string& type, const std::function<bool(const std::string&)>& done) {
        std::string seen;
        for (int i = 0; i < 40; ++i) {
            seen = avahi.run({"avahi-browse", "-rpt", type}, 5s).output;
            if (done(seen)) return seen;
            std::this_thread::sleep_for(250ms);
        }
        return seen;
    };
    const auto has = [](const std::string& part) { return [part](const std::string& s) { return s.find(part) != std::string::npos; }; };
    auto phones = browse("_quillmere._tcp", has(";47020;"));
    EXPECT_NE(phones.find(";47020;"), std::string::npos) << phones;
    EXPECT_EQ(phones.find("nickname="), std::string::npos) << phones;
    auto desktops = browse("_qm-desktop._tcp", has(";47021;"));
    EXPECT_NE(desktops.find("Lab\\032Host"), std::string::npos) << desktops;
    driver->writeLine("desktop-name");
    EXPECT_TRUE(driver->waitForText("driver: desktop-name Lab Host")) << driver->transcriptText();

    driver->writeLine("nickname Lab Mac");
    ASSERT_TRUE(driver->waitForText("driver: nickname \"Lab Mac\""));
    phones = browse("_quillmere._tcp", has("\"nickname=Lab Mac\""));
    EXPECT_NE(phones.find("\"nickname=Lab Mac\""), std::string::npos) << phones;
    driver->writeLine("nickname " + std::string(64, 'n'));
    ASSERT_TRUE(driver->waitForText("driver: nickname \"Lab Mac\"")) << "a 64-byte nickname was taken";
    driver->writeLine("nickname " + std::string(63, 'n'));
    ASSERT_TRUE(driver->waitForText("driver: nickname \"" + std::string(63, 'n') + "\""));
    phones = browse("_quillmere._tcp", has("nickname=" + std::string(63, 'n')));
    EXPECT_NE(phones.find("nickname=" + std::string(63, 'n')), std::string::npos) << phones;

    // The next run advertises the stored nickname from the start, the desktop service under it.
    driver->writeLine("nickname Lab Mac");
    ASSERT_TRUE(driver->waitForText("driver: nickname \"Lab Mac\""));
    driver->writeLine("quit");
    driver->finish();
    driver = startDriver();
    desktops = browse("_qm-desktop._tcp", has("Lab\\032Mac"));
    EXPECT_NE(desktops.find("Lab\\032Mac"), std::string::npos) << desktops;
    phones = browse("_quillmere._tcp", has("\"nickname=Lab Mac\""));
    EXPECT_NE(phones.find("\"nickname=Lab Mac\""), std::string::npos) << phones;
    driver->writeLine("desktop-name");
    EXPECT_TRUE(driver->waitForText("driver: desktop-name Lab Mac")) << driver->transcriptText();
}

TEST_F(HostEndToEnd, ABusyDesktopPortLeavesThePhoneListenerRunning) {
    AvahiDaemon avahi;
    if (!avahi.unavailable.empty()) GTEST_SKIP() << avahi.unavailable;
    int blocker = -1;
    {
        EnterNamespace inside(net->host);
        ASSERT_TRUE(inside.ok());
        blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(47021);
        ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(blocker, 1), 0);
    }
    auto driver = startDriver();
    EXPECT_TRUE(driver->waitForText("Desktop listener unavailable: ", 2s) ||
                driver->transcriptText().find("Desktop listener unavailable: ") != std::string::npos)
        << driver->transcriptText();
    EXPECT_NE(driver->transcriptText().find("driver: status Ready on port 47020"), std::string::npos);
    Phone phone(net->lan);
    EXPECT_TRUE(phone.connect(hostAddress, "Pocket", "")) << phone.transcript();
    std::this_thread::sleep_for(2s);
    const auto desktops = avahi.run({"avahi-browse", "-rpt", "_qm-desktop._tcp"}, 5s).output;
    EXPECT_EQ(desktops.find("_qm-desktop._tcp"), std::string::npos) << desktops;
    ::close(blocker);
}

TEST_F(HostEndToEnd, APairingItemThatDoesNotDecodeStopsTheStartAndIsLeftAlone) {
    std::filesystem::create_directories(net->secretsFolder());
    std::filesystem::permissions(net->secretsFolder(), std::filesystem::perms::owner_all);
    const std::string bad = "{\"peers\": [1, 2";
    std::ofstream(net->pairingFile(), std::ios::binary) << bad;
    std::filesystem::permissions(net->pairingFile(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto driver = net->driver();
    ASSERT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();
    const auto out = driver->transcriptText();
    EXPECT_NE(out.find("[quillmere-host] start failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("driver: status Couldn't start: "), std::string::npos) << out;
    EXPECT_EQ(net->listening().find(":4702"), std::string::npos) << net->listening();
    EXPECT_EQ(readAll(net->pairingFile()), bad);
}

TEST_F(HostEndToEnd, AdmissionFromTheLocalNetworkAndFromOutside) {
    auto driver = startDriver();
    const auto firstSeed = makeSeed(seeds, "first", 1);

    // Pairing by code on a host without peers: both sides show the same code.
    Phone first(net->lan);
    auto connected = first.connect(hostAddress, "First Phone", firstSeed);
    ASSERT_TRUE(connected) << first.transcript();
    const auto firstId = fingerprintOf(first);
    ASSERT_TRUE(first.await("received", "notPaired"));
    driver->writeLine("pending");
    auto request = driver->waitForText("driver: pending " + firstId);
    ASSERT_TRUE(request) << driver->transcriptText();
    EXPECT_NE(request->find(" " + connected->value("code", "?") + " First Phone"), std::string::npos) << *request;
    driver->writeLine("approve " + firstId);  // the user first, then the phone
    ASSERT_TRUE(driver->waitForText("driver: approved"));
    first.command({{"op", "send"}, {"message", {{"pairingConfirmed", json::object()}}}});
    ASSERT_TRUE(driver->waitForText("paired with First Phone (" + firstId + ")")) << driver->transcriptText();
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(net->pairingFile().c_str(), &file), 0);
    ASSERT_EQ(::stat(net->secretsFolder().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    first.command({{"op", "close"}});
    ASSERT_TRUE(driver->waitForText("First Phone closed the connection"));

    // Reconnecting: trusted, and no request.
    Phone again(net->lan);
    ASSERT_TRUE(again.connect(hostAddress, "First Phone", firstSeed));
    ASSERT_TRUE(driver->waitForText("handshake ok with First Phone (" + firstId + ") trusted=true"));
    driver->writeLine("pending");
    ASSERT_TRUE(driver->waitForText("driver: pending end"));
    EXPECT_EQ(driver->transcriptText().find("driver: pending " + firstId), driver->transcriptText().rfind("driver: pending " + firstId));

    // Pairing is closed now: an unknown phone on the local network gets notPaired and the end.
    Phone stranger(net->lan);
    ASSERT_TRUE(stranger.connect(hostAddress, "Stranger", ""));
    auto kinds = stranger.kindsUntilEnd();
    ASSERT_TRUE(kinds) << stranger.transcript();
    EXPECT_EQ(*kinds, std::vector<std::string>{"notPaired"});
    EXPECT_NE(stranger.transcript().find("\"held\":false"), std::string::npos);
    EXPECT_TRUE(driver->waitForText("pairing is closed: refused Stranger"));

    // From outside, with away-from-home access on: notPaired, then goodbye.
    Phone outsider(net->wan);
    ASSERT_TRUE(outsider.connect(hostAddress, "Outsider", ""));
    kinds = outsider.kindsUntilEnd();
    ASSERT_TRUE(kinds) << outsider.transcript();
    EXPECT_EQ(*kinds, (std::vector<std::string>{"notPaired", "goodbye"}));
    EXPECT_TRUE(driver->waitForText("refused pairing request from outside the local network"));

    // Health probes of the trusted phone: local from "lan", not from "wan".
    for (const auto* where : {&net->lan, &net->wan}) {
        Phone probe(*where);
        ASSERT_TRUE(probe.connect(hostAddress, "First Phone", firstSeed, "health"));
        auto status = probe.await("received", "healthStatus");
        ASSERT_TRUE(status) << probe.transcript();
        EXPECT_EQ((*status)["message"]["healthStatus"]["local"], where == &net->lan);
        EXPECT_TRUE(probe.await("ended"));
    }
    Phone unknownProbe(net->lan);
    ASSERT_TRUE(unknownProbe.connect(hostAddress, "Prober", "", "health"));
    kinds = unknownProbe.kindsUntilEnd();
    ASSERT_TRUE(kinds);
    EXPECT_TRUE(kinds->empty()) << unknownProbe.transcript();

    // Away-from-home access off: the trusted phone from outside is refused by policy.
    driver->writeLine("set remoteAccessEnabled false");
    ASSERT_TRUE(driver->waitForText("driver: set remoteAccessEnabled"));
    Phone away(net->wan);
    ASSERT_TRUE(away.connect(hostAddress, "First Phone", firstSeed));
    kinds = away.kindsUntilEnd();
    ASSERT_TRUE(kinds);
    EXPECT_EQ(*kinds, std::vector<std::string>{"goodbye"});
    EXPECT_TRUE(driver->waitForText("sharing or route policy refused First Phone"));

}

// Which interfaces are local networks is the setting's: with only Wi-Fi names allowed, the host's
// wired eth0 is no local network, and a phone on it may not pair; with "eth" it may.
TEST_F(HostEndToEnd, TheInterfacePrefixesSettingDecidesWhatIsTheLocalNetwork) {
    const auto allow = [&](const std::string& prefix) {
        settings::SettingsStore settings(std::filesystem::path(net->home.path()) / ".config/quillmere/defaults.json");
        settings.set("localInterfacePrefixes", settings::Value::Array{prefix});
    };
    allow("wl");
    auto driver = startDriver();
    Phone outside(net->lan);
    ASSERT_TRUE(outside.connect(hostAddress, "Wired Phone", makeSeed(seeds, "wired", 3))) << outside.transcript();
    const auto kinds = outside.kindsUntilEnd();
    ASSERT_TRUE(kinds) << outside.transcript();
    EXPECT_EQ(*kinds, (std::vector<std::string>{"notPaired", "goodbye"}));
    EXPECT_TRUE(driver->waitForText("refused pairing request from outside the local network")) << driver->transcriptText();
    driver->writeLine("quit");
    driver.reset();

    allow("eth");
    driver = startDriver();
    Phone local(net->lan);
    ASSERT_TRUE(local.connect(hostAddress, "Wired Phone", makeSeed(seeds, "wired", 3))) << local.transcript();
    ASSERT_TRUE(local.await("received", "notPaired")) << local.transcript();
    driver->writeLine("pending");
    EXPECT_TRUE(driver->waitForText("driver: pending " + fingerprintOf(local))) << driver->transcriptText();
}

TEST_F(HostEndToEnd, ARequestLeftAloneIsDeclinedAfterFiveMinutes) {
    // No trusted device yet: pairing is open without opening the window.
    auto driver = startDriver();
    Phone waiting(net->lan);
    ASSERT_TRUE(waiting.connect(hostAddress, "Waiting", ""));
    ASSERT_TRUE(waiting.await("received", "notPaired"));
    driver->writeLine("advance 299");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    EXPECT_FALSE(waiting.await("ended", "", 500ms));
    driver->writeLine("advance 1");
    auto kinds = waiting.kindsUntilEnd();
    ASSERT_TRUE(kinds) << waiting.transcript();
    EXPECT_EQ(*kinds, std::vector<std::string>{"goodbye"});
}

TEST_F(HostEndToEnd, SessionOnlyPairingExpiryAndLongNames) {
    auto driver = startDriver();
    // Two remembered phones, so that pairing stays closed unless opened.
    Phone keeper(net->lan);
    pair(*driver, keeper, makeSeed(seeds, "keeper", 2), "Keeper");
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open"));
    Phone anchor(net->lan);
    pair(*driver, anchor, makeSeed(seeds, "anchor", 4), "Anchor");

    // Allowed for this run only, with the screen alone.
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open"));
    const auto guestSeed = makeSeed(seeds, "guest", 3);
    Phone guest(net->lan);
    ASSERT_TRUE(guest.connect(hostAddress, "Guest", guestSeed));
    const auto guestId = fingerprintOf(guest);
    ASSERT_TRUE(guest.await("received", "notPaired"));
    guest.command({{"op", "send"}, {"message", {{"pairingConfirmed", json::object()}}}});
    driver->writeLine("pending");
    ASSERT_TRUE(driver->waitForText("driver: pending " + guestId));
    driver->writeLine("approve " + guestId + " screen session");
    ASSERT_TRUE(driver->waitForText("paired with Guest (" + guestId + ")")) << driver->transcriptText();
    driver->writeLine("permissions " + guestId);
    auto permissions = driver->waitForText("driver: permissions " + guestId);
    ASSERT_TRUE(permissions);
    EXPECT_EQ(*permissions, "driver: permissions " + guestId + " screen");
    driver->writeLine("peers");
    ASSERT_TRUE(driver->waitForText("driver: peers end"));
    EXPECT_EQ(driver->transcriptText().find("driver: peer " + guestId), std::string::npos);

    // A name of 400 characters with line feeds and right-to-left overrides shows cut. (One over
    // 512 bytes is refused by the handshake.)
    std::string longName;
    for (int i = 0; i < 400; ++i) longName += (i % 50 == 7) ? "\n" : (i % 50 == 9 ? "\u202E" : "x");
    Phone named(net->lan);
    ASSERT_TRUE(named.connect(hostAddress, longName, ""));
    const auto namedId = fingerprintOf(named);
    ASSERT_TRUE(named.await("received", "notPaired"));
    driver->writeLine("pending");
    auto entry = driver->waitForText("driver: pending " + namedId);
    ASSERT_TRUE(entry) << driver->transcriptText();
    EXPECT_NE(entry->find(" " + std::string(64, 'x')), std::string::npos) << *entry;
    EXPECT_EQ(entry->substr(entry->rfind(' ') + 1), std::string(64, 'x'));
    EXPECT_TRUE(driver->waitForText("handshake ok with " + std::string(64, 'x') + " (" + namedId + ")", 1s) ||
                driver->transcriptText().find("handshake ok with " + std::string(64, 'x') + " (") != std::string::npos);
    EXPECT_EQ(driver->transcriptText().find("\\x0a"), std::string::npos);

    // The keeper's access ends in 2 s: after that it is refused as unknown.
    const auto keeperId = fingerprintOf(keeper);
    driver->writeLine("close-pairing");
    driver->writeLine("expire " + keeperId + " 2");
    ASSERT_TRUE(driver->waitForText("driver: expires " + keeperId)) << driver->transcriptText();
    driver->writeLine("advance 2.1");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    EXPECT_TRUE(keeper.await("ended"));
    Phone expired(net->lan);
    ASSERT_TRUE(expired.connect(hostAddress, "Keeper", makeSeed(seeds, "keeper", 2)));
    EXPECT_TRUE(driver->waitForText("handshake ok with Keeper (" + keeperId + ") trusted=false"));
    auto kinds = expired.kindsUntilEnd();
    ASSERT_TRUE(kinds) << expired.transcript();
    EXPECT_EQ(*kinds, std::vector<std::string>{"notPaired"});
    EXPECT_TRUE(driver->waitForText("pairing is closed: refused Keeper"));

    // The next run does not know the guest.
    driver->writeLine("quit");
    driver->finish();
    driver = startDriver();
    driver->writeLine("permissions " + guestId);
    permissions = driver->waitForText("driver: permissions " + guestId);
    ASSERT_TRUE(permissions);
    EXPECT_EQ(*permissions, "driver: permissions " + guestId + " screen,audio,control,clipboard,files");
    Phone guestAgain(net->lan);
    ASSERT_TRUE(guestAgain.connect(hostAddress, "Guest", guestSeed));
    EXPECT_TRUE(driver->waitForText("handshake ok with Guest (" + guestId + ") trusted=false"));
}

TEST_F(HostEndToEnd, ADeletedPairingItemIsNotRecreatedAndStopsTrust) {
    auto driver = startDriver();
    Phone phone(net->lan);
    ASSERT_TRUE(phone.connect(hostAddress, "Late Phone", ""));
    const auto id = fingerprintOf(phone);
    ASSERT_TRUE(phone.await("received", "notPaired"));
    driver->writeLine("pending");
    ASSERT_TRUE(driver->waitForText("driver: pending " + id));
    std::filesystem::remove(net->pairingFile());
    phone.command({{"op", "send"}, {"message", {{"pairingConfirmed", json::object()}}}});
    std::this_thread::sleep_for(300ms);
    driver->writeLine("approve " + id);
    ASSERT_TRUE(driver->waitForText(
        "driver: status Pairing storage unavailable. Make sure the secret store (~/.local/share/quillmere/secrets) can be "
        "read, then restart Quillmere Host."))
        << driver->transcriptText();
    EXPECT_TRUE(phone.await("ended")) << phone.transcript();
    driver->writeLine("status");
    ASSERT_TRUE(driver->waitForText("driver: status "));
    EXPECT_FALSE(std::filesystem::exists(net->pairingFile()));
    EXPECT_EQ(driver->transcriptText().find("sharing paused"), std::string::npos) << driver->transcriptText();
    EXPECT_EQ(driver->transcriptText().find("paired with"), std::string::npos);
}

// The resident memory of a process in kilobytes (0 when it is gone).
long residentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Memory figures hold for the program as it ships; a process with AddressSanitizer's runtime
// (scripts/sanitize-ci's driver) keeps freed memory in its quarantine, so there they are printed
// but not judged.
bool judgesMemory(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libasan.so") != std::string::npos) return false;
    }
    return true;
}

// A TCP connection to the host's phone port from `source` in the namespace `where`.
int connectFrom(const NetNamespace& where, const std::string& source, const std::string& target = hostAddress) {
    EnterNamespace inside(where);
    if (!inside.ok()) return -1;
    return connectSocket(source, target, 47020);
}

// Whether the host closed the connection within `limit` (end of stream or reset).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(HostEndToEnd, HandshakesLeaveNothingBehindAndUnknownPeersCannotMakeTheHostBuffer) {
    auto driver = startDriver();
    // Once one phone is paired, pairing is closed and unknown phones are refused.
    Phone keeper(net->lan);
    pair(*driver, keeper, makeSeed(seeds, "keeper", 2), "Keeper");
    const pid_t host = driver->pid();

    // Unknown phones, refused one after another: each finished handshake once kept its channel,
    // transport and keys (some 270 kB) for good.
    const auto refusedRound = [&](int count) {
        Phone phone(net->lan);
        for (int i = 0; i < count; ++i) {
            if (!phone.connect(hostAddress, "Stranger", "") || !phone.await("ended")) {
                ADD_FAILURE() << i << "\n" << phone.transcript() << driver->transcriptText();
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(refusedRound(20));  // the host's allocations settle
    const long before = residentKilobytes(host);
    ASSERT_TRUE(refusedRound(150));
    const long grown = residentKilobytes(host) - before;
    std::printf("the host grew %ld kB over 150 refused handshakes\n", grown);
    if (judgesMemory(host)) {
        EXPECT_LT(grown, 12'000) << "kB more after 150 refused handshakes";
    }

    // A name of a few hundred bytes is a name; one of 600 is refused by the handshake.
    Phone named(net->lan);
    ASSERT_TRUE(named.connect(hostAddress, std::string(300, 'n'), "")) << named.transcript();
    named.command({{"op", "connect"}, {"host", hostAddress}, {"port", 47020}, {"name", std::string(600, 'l')}, {"seed", ""}});
    EXPECT_TRUE(named.await("connectFailed")) << named.transcript();
    EXPECT_EQ(driver->transcriptText().find("handshake ok with lll"), std::string::npos);

    // Before any handshake message, a frame larger than a handshake is refused at its first
    // five bytes, however many connections send one.
    std::vector<int> large;
    for (int i = 0; i < 32; ++i) {
        const int fd = connectFrom(net->lan, "192.168.77.2");
        ASSERT_GE(fd, 0);
        const unsigned char header[5] = {0x00, 0x7F, 0xFF, 0xFF, 0x00};
        ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 5);
        large.push_back(fd);
    }
    for (const int fd : large) {
        EXPECT_TRUE(closedWithin(fd, 3s));
        ::close(fd);
    }
}

TEST_F(HostEndToEnd, APairedPhoneThatPingsAndNeverReadsIsClosed) {
    auto driver = startDriver();
    Phone phone(net->lan);
    phone.command({{"op", "connect"}, {"host", hostAddress}, {"port", 47020}, {"name", "Flood"},
                   {"seed", makeSeed(seeds, "flood", 9)}, {"quiet", true}});
    ASSERT_TRUE(phone.await("connected")) << phone.transcript();
    const auto id = fingerprintOf(phone);
    ASSERT_TRUE(phone.await("received", "notPaired"));
    phone.send({{"pairingConfirmed", json::object()}});
    driver->writeLine("approve " + id + " screen");
    ASSERT_TRUE(driver->waitForText("paired with Flood (" + id + ")")) << driver->transcriptText();
    const long before = residentKilobytes(driver->pid());

    // Pings while the host takes them (their pongs some 45 bytes each): without a bound every
    // pong would wait in the host; with it the host closes the phone once 4 MiB wait beyond what
    // the sockets hold. What the host may hold besides is bounded too (received events, 32 MiB).
    phone.command({{"op", "stopReading"}});
    phone.command({{"op", "pingFlood"}, {"count", 3'000'000}, {"seconds", 60}});
    auto flooded = phone.await("flooded", "", 120s);
    ASSERT_TRUE(flooded) << phone.transcript();
    EXPECT_TRUE((*flooded)["ended"].get<bool>()) << flooded->dump();
    EXPECT_TRUE(driver->waitFor([](const std::string& line) {
        return line.find("Flood closed the connection") != std::string::npos || line.find("Flood disconnected") != std::string::npos;
    })) << driver->transcriptText();
    if (judgesMemory(driver->pid())) {
        EXPECT_LT(residentKilobytes(driver->pid()) - before, 64'000) << "kB more";
    }

    // A computer asking for the screen, before anybody allowed it: the same.
    Phone computer(net->lan);
    computer.command({{"op", "connect"}, {"host", hostAddress}, {"port", 47021}, {"name", "Pinger"}, {"seed", ""},
                      {"purpose", "desktop"}, {"quiet", true}});
    ASSERT_TRUE(computer.await("connected")) << computer.transcript();
    ASSERT_TRUE(driver->waitForText("desktop sharing: Pinger connected")) << driver->transcriptText();
    computer.command({{"op", "stopReading"}});
    computer.command({{"op", "pingFlood"}, {"count", 3'000'000}, {"seconds", 60}});
    flooded = computer.await("flooded", "", 120s);
    ASSERT_TRUE(flooded) << computer.transcript();
    EXPECT_TRUE((*flooded)["ended"].get<bool>()) << flooded->dump();
    if (judgesMemory(driver->pid())) {
        EXPECT_LT(residentKilobytes(driver->pid()) - before, 64'000) << "kB more";
    }
}

TEST_F(HostEndToEnd, SilentConnectionsFromOneMachineLeaveHandshakePlacesForOthers) {
    auto driver = startDriver();
    const auto lanLink = linkWith(net->lan, "192.168.77.2");
    ASSERT_FALSE(lanLink.empty());
    // Eight IPv4 addresses, and eight IPv6 addresses in one /64, on the phone's network.
    std::vector<std::string> lines;
    for (int i = 10; i < 18; ++i) lines.push_back("addr add 192.168.77." + std::to_string(i) + "/24 dev " + lanLink);
    for (int i = 10; i < 18; ++i) lines.push_back("addr add fd77::" + std::to_string(i) + "/64 dev " + lanLink + " nodad");
    ASSERT_EQ(ip_batch(lines, net->lan.name()).exit_status, 0);
    ASSERT_EQ(ip_batch({"addr add fd77::1/64 dev eth0 nodad"}, net->host.name()).exit_status, 0);

    // 32 connections from the /64 that say nothing: four places for the block, the rest closed
    // as soon as the host takes them (a silent connection reaches it after a second).
    std::vector<int> silent;
    int closed = 0;
    for (int i = 0; i < 32; ++i) {
        const int fd = connectFrom(net->lan, "fd77::" + std::to_string(10 + i % 8), "fd77::1");
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    const auto taken = std::chrono::steady_clock::now() + 2500ms;
    for (const int fd : silent) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(taken - std::chrono::steady_clock::now());
        closed += closedWithin(fd, std::max(left, 1ms)) ? 1 : 0;
    }
    EXPECT_EQ(closed, 28);
    // 32 more from the eight IPv4 addresses fill what is left.
    for (int i = 0; i < 32; ++i) {
        const int fd = connectFrom(net->lan, "192.168.77." + std::to_string(10 + i % 8));
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    // A phone still completes its handshake, every time.
    Phone phone(net->lan);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(phone.connect(hostAddress, "Pocket " + std::to_string(i), "")) << i << phone.transcript();
        ASSERT_TRUE(driver->waitForText("handshake ok with Pocket " + std::to_string(i))) << i;
    }
    for (const int fd : silent) ::close(fd);
}

TEST_F(HostEndToEnd, OneMachineHoldsAtMostTwoPairingRequests) {
    auto driver = startDriver();
    std::vector<std::unique_ptr<Phone>> phones;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        phones.push_back(std::make_unique<Phone>(net->lan));
        ASSERT_TRUE(phones.back()->connect(hostAddress, "Made Up " + std::to_string(i), "")) << phones.back()->transcript();
        ids.push_back(fingerprintOf(*phones.back()));
        ASSERT_TRUE(phones.back()->await("received", "notPaired"));
    }
    // The third from the same address is closed; the first two wait for the person.
    EXPECT_TRUE(phones[2]->await("ended")) << phones[2]->transcript();
    driver->writeLine("pending");
    ASSERT_TRUE(driver->waitForText("driver: pending end"));
    const auto out = driver->transcriptText();
    EXPECT_NE(out.find("driver: pending " + ids[0]), std::string::npos) << out;
    EXPECT_NE(out.find("driver: pending " + ids[1]), std::string::npos) << out;
    EXPECT_EQ(out.find("driver: pending " + ids[2]), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::test

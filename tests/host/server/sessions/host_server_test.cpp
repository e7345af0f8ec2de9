// The host server on the manual executor with a memory secret store, a settings file of the
// test's own and real listeners on loopback; phones are real channels connecting over TCP.
#include "host/server/sessions/host_server.h"

#include "host/server/activity/device_activity.h"
#include "host/server/sessions/pairing_storage.h"
#include "host/server/sessions/peer_name.h"
#include "host/server/sessions/text_focus.h"
#include "host/wording/linux_words.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/identity_store.h"
#include "kit/channel/secure_channel.h"
#include "kit/pairing/host_pairing_grants.h"
#include "kit/pairing/pairing_state_store.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/features.h"
#include "platform/secret_store/memory_secret_store.h"
#include "platform/settings/settings_store.h"
#include "tests/kit/channel/quiet_transport.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace qm::host::server {
namespace {

using namespace std::chrono_literals;
using channel::DeviceIdentity;
using channel::SecureChannel;
namespace msg = wire::msg;

// Names the secret store's item that holds the pairing state. Tests use it to plant bytes that do
// not decode, to read back what is stored, and to take the item away while the server is running.
const secret_store::ItemKey pairingItem{std::string(pairing::PairingStateStore::service),
                                        std::string(pairing::PairingStateStore::account), {}};

// One phone's side: its channel and what it has received so far.
struct Phone {
    // Stays null when connect() fails: that helper records the failure without stopping the test,
    // and readUntil() looks into `events` without a check. A test that expects a refusal still
    // gets a channel, because the host refuses after the handshake.
    std::shared_ptr<SecureChannel> channel;
    std::optional<channel::EventStream> events;
    // Grows in step with `messages`: readUntil() appends to both for one message, so an index into
    // one finds the same message in the other. Tests count on that when they look a key up here
    // and then open the message at the same place.
    std::vector<std::string> received;  // wire keys in order
    std::vector<wire::WireMessage> messages;
    // Set by readUntil() when the event stream reports its end. From then on readUntil() returns
    // without reading, and what was received before the end stays available for checks.
    bool ended = false;
};

// A transport to the host on loopback from the source address `source`.
std::shared_ptr<test::QuietTransport> connectedFrom(const std::string& source, std::uint16_t port) {
    return std::make_shared<test::QuietTransport>(source, "127.0.0.1", port);
}

// Two clocks meet in this fixture. Work the server posts runs when a test calls runReady() or
// advance() on the executor, while the channels' own threads run in real time. Tests therefore
// wait through pump() or readUntil(), which do both, and use advance() for the server's timers.
// Calling make() again over the same settings and secrets plays the host's next run.
class HostServerTest : public ::testing::Test {
protected:
    HostServerTest() : settings(std::filesystem::path(dir.path()) / "defaults.json") {}

    // Builds a server without starting it. When one exists already, the new one is constructed
    // first and the old one destroyed by the assignment, so both live for a moment over the same
    // settings and secrets; a test that needs the old one gone first resets `server` itself.
    void make(HostHooks extra = {}) {
        HostEnvironment env;
        env.executor = &executor;
        env.settings = &settings;
        env.secrets = secrets;
        // The lock allows a log line to arrive from another thread than the test's. logged() and
        // countLogged() take the same lock to read.
        env.log = [this](std::string_view line) {
            std::lock_guard guard(logLock);
            logLines.emplace_back(line);
        };
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The port in use comes from listeningPort() after the start.
        env.phonePort = 0;
        env.desktopPort = desktopPort;
        env.bindAddress = "127.0.0.1";
        env.systemName = "Lab Host";
        env.pairingSideDirectory = dir.path();
        env.shell = &shell;
        // Filled in where the test gave no hook of its own. The answers read `lan` and `away` at
        // the time of the call, so a test can move the phone off the network or switch access from
        // away in mid-session by setting a flag, without a new server.
        if (!extra.isOnSameLAN) extra.isOnSameLAN = [this](std::string_view) { return lan; };
        if (!extra.awayFromHomeEnabled) extra.awayFromHomeEnabled = [this] { return away; };
        hooks = extra;
        server = std::make_unique<HostServer>(env, extra);
    }

    // Starts the server and runs what the start posted, so that on return the status already says
    // either the port or why the start failed.
    void startServer(HostHooks extra = {}) {
        make(std::move(extra));
        server->start();
        executor.runReady();
    }

    // Finds `text` anywhere within a line, among the lines logged since the test began or since it
    // last cleared them. A line from an earlier phase still matches, which is why tests give each
    // phase a device name of its own or clear the list.
    bool logged(const std::string& text) {
        std::lock_guard guard(logLock);
        return std::any_of(logLines.begin(), logLines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    std::size_t countLogged(const std::string& text) {
        std::lock_guard guard(logLock);
        return std::count_if(logLines.begin(), logLines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    }

    // Runs the executor until `done` holds (real time passes for the channels' threads).
    template <class F>
    bool pump(F done, std::chrono::milliseconds limit = 5s) {
        // The limit is measured on the real clock, not on the executor's, since the wait is for
        // threads and sockets. The server's timers do not come any closer to firing through
        // waiting here; that takes executor.advance().
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // The queue is run before the condition is looked at, so a condition that needs no
            // more than queued work holds on the first pass, without the sleep.
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        // Work posted during the last sleep still gets its turn before the final answer. `done`
        // may be called many times and should therefore not change anything a second call would
        // notice.
        executor.runReady();
        return done();
    }

    // Connects with the given transport, or with a plain one to the server's port. wait() blocks
    // the thread that also runs the executor, so the handshake has to finish without it. What the
    // host decides about the device comes later, on the executor: right after this call the server
    // has neither a request nor a session for the phone, and callers pump for it.
    Phone connect(const DeviceIdentity& identity, std::shared_ptr<channel::ChannelTransport> transport = nullptr) {
        Phone phone;
        auto attempt = transport ? SecureChannel::connect(std::move(transport), identity)
                                 : SecureChannel::connect("127.0.0.1", server->listeningPort(), identity);
        auto result = attempt->wait();
        // EXPECT rather than ASSERT: GoogleTest's fatal assertions return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(result) << (result ? "" : result.error().describe());
        if (result) {
            phone.channel = *result;
            phone.events.emplace(phone.channel->events());
        }
        return phone;
    }

    // Reads what the phone has been sent, while running the executor, until `done` or the end.
    template <class F>
    bool readUntil(Phone& phone, F done, std::chrono::milliseconds limit = 5s) {
        // The loop ends on the first of three things: `done` holds, the channel has ended, or the
        // limit has passed. `done` is asked first, so a condition that holds already reads nothing
        // more from the stream.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && !phone.ended && std::chrono::steady_clock::now() < deadline) {
            executor.runReady();
            // The result has two levels. An empty outer value means that nothing came within 2 ms,
            // and the loop goes round to run the executor again; an outer value with nothing
            // inside means that the stream is over.
            auto event = phone.events->nextFor(2ms);
            if (!event) continue;
            if (!*event) {
                phone.ended = true;
                break;
            }
            // Events that carry no message are passed over, so `received` and `messages` hold wire
            // messages and nothing else.
            if ((*event)->message) {
                phone.received.emplace_back((*event)->message->wireKey());
                phone.messages.push_back(*(*event)->message);
            }
        }
        executor.runReady();
        return done();
    }
    // True once the channel has ended, false when it is still open after the limit. Messages that
    // came before the end are recorded on the way, so the caller can check how the phone was sent
    // off.
    bool readToEnd(Phone& phone) { return readUntil(phone, [&] { return phone.ended; }); }

    // A phone paired (remembered) with the given permissions, its channel left connected.
    // A new phone asks, confirms and is approved; its session starts on the executor's next turn.
    Phone approvePhone(const DeviceIdentity& identity, wire::DevicePermissions permissions, bool remember,
                       std::shared_ptr<channel::ChannelTransport> transport = nullptr) {
        // Expects the pairing window to be open and no other request to be waiting: the checks
        // below want exactly one request and look at the first. After a remembered pairing has
        // closed the window, a test calls openPairing() before it comes here again.
        Phone phone = connect(identity, std::move(transport));
        EXPECT_TRUE(pump([&] { return server->pending().size() == 1; }));
        phone.channel->send(msg::PairingConfirmed{});
        EXPECT_TRUE(pump([&] { return !server->pending().empty() && server->pending()[0].phoneConfirmed; }));
        // The third argument says whether the phone becomes one of the owner's own devices; here
        // it does not. The executor is not run after the approval, so the caller gets the phone
        // back approved but without a session.
        server->approvePairing(identity.fingerprint(), permissions, false, remember);
        return phone;
    }

    // Pairs a phone and waits until its session is listed. The session is looked for by
    // fingerprint, not by count, so other devices may be connected already. The opening messages
    // are still unread on return; a test that counts messages from some point on first reads up to
    // "trackpadGestures", the last of them.
    Phone pairPhone(const DeviceIdentity& identity, wire::DevicePermissions permissions =
                                                        PendingPairing::defaultPermissions(),
                    bool remember = true, std::shared_ptr<channel::ChannelTransport> transport = nullptr) {
        Phone phone = approvePhone(identity, permissions, remember, std::move(transport));
        EXPECT_TRUE(pump([&] {
            return std::any_of(server->connected().begin(), server->connected().end(),
                               [&](const auto& d) { return d.device == identity.fingerprint(); });
        }));
        return phone;
    }

    // Declared before `settings`, whose path the constructor takes from this directory: members
    // are built in the order of their declaration, so moving this one down would hand over the
    // path of an object that does not exist yet.
    test::TempDir dir;
    // Starts at the real date and then moves when a test advances it. Dates worked out from
    // wallNow() can therefore be compared exactly, or within a second, however slowly the test
    // runs.
    runtime::ManualExecutor executor{runtime::WallClock::now()};
    settings::SettingsStore settings;
    // Shared between the fixture and the server, so it outlives a server that is replaced. Keeping
    // it means the same computer started again; putting a new store here means a computer that has
    // paired with nobody.
    std::shared_ptr<secret_store::MemorySecretStore> secrets = std::make_shared<secret_store::MemorySecretStore>();
    std::mutex logLock;
    std::vector<std::string> logLines;
    HostHooks hooks;
    // The server is given a pointer to this and fills in handlers at its start, which tests then
    // call as the desktop shell would. Tests also put their own handlers here, such as the one
    // told of a new pairing request.
    ShellHooks shell;
    // Declared after the executor, the settings and the shell hooks it holds pointers to. Members
    // are destroyed in reverse order, so the server goes before them.
    std::unique_ptr<HostServer> server;
    // Zero unless a test names a port; make() hands it over, so it has to be set before the server
    // is built.
    std::uint16_t desktopPort = 0;
    // What the default isOnSameLAN hook answers, whatever address it is asked about. It applies to
    // all phones of a test at once.
    bool lan = true;
    // What the default awayFromHomeEnabled hook answers. With `lan` false it decides whether a
    // trusted phone is let in.
    bool away = true;
};

// Unusable settings must not keep the host from being built. A flag of the wrong type counts as
// its default, a list keeps its usable entries, and a table that does not decode counts as empty.
TEST_F(HostServerTest, ConstructionReadsTheSettingsAndToleratesBadOnes) {
    settings.set("allowConsole", "no");  // not a flag: true
    // The same two bytes twice and a piece of text: the text is skipped and the repeat falls
    // together with the first, which leaves the set {{1, 2}} checked below.
    settings.set("revokedIdentities", settings::Value::Array{settings::Data{1, 2}, "text", settings::Data{1, 2}});
    settings.set("deviceGrants", settings::Data{'{', 'x'});
    settings.set("hostDiscoveryNickname", "Attic");
    make();
    EXPECT_EQ(server->status(), "Starting\u2026");
    EXPECT_TRUE(server->allowConsole());
    EXPECT_FALSE(server->sharingPaused());
    EXPECT_EQ(server->revokedIdentities(), (std::set<Key>{{1, 2}}));
    EXPECT_TRUE(server->deviceGrants().empty());
    EXPECT_EQ(server->displayName(), "Attic");
    EXPECT_FALSE(server->trustReady());
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_EQ(secrets->itemCount(), 0u);  // construction reads no secret and writes none
    EXPECT_FALSE(server->signingIdentity());

    // The flag is read when a server is built, so a second one is made over the same settings.
    // This time the value is a real flag, and it counts.
    settings.set("allowConsole", false);
    make();
    EXPECT_FALSE(server->allowConsole());
}

// Follows a start that works, from the listener through the log line to the shell's handlers. The
// quit handler is called as the shell would call it: it has to let the router leases be released
// and then run the continuation it was given.
TEST_F(HostServerTest, StartListensAndReportsReady) {
    bool released = false, quit = false;
    HostHooks extra;
    // The hook gets a continuation and must call it, since the quit goes on from there. A hook
    // that kept it would leave `quit` false.
    extra.releaseRouterLeases = [&](std::function<void()> done) {
        released = true;
        done();
    };
    startServer(extra);
    ASSERT_TRUE(shell.quitHandler && shell.cloudPushHandler);
    shell.quitHandler([&] { quit = true; });
    EXPECT_TRUE(released && quit);
    shell.cloudPushHandler();
    EXPECT_TRUE(logged("presence: note board push"));
    ASSERT_NE(server->listeningPort(), 0);
    EXPECT_TRUE(server->trustReady());
    EXPECT_EQ(server->status(), "Ready on port " + std::to_string(server->listeningPort()));
    // The end of the line is part of the check: the system name in quotes, then sixteen lower-case
    // hexadecimal digits in parentheses. The port is left open because the system chose it.
    const std::regex line("listening on port [0-9]+ as \"Lab Host\" \\([0-9a-f]{16}\\)$");
    // The log is searched with a pattern here and so is read directly, under its lock. logged()
    // must not be called while this guard lives: it would lock the same mutex again, and
    // std::mutex is not recursive.
    std::lock_guard guard(logLock);
    EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [&](const auto& l) { return std::regex_search(l, line); }));
    EXPECT_EQ(server->signingIdentity()->name(), "Lab Host");
}

// A stored pairing state the host cannot read must stop the start rather than count as empty.
// Going on with an empty state would let the next save replace the list of trusted devices.
TEST_F(HostServerTest, APairingItemThatDoesNotDecodeStopsTheStartAndStaysAsItWas) {
    // Well-formed JSON with a number where the list of devices belongs, so it is the decoding into
    // the state's types that fails, not the parsing.
    const std::string bad = "{\"peers\": 7}";
    secrets->add(pairingItem, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
    startServer();
    // rfind with position 0 tests for a prefix; the rest of the text is the decoder's message,
    // which the test leaves open.
    EXPECT_EQ(server->status().rfind("Couldn't start: ", 0), 0u) << server->status();
    EXPECT_TRUE(logged("start failed: "));
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_FALSE(server->trustReady());
    EXPECT_TRUE(server->identity());  // what was loaded before the failure stays
    // Read back byte for byte: the failed start has neither replaced nor removed the item.
    const auto kept = secrets->read(pairingItem);
    EXPECT_EQ(std::string(kept.data.view().begin(), kept.data.view().end()), bad);
}

// The start loads the identity first and the pairing state after it, and opens its listener once
// both are there. Each half makes one of the two steps fail and checks what is left: nothing
// loaded in the first, the identity alone in the second.
TEST_F(HostServerTest, ALockedStoreStopsTheStartWhereItFails) {
    // Nothing readable: the identity fails first.
    secrets->failReads(secret_store::status_interaction_not_allowed);
    startServer();
    EXPECT_EQ(server->status(), "Couldn't start: Secret store error -25308: the store is locked.");
    EXPECT_FALSE(server->identity());
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_TRUE(logged("start failed: identity: "));

    // The identity exists but the pairing item cannot be added: the earlier list stays for the
    // next start, the identity stays loaded, nothing listens.
    secrets->failReads(0);
    // Put into the store beforehand, under the host's own service name, so that the next start
    // finds an identity to read and gets as far as adding the pairing item.
    ASSERT_TRUE(channel::IdentityStore(std::string(channel::IdentityStore::hostService), secrets).loadOrCreateIdentity("Lab Host"));
    // An empty list in the place from which earlier devices are taken over. The start must leave
    // it there when the store refuses the item: removed too early, the devices on such a list
    // would be lost.
    settings.set("app.quillmere.host.trustedPeers", settings::Data{'[', ']'});
    secrets->failWrites(secret_store::status_interaction_not_allowed);
    // Cleared so that the check for the second failure cannot be met by a line of the first start.
    logLines.clear();
    startServer();
    EXPECT_EQ(server->status(), "Couldn't start: Secret store error -25308: the store is locked.");
    EXPECT_TRUE(server->identity());
    EXPECT_FALSE(server->trustReady());
    EXPECT_EQ(server->listeningPort(), 0);
    EXPECT_TRUE(settings.value("app.quillmere.host.trustedPeers"));
    EXPECT_TRUE(logged("start failed: secret store status -25308"));
}

// On the first load, with no pairing item in the store, the device list kept in the settings is
// taken over into the store and then removed from the settings, together with the earlier invites.
TEST_F(HostServerTest, TheFirstLoadMovesTheEarlierTrustedDeviceListIntoTheStore) {
    // The key is 32 bytes of the value 7. The tests build peers like this wherever no phone has to
    // connect with the key.
    channel::TrustedPeer peer(Key(32, 7), "Old Phone", coding::Date{100});
    auto list = coding::encode(std::vector<channel::TrustedPeer>{peer});
    settings.set("app.quillmere.host.trustedPeers", settings::Data(list->begin(), list->end()));
    settings.set("pairingInvites", settings::Data{1});
    startServer();
    ASSERT_EQ(server->pairing().peers.size(), 1u);
    EXPECT_EQ(server->pairing().peers[0], peer);
    EXPECT_FALSE(settings.value("app.quillmere.host.trustedPeers"));
    EXPECT_FALSE(settings.value("pairingInvites"));
    // A list that reappears is not read again: the item is what counts now.
    settings.set("app.quillmere.host.trustedPeers", settings::Data(list->begin(), list->end()));
    // A second storage object over the same store and settings plays the next start, without a
    // server around it.
    PairingStorage again(*secrets, settings, dir.path(), {});
    EXPECT_EQ(again.load()->peers.size(), 1u);
}

// Text where encoded bytes are expected. As with an item that does not decode, the start stops
// instead of treating the list as empty, and the setting is left in place.
TEST_F(HostServerTest, AnEarlierTrustedDeviceListThatIsNotDataStopsTheStartAndStays) {
    settings.set("app.quillmere.host.trustedPeers", "not data");
    startServer();
    EXPECT_EQ(server->status().rfind("Couldn't start: ", 0), 0u);
    EXPECT_TRUE(settings.value("app.quillmere.host.trustedPeers"));
    // The identity was created before the list was looked at. No pairing item may have been
    // written: once there is one, the earlier list is not read again.
    EXPECT_EQ(secrets->itemCount(), 1u);  // the identity only
}

// The desktop listener is an extra. When its port is taken the host says so in the log and goes on
// serving phones, and the status still reports it ready.
TEST_F(HostServerTest, ABusyDesktopPortIsOnlyLogged) {
    // An ordinary socket occupies a port for the duration of the start. It asks for port 0, so the
    // system picks a free one and the test does not depend on a fixed number.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    // The chosen port has to be read back from the socket before it can be given to the host.
    // getsockname fills in the address, with the port in network byte order.
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    desktopPort = ntohs(address.sin_port);
    startServer();
    ::close(blocker);
    EXPECT_TRUE(logged("Desktop listener unavailable: "));
    EXPECT_FALSE(server->hasDesktopListener());
    EXPECT_EQ(server->status(), "Ready on port " + std::to_string(server->listeningPort()));
}

// A pairing needs two agreements, the phone's and the user's, in either order. Both orders must
// come to the same end, and after the first agreement alone no device may be stored.
TEST_F(HostServerTest, PairingCompletesInEitherOrderAndTheDeviceIsTrustedAfterwards) {
    for (const bool phoneFirst : {true, false}) {
        SCOPED_TRACE(phoneFirst ? "phone confirms first" : "user allows first");
        // The second round must begin on a computer with no stored device; with the first round's
        // store the checks that no peer is kept yet would fail.
        secrets = std::make_shared<secret_store::MemorySecretStore>();
        startServer();
        auto identity = DeviceIdentity::generate("Pocket");
        Phone phone = connect(identity);
        int shown = 0;
        // Set after connect() and still in time: the executor has not run since the handshake, so
        // the server has not looked at the new device yet.
        shell.pairingRequestHandler = [&] { ++shown; };
        ASSERT_TRUE(pump([&] { return server->pending().size() == 1; }));
        EXPECT_EQ(shown, 1);
        // A reference into the server's own list. It is not used after the approval, which can
        // take the request out of the list; later looks at the request fetch it again.
        const auto& request = server->pending()[0];
        EXPECT_EQ(request.id, identity.fingerprint());
        // Both ends derive the comparison code on their own. Equal digits are what lets the user
        // see that the phone on the table is the one that asks.
        EXPECT_EQ(request.code->digits(), phone.channel->comparisonCode()->digits());
        if (phoneFirst) {
            phone.channel->send(msg::PairingConfirmed{});
            ASSERT_TRUE(pump([&] { return server->pending()[0].phoneConfirmed; }));
            EXPECT_TRUE(server->pairing().peers.empty());
            server->approvePairing(request.id, PendingPairing::defaultPermissions(), false);
        } else {
            server->approvePairing(request.id, PendingPairing::defaultPermissions(), false);
            EXPECT_TRUE(server->pairing().peers.empty());  // nothing stored before the phone confirmed
            phone.channel->send(msg::PairingConfirmed{});
        }
        ASSERT_TRUE(pump([&] { return server->connected().size() == 1; }));
        EXPECT_TRUE(logged("paired with Pocket (" + identity.fingerprint() + ")"));
        ASSERT_EQ(server->pairing().peers.size(), 1u);
        EXPECT_FALSE(server->isPairingOpen());  // the first paired device closes the window
        EXPECT_EQ(server->activity().entries().front().action, "Connected on local network");
        // Read to the last opening message, so that the close below is a clean one.
        readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; });
        // The distance from the beginning is 0, so "notPaired" was the very first message: a phone
        // that asks is told at once that it is not paired, ahead of everything the session sends.
        EXPECT_EQ(std::find(phone.received.begin(), phone.received.end(), "notPaired") - phone.received.begin(), 0);

        phone.channel->close();
        ASSERT_TRUE(pump([&] { return server->connected().empty(); }));
        EXPECT_TRUE(logged("Pocket closed the connection"));
        // The same identity again: it is known from the stored list, so it gets its session
        // without a request or an approval.
        Phone again = connect(identity);
        ASSERT_TRUE(pump([&] { return server->connected().size() == 1; }));
        EXPECT_TRUE(logged("handshake ok with Pocket (" + identity.fingerprint() + ") trusted=true"));
        EXPECT_TRUE(server->pending().empty());
        // The server goes before the store is exchanged at the top of the loop, and the log is
        // emptied, because the next round looks for lines with the same device name.
        server.reset();
        logLines.clear();
    }
}

// Goes through the reasons a connection is turned away and how the phone is told. The difference
// is in the messages: "notPaired" for a device that would have to pair, "goodbye" for one that is
// sent off, and nothing at all for an unknown probe.
TEST_F(HostServerTest, RefusalsOfUnknownAndUntrustedDevices) {
    startServer();
    pairPhone(DeviceIdentity::generate("First"));  // now pairing is closed

    // Pairing closed: notPaired (not held), then the end.
    Phone closed = connect(DeviceIdentity::generate("Stranger"));
    ASSERT_TRUE(readToEnd(closed));
    EXPECT_EQ(closed.received, (std::vector<std::string>{"notPaired"}));
    EXPECT_TRUE(logged("pairing is closed: refused Stranger"));
    ASSERT_TRUE(server->refusedPairing());
    EXPECT_EQ(server->refusedPairing()->name, "Stranger");

    // From outside the local network: notPaired, then goodbye, even with away access on.
    server->openPairing();
    lan = false;
    Phone outside = connect(DeviceIdentity::generate("Far"));
    ASSERT_TRUE(readToEnd(outside));
    EXPECT_EQ(outside.received, (std::vector<std::string>{"notPaired", "goodbye"}));
    EXPECT_TRUE(logged("refused pairing request from outside the local network"));

    // Away access off: a trusted phone from outside is refused by policy with goodbye.
    away = false;
    auto trustedIdentity = DeviceIdentity::generate("Known");
    lan = true;
    server->openPairing();
    // This phone's session stays open to the end of the test. It is the running session that the
    // pause further down has to end.
    Phone known = pairPhone(trustedIdentity);
    lan = false;
    Phone fromAway = connect(trustedIdentity);
    ASSERT_TRUE(readToEnd(fromAway));
    // No "notPaired" here: the device is trusted and stays so. It is the route that is refused,
    // and the phone must not conclude that it has to pair again.
    EXPECT_EQ(fromAway.received, (std::vector<std::string>{"goodbye"}));
    EXPECT_TRUE(logged("sharing or route policy refused Known"));

    // Health probes: a trusted one is answered with where it comes from; an unknown one is closed.
    away = true;
    for (const bool local : {true, false}) {
        lan = local;
        auto probe = trustedIdentity;
        // A probe uses the identity of the paired device with a mark on it. It gets one answer and
        // the end of the channel, and starts no session.
        probe.healthProbe = true;
        Phone health = connect(probe);
        ASSERT_TRUE(readToEnd(health));
        ASSERT_EQ(health.received, (std::vector<std::string>{"healthStatus"}));
        EXPECT_EQ(health.messages[0].as<msg::HealthStatus>()->local, local);
    }
    // Nothing is revealed to a probe from an unknown device, not even that it is not paired.
    auto unknownProbe = DeviceIdentity::generate("Prober");
    unknownProbe.healthProbe = true;
    Phone silent = connect(unknownProbe);
    ASSERT_TRUE(readToEnd(silent));
    EXPECT_TRUE(silent.received.empty());

    // Sharing paused: every connection, trusted and local included, gets goodbye.
    lan = true;
    server->setSharingPaused(true);
    ASSERT_TRUE(readToEnd(known));
    // The last message is checked, since this phone has its pairing and opening messages in front
    // of it. The phone that connects during the pause gets the goodbye and nothing else.
    EXPECT_EQ(known.received.back(), "goodbye");
    Phone paused = connect(trustedIdentity);
    ASSERT_TRUE(readToEnd(paused));
    EXPECT_EQ(paused.received, (std::vector<std::string>{"goodbye"}));
    EXPECT_TRUE(logged("sharing paused: disconnected "));
}

// Two limits on waiting requests: eight in total, and one for a device. The requests come from
// several source addresses, because a limit for one machine would otherwise be reached first.
TEST_F(HostServerTest, OnlyEightRequestsWaitAndADeviceHasOneRequest) {
    startServer();
    std::vector<Phone> phones;
    std::vector<DeviceIdentity> identities;
    for (int i = 0; i < 8; ++i) {
        identities.push_back(DeviceIdentity::generate("Phone " + std::to_string(i)));
        phones.push_back(connect(identities.back(), connectedFrom("127.0.0." + std::to_string(10 + i / 2),
                                                                  server->listeningPort())));
    }
    ASSERT_TRUE(pump([&] { return server->pending().size() == 8; }));
    Phone ninth = connect(DeviceIdentity::generate("Ninth"));
    ASSERT_TRUE(readToEnd(ninth));
    EXPECT_EQ(ninth.received, (std::vector<std::string>{"notPaired"}));
    // Declining frees a place, which leaves seven. The refusal of the next phone can then no
    // longer come from the total.
    server->declinePairing(identities[0].fingerprint());
    ASSERT_TRUE(readToEnd(phones[0]));
    EXPECT_EQ(phones[0].received, (std::vector<std::string>{"notPaired", "goodbye"}));
    // A second channel of a device that already has a request. It is refused although a place is
    // free, and the first request keeps its place: with the declined one gone it is now at the
    // front of the list.
    Phone second = connect(identities[1]);
    ASSERT_TRUE(readToEnd(second));
    EXPECT_EQ(second.received, (std::vector<std::string>{"notPaired"}));
    EXPECT_EQ(server->pending().size(), 7u);
    EXPECT_EQ(server->pending()[0].id, identities[1].fingerprint());
}

// Identities cost nothing to make, so requests are also limited by source address. Without that,
// one machine with made-up identities could fill the eight places and keep other phones from
// asking.
TEST_F(HostServerTest, OneMachineHoldsAtMostTwoRequests) {
    startServer();
    std::vector<Phone> phones;
    for (int i = 0; i < 2; ++i) phones.push_back(connect(DeviceIdentity::generate("Made Up " + std::to_string(i))));
    ASSERT_TRUE(pump([&] { return server->pending().size() == 2; }));
    // A new identity from the same address. The total stands at two of eight, so the refusal comes
    // from the limit for one machine.
    Phone third = connect(DeviceIdentity::generate("Made Up 2"));
    ASSERT_TRUE(readToEnd(third));
    EXPECT_EQ(third.received, (std::vector<std::string>{"notPaired"}));
    EXPECT_EQ(server->pending().size(), 2u);
    // Another machine may still ask.
    Phone other = connect(DeviceIdentity::generate("Neighbour"), connectedFrom("127.0.0.2", server->listeningPort()));
    EXPECT_TRUE(pump([&] { return server->pending().size() == 3; }));
}

// Requests have a life of 300 seconds on the executor's clock: one second before the end the
// request still waits, and at the end it is declined in the same way as by the user.
TEST_F(HostServerTest, ARequestLeftAloneIsDeclinedAfterFiveMinutes) {
    startServer();
    Phone phone = connect(DeviceIdentity::generate("Waiting"));
    ASSERT_TRUE(pump([&] { return server->pending().size() == 1; }));
    executor.advance(299s);
    EXPECT_EQ(server->pending().size(), 1u);
    // advance() runs the timers that have become due, so the list can be checked right after it.
    // Reading the phone to its end still takes real time.
    executor.advance(1s);
    EXPECT_TRUE(server->pending().empty());
    ASSERT_TRUE(readToEnd(phone));
    EXPECT_EQ(phone.received, (std::vector<std::string>{"notPaired", "goodbye"}));
}

// Opening an open window starts its five minutes again; the earlier end must not close it.
TEST_F(HostServerTest, ThePairingWindowEndsFiveMinutesAfterItsLastOpening) {
    startServer();
    pairPhone(DeviceIdentity::generate("First"));
    EXPECT_FALSE(server->isPairingOpen());
    server->openPairing();
    executor.advance(200s);
    // The second opening comes 200 s after the first. After another 200 s the first opening is 400
    // s old and the second 200 s, and the window is still open; 100 s later the second has reached
    // its 300 s and the window closes.
    server->openPairing();
    executor.advance(200s);
    EXPECT_TRUE(server->isPairingOpen());
    EXPECT_TRUE(server->pairingOpenUntil());
    executor.advance(100s);
    EXPECT_FALSE(server->isPairingOpen());
    EXPECT_FALSE(server->pairingOpenUntil());
}

// A phone can be let in without being remembered. Its permissions and its trust then live in the
// running server alone: nothing reaches the stored list, and the next run treats it as unknown.
TEST_F(HostServerTest, ASessionOnlyPairingKeepsItsPermissionsForTheRunAndIsForgottenAfterIt) {
    startServer();
    auto identity = DeviceIdentity::generate("Guest");
    // The flags stand in the order control, clipboard, files, private network, console, screen,
    // audio, so this one allows the screen and nothing else. It differs from the default, which is
    // how the check after the next start can tell that it was forgotten.
    wire::DevicePermissions screenOnly(false, false, false, false, false, true, false);
    pairPhone(identity, screenOnly, false);
    EXPECT_TRUE(server->pairing().peers.empty());
    EXPECT_EQ(server->permissionFlags(identity.fingerprint()), screenOnly);
    EXPECT_TRUE(server->isPairingOpen());  // not remembered: the window stays as it was
    // A second connection within the same run is let in as trusted although no peer is stored.
    Phone again = connect(identity);
    EXPECT_TRUE(pump([&] { return logged("handshake ok with Guest (" + identity.fingerprint() + ") trusted=true"); }));

    make();  // the next run
    server->start();
    // For a device without any record the default comes back, so flags alone do not show whether a
    // device is trusted. That is asked separately on the next line.
    EXPECT_EQ(server->permissionFlags(identity.fingerprint()), PendingPairing::defaultPermissions());
    EXPECT_FALSE(server->isTrusted(identity.publicKey()));
}

// Checks which source of a device's permissions counts when several could: the flags stored with
// the peer first, then the table of grants from the settings, then the default.
TEST_F(HostServerTest, PermissionFlagsPrecedence) {
    startServer();
    const auto fp = [](const Key& key) { return DeviceIdentity::fingerprint(key); };
    wire::DevicePermissions stored(false, false, true, false, false, false, false);
    wire::DevicePermissions granted(false, true, false, false, false, false, false);
    // The usual way to change the pairing state: take a copy, edit it, and give it to
    // savePairing(), which stores it and makes it the server's own state. Editing the copy alone
    // has no effect.
    auto copy = server->pairing();
    channel::TrustedPeer withStored(Key(32, 1), "A", coding::Date{});
    withStored.permissions = stored;
    channel::TrustedPeer withNetwork(Key(32, 2), "B", coding::Date{});
    withNetwork.initialPrivateNetworkGrant = true;
    channel::TrustedPeer withGrant(Key(32, 3), "C", coding::Date{});
    copy.peers = {withStored, withNetwork, withGrant};
    ASSERT_TRUE(server->savePairing(copy));
    // The first peer gets an entry here as well, with other flags than those stored with it. That
    // conflict is what makes its case below prove the precedence.
    auto grants = coding::encode(std::map<std::string, wire::DevicePermissions>{{fp(Key(32, 3)), granted},
                                                                                 {fp(Key(32, 1)), granted}});
    settings.set("deviceGrants", settings::Data(grants->begin(), grants->end()));
    // The table of grants is read when a server is built, so the setting just written takes effect
    // with a new one.
    make();
    server->start();
    const auto full = PendingPairing::defaultPermissions();
    auto fullWithNetwork = full;
    fullWithNetwork.setPrivateNetwork(true);
    const std::pair<Key, wire::DevicePermissions> cases[] = {
        {Key(32, 1), stored},           // stored permissions win over a grant
        {Key(32, 2), fullWithNetwork},  // default, with the peer's private-network grant
        {Key(32, 3), granted},          // a remembered grant
        {Key(32, 4), full},             // nobody: the default without network or console
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(server->permissionFlags(fp(key)), expected) << fp(key);
}

// When a device's access ends it is removed at that moment, not at its next connection. Its
// session is closed, its key goes among the revoked ones, and the removal is recorded.
TEST_F(HostServerTest, AccessThatEndsRemovesTheDeviceAtThatMoment) {
    startServer();
    auto first = DeviceIdentity::generate("Brief");
    Phone phone = pairPhone(first);
    auto copy = server->pairing();
    // Two seconds from now on the executor's clock. Its wall time is used, not the system's,
    // because the expiry is judged against the former.
    const auto at = coding::Date{coding::Date::fromSystemClock(executor.wallNow()).secondsSinceReference + 2};
    copy.peers[0].accessExpires = at;
    // A second device expiring at the same moment goes in the same run.
    channel::TrustedPeer other(Key(32, 9), "Other", coding::Date{});
    other.accessExpires = at;
    copy.peers.push_back(other);
    ASSERT_TRUE(server->savePairing(copy));
    executor.advance(1s);
    EXPECT_EQ(server->pairing().peers.size(), 2u);
    // 2.1 s in total, just past the end at 2 s. One run of the timer has to take both devices.
    executor.advance(1100ms);
    EXPECT_TRUE(server->pairing().peers.empty());
    // Entries are listed newest first: "Brief", the first peer, was recorded first and is
    // therefore found at index 1.
    EXPECT_EQ(server->activity().entries()[0].action, "Access expired");
    EXPECT_EQ(server->activity().entries()[1].action, "Access expired");
    EXPECT_EQ(server->activity().entries()[1].device, "Brief");
    EXPECT_TRUE(readToEnd(phone));
    EXPECT_TRUE(server->revokedIdentities().contains(Key(first.publicKey().begin(), first.publicKey().end())));
    // The phone that comes back is not trusted any more, although it presents the same identity as
    // before.
    Phone after = connect(first);
    EXPECT_TRUE(pump([&] { return logged("handshake ok with Brief (" + first.fingerprint() + ") trusted=false"); }));
}

// When the pairing item has disappeared from the store, the server no longer knows whom it may
// trust. It stops trusting altogether, says so in its status, and does not write a new item in
// place of the lost one.
TEST_F(HostServerTest, AStoreThatCannotBeWrittenStopsTrustWithoutCallingItAPause) {
    startServer();
    auto identity = DeviceIdentity::generate("Late");
    Phone phone = connect(identity);
    ASSERT_TRUE(pump([&] { return server->pending().size() == 1; }));
    // Taken away after the start, so the server still has its state in memory and notices the loss
    // when it tries to save the new device.
    secrets->remove(pairingItem);  // gone behind the host's back
    phone.channel->send(msg::PairingConfirmed{});
    ASSERT_TRUE(pump([&] { return server->pending()[0].phoneConfirmed; }));
    server->approvePairing(identity.fingerprint(), PendingPairing::defaultPermissions(), false);
    EXPECT_EQ(server->status(), HostServer::storageUnavailableStatus);
    EXPECT_FALSE(server->trustReady());
    // The item must still be missing: one written now from memory would hide that the stored state
    // was lost.
    EXPECT_EQ(secrets->read(pairingItem).status, secret_store::status_item_not_found);
    EXPECT_TRUE(readToEnd(phone));
    EXPECT_FALSE(logged("sharing paused"));
    // No session was open, as the phone had been a waiting request, so the count is 0. The line
    // differs from that of a pause, which the check before it confirms.
    EXPECT_TRUE(logged("pairing storage unavailable: disconnected 0 session(s)"));
    EXPECT_FALSE(server->savePairing(server->pairing()));
}

// A save the disk cannot take (a full disk) keeps every device trusted and connected as last
// saved: the change is refused and reported, and the next save that succeeds clears the report.
TEST_F(HostServerTest, ASaveTheDiskCannotTakeKeepsTheDevicesAndTheirSessions) {
    startServer();
    auto identity = DeviceIdentity::generate("Kept");
    Phone phone = pairPhone(identity);
    const auto ready = server->status();
    const auto before = server->pairing();

    // From here writes fail while reads go on working. The item is still there, and that is what
    // separates this from a store that has lost it: trust stays.
    secrets->failWrites(secret_store::status_io);
    auto copy = server->pairing();
    copy.peers[0].name = "Renamed";
    EXPECT_FALSE(server->savePairing(copy));
    EXPECT_TRUE(server->trustReady());
    EXPECT_EQ(server->status(), HostServer::storageWriteFailedStatus);
    // The server's state in memory has to match what is stored. Had it kept the new name, it would
    // run on a state that the next start does not find.
    EXPECT_EQ(server->pairing().peers, before.peers) << "the change is not kept";
    EXPECT_TRUE(logged("pairing storage: couldn't save a change"));
    EXPECT_FALSE(logged("pairing storage unavailable"));
    ASSERT_EQ(server->connected().size(), 1u) << "the session goes on";
    EXPECT_FALSE(phone.ended);

    // A device whose access ends meanwhile is refused at once and leaves the stored state once
    // the disk takes it again.
    auto withEnd = server->pairing();
    channel::TrustedPeer brief(Key(32, 7), "Brief", coding::Date{});
    brief.accessExpires = coding::Date{coding::Date::fromSystemClock(executor.wallNow()).secondsSinceReference + 1};
    withEnd.peers.push_back(brief);
    // Writing works again for one save, so that the device with the short access gets into the
    // stored list. That save also brings the earlier status back.
    secrets->failWrites(0);
    ASSERT_TRUE(server->savePairing(withEnd));
    EXPECT_EQ(server->status(), ready);
    secrets->failWrites(secret_store::status_io);
    // The access ends while the disk refuses. The key is revoked at once, which is enough to keep
    // the device out, but it stays in the list of two because the shorter list could not be saved.
    executor.advance(1100ms);
    EXPECT_TRUE(server->revokedIdentities().contains(Key(32, 7)));
    EXPECT_EQ(server->pairing().peers.size(), 2u);
    secrets->failWrites(0);
    // The server tries the save again by itself after this time. With the disk working, the list
    // goes down to one and the status returns to normal; the session of the remaining device has
    // gone through all of it.
    executor.advance(HostServer::expirySaveRetry);
    EXPECT_EQ(server->pairing().peers.size(), 1u);
    EXPECT_EQ(server->status(), ready);
    ASSERT_EQ(server->connected().size(), 1u);
}

// A device chooses its own name, so what is shown is cut to 64 characters and freed of control and
// direction characters that could disturb or reorder the text around it.
TEST(ShownName, CutsRemovesControlsAndKeepsValidText) {
    std::string longName;
    // Position 0 is a line break, other multiples of 77 turn the writing direction, and the rest
    // are letters. Removed characters do not count toward the length: dropping position 0 and
    // taking positions 1 to 64 gives 64 letters, while cutting first would leave 63.
    for (int i = 0; i < 10000; ++i) longName += (i % 100 == 0) ? "\n" : (i % 77 == 0 ? "\u202E" : "a");
    const struct {
        std::string in, out;
    } cases[] = {
        {"Pocket", "Pocket"},
        {"Tab\there", "Tabhere"},
        {"bidi\u202Etxt\u2066", "biditxt"},
        {"bad\xFF", "bad\uFFFD"},
        {"e\u0301" + std::string(70, 'x'), "e\u0301" + std::string(63, 'x')},
    };
    // In the last case "e" and its combining accent count as one character: with 63 of the 70
    // letters after them that makes 64, although it is 65 code points. A byte that is not valid
    // UTF-8 becomes the replacement character rather than spoiling the whole name.
    for (const auto& c : cases) EXPECT_EQ(HostServer::shownName(c.in), c.out);
    const auto shown = HostServer::shownName(longName);
    EXPECT_EQ(shown, std::string(64, 'a'));
}

// Checks which nicknames are taken, which are trimmed first and which are refused. A refusal
// leaves the nickname as it was.
TEST_F(HostServerTest, NicknameRules) {
    startServer();
    const struct {
        std::string text;
        std::optional<std::string> stored;  // nothing: refused
    } cases[] = {
        {std::string(63, 'n'), std::string(63, 'n')},
        {std::string(64, 'n'), std::nullopt},
        {"Lab\tMac", std::nullopt},
        {"\t Lab Mac \n", "Lab Mac"},
        {"Lab\u200BMac", std::nullopt},  // a format character
        {"", ""},
    };
    for (const auto& c : cases) {
        // A known value is set before each case, so that a refused text shows as "before" and not
        // as the result of the case ahead of it.
        server->setNickname("before");
        server->setNickname(c.text);
        // Blank space at the ends is trimmed before the check for control characters, so "\t Lab
        // Mac \n" is accepted as "Lab Mac", while a tab inside the name refuses it. 63 letters
        // pass and 64 do not.
        EXPECT_EQ(server->nickname(), c.stored.value_or("before")) << c.text;
    }
    // Relies on the last case in the table being the empty text: it is accepted, clears the
    // nickname, and the name shown falls back to the system's.
    EXPECT_EQ(server->displayName(), "Lab Host");
    EXPECT_EQ(settings.string("hostDiscoveryNickname"), "");
}


// An invite minted straight into the ledger, as a maker outside this server (the command line)
// leaves one: its id and secret.
std::pair<std::string, std::vector<std::uint8_t>> mintInto(HostServer& server, coding::Date now,
                                                            pairing::InviteLedger::MintOptions options = {}) {
    // The ledger is part of the pairing state, so minting happens on a copy that is then saved.
    // The invite lasts 300 s on the clock `now` was taken from. Id and secret are copied out
    // before the state is moved into the save.
    auto copy = server.pairing();
    auto minted = copy.invites.mint(now, 300, "command line", options);
    std::pair<std::string, std::vector<std::uint8_t>> out{minted.record.id, minted.secret};
    EXPECT_TRUE(server.savePairing(std::move(copy)));
    return out;
}

// A phone with an invite is not asked to pair; its channel waits for the redemption. The wait is
// limited in time and in places for one address, and any way it ends must free its place again,
// which the count of waiting channels checks after each phase.
TEST_F(HostServerTest, ChannelsThatComeToRedeemAnInvite) {
    std::optional<std::size_t> owners;
    HostHooks extra;
    // The hook reads `owners` when it is called, so the test can change the answer after the
    // start. While it is empty and no invite exists, there is nothing a phone could redeem.
    extra.grantBookOwners = [&] { return owners; };
    startServer(extra);
    // The mark on the identity tells the host that this device comes with an invite, so it is not
    // handled as a request to pair.
    const auto inviting = [](std::string name) {
        auto identity = DeviceIdentity::generate(std::move(name));
        identity.invitePairing = true;
        return identity;
    };

    // Nothing to redeem here: closed without a word.
    Phone nothing = connect(inviting("Nobody"));
    ASSERT_TRUE(readToEnd(nothing));
    EXPECT_TRUE(nothing.received.empty());

    // A network with two owners: it may wait 15 s, then goodbye.
    owners = 2;
    Phone late = connect(inviting("Late"));
    ASSERT_TRUE(pump([&] { return server->awaitingInviteCount() == 1; }));
    // One second before the limit nothing may have happened yet. The next second completes the 15.
    executor.advance(14s);
    executor.runReady();
    EXPECT_FALSE(logged("no invite from Late in time"));
    executor.advance(1s);
    ASSERT_TRUE(readToEnd(late));
    EXPECT_EQ(late.received, std::vector<std::string>{"goodbye"});
    EXPECT_TRUE(logged("no invite from Late in time"));
    EXPECT_EQ(server->awaitingInviteCount(), 0u);

    // Anything but a redemption first: cut without goodbye, and the wait is gone.
    Phone chatty = connect(inviting("Chatty"));
    ASSERT_TRUE(pump([&] { return server->awaitingInviteCount() == 1; }));
    // The first message has to be the redemption. Even a harmless ping ends the wait, and the
    // phone gets no answer to it.
    chatty.channel->send(msg::Ping{1});
    ASSERT_TRUE(readToEnd(chatty));
    EXPECT_TRUE(chatty.received.empty());
    EXPECT_EQ(server->awaitingInviteCount(), 0u);

    // One address holds two places at most: a third waiter from it is cut at once.
    Phone first = connect(inviting("First"));
    Phone second = connect(inviting("Second"));
    ASSERT_TRUE(pump([&] { return server->awaitingInviteCount() == 2; }));
    Phone third = connect(inviting("Third"));
    ASSERT_TRUE(readToEnd(third));
    EXPECT_TRUE(third.received.empty());
    EXPECT_EQ(server->awaitingInviteCount(), 2u);
    // The phones leave by themselves here. A wait has to give its place back in that case too, not
    // only when it runs out.
    first.channel->close();
    second.channel->close();
    ASSERT_TRUE(pump([&] { return server->awaitingInviteCount() == 0; }));

    // A wrong secret gets goodbye and the invite stays usable; the right one pairs the device.
    const auto [id, secret] = mintInto(*server, coding::Date::fromSystemClock(executor.wallNow()));
    // The wrong secret comes first and the right one second with the same invite, which shows that
    // a failed attempt does not use it up.
    for (const bool good : {false, true}) {
        Phone redeemer = connect(inviting(good ? "Good" : "Wrong"));
        ASSERT_TRUE(pump([&] { return server->awaitingInviteCount() == 1; }));
        auto sent = secret;
        // One bit of the first byte is changed. The secret keeps its length of 32 bytes, so it is
        // refused for its content.
        if (!good) sent[0] ^= 1;
        redeemer.channel->send(msg::RedeemInvite{id, sent});
        if (good) {
            ASSERT_TRUE(readUntil(redeemer, [&] { return !redeemer.received.empty(); }));
            EXPECT_EQ(redeemer.received, std::vector<std::string>{"inviteAccepted"});
            EXPECT_TRUE(pump([&] { return server->connected().size() == 1; }));
        } else {
            ASSERT_TRUE(readToEnd(redeemer));
            EXPECT_EQ(redeemer.received, std::vector<std::string>{"goodbye"});
        }
        // Runs past the 15 s limit on purpose. A wait that was answered but whose timer was left
        // running would now log that no invite came.
        executor.advance(15s);  // the wait was stopped: no late goodbye
        EXPECT_FALSE(logged("no invite from " + std::string(good ? "Good" : "Wrong")));
    }
    EXPECT_TRUE(logged("by invite " + id));
}

// Follows an invite through refusals, the first success, a repeat and a renewal. The counters of
// the hooks tell these apart, since a phone sees the same "inviteAccepted" for the last three.
TEST_F(HostServerTest, RedeemingAnInvite) {
    std::vector<std::string> notified;
    std::vector<std::pair<Key, bool>> signedGrants;
    std::vector<Key> nodePeers;
    int presence = 0;
    HostHooks extra;
    extra.notifyUser = [&](std::string_view title, std::string_view body) {
        notified.push_back(std::string(title) + " | " + std::string(body));
    };
    // Keeps the key and the last argument, which says whether the grants are signed for a renewal.
    // The first pairing must pass false and a renewal true.
    extra.signGrants = [&](const Key& key, const std::optional<Key>&, bool renew) { signedGrants.emplace_back(key, renew); };
    extra.sessionNodeAddPeer = [&](const Key& key) { nodePeers.push_back(key); };
    extra.publishPresence = [&] { ++presence; };
    startServer(extra);
    const auto nowDate = [&] { return coding::Date::fromSystemClock(executor.wallNow()); };
    const auto recorded = [&](const std::string& device, const std::string& action) {
        const auto& entries = server->activity().entries();
        return std::count_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.device == device && e.action == action; });
    };
    const auto inviting = [](std::string name) {
        auto identity = DeviceIdentity::generate(std::move(name));
        identity.invitePairing = true;
        return identity;
    };
    // Connects, sends the redemption and reads to the first answer: "inviteAccepted", "goodbye",
    // or nothing when the channel ended without one.
    const auto redeem = [&](const DeviceIdentity& identity, const std::string& id, std::vector<std::uint8_t> secret) {
        // The redemption goes out right after the handshake, before the executor has run. The
        // message waits in the channel until the host has taken the phone in.
        Phone phone = connect(identity);
        phone.channel->send(msg::RedeemInvite{id, std::move(secret)});
        readUntil(phone, [&] { return !phone.received.empty(); });
        const std::string first = phone.received.empty() ? "" : phone.received.front();
        phone.channel->close();
        // Waits until the server holds neither a waiting place nor a session of this phone. The
        // same identity connects again in the next call, and left-over channels would count
        // against its address.
        pump([&] { return server->awaitingInviteCount() == 0 && server->connected().empty(); });
        return first;
    };

    pairing::InviteLedger::MintOptions options;
    options.permissions = wire::DevicePermissions{false, false, false, false, false, true, false};  // screen only
    const auto [id, secret] = mintInto(*server, nowDate(), options);
    const auto phone = inviting("Anna <Pixel> & co");
    const Key phoneKey(phone.publicKey().begin(), phone.publicKey().end());

    // A 31- or 33-byte secret is no redemption at all: cut without an answer. An unknown id: goodbye.
    for (std::size_t size : {31u, 33u}) {
        // At 31 the last byte is lost, and at 33 a byte of value 7 is added. The length alone
        // makes the message invalid, so the channel is cut without even a goodbye.
        auto cut = secret;
        cut.resize(size, 7);
        EXPECT_EQ(redeem(phone, id, cut), "") << size;
    }
    // The right secret under an id the ledger does not have. The answer is the same goodbye that a
    // wrong secret gets, so it does not tell whether the id exists.
    EXPECT_EQ(redeem(phone, "0000000000000000", secret), "goodbye");
    // From outside the local network while access from away is off.
    lan = false;
    away = false;
    EXPECT_EQ(redeem(phone, id, secret), "goodbye");
    EXPECT_FALSE(server->isTrusted(phone.publicKey()));
    lan = true;
    away = true;
    // None of the refusals so far may have told the user of a new phone.
    EXPECT_TRUE(notified.empty());

    // The first good redemption pairs the phone with the invite's permissions, once.
    EXPECT_EQ(redeem(phone, id, secret), "inviteAccepted");
    ASSERT_TRUE(server->isTrusted(phone.publicKey()));
    // The permissions come from the invite, not from the default: the screen is allowed and
    // control is not.
    EXPECT_TRUE(server->permissionFlags(phone.fingerprint()).screen());
    EXPECT_FALSE(server->permissionFlags(phone.fingerprint()).control());
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], "New phone paired | \u201c" + wording::givenName("Anna <Pixel> & co") +
                               "\u201d paired with this Mac using an invite. Remove it in Quillmere Host if you didn't "
                               "expect this.");
    EXPECT_EQ(recorded("Anna <Pixel> & co", "Paired by invite (local network)"), 1);
    EXPECT_EQ(nodePeers, std::vector<Key>{phoneKey});
    EXPECT_EQ(presence, 1);
    EXPECT_EQ(signedGrants, (std::vector<std::pair<Key, bool>>{{phoneKey, false}}));
    EXPECT_TRUE(logged("paired with Anna <Pixel> & co (" + phone.fingerprint() + ") by invite " + id));

    // The same again within the invite's life: a retry, nothing new.
    EXPECT_EQ(redeem(phone, id, secret), "inviteAccepted");
    EXPECT_EQ(notified.size(), 1u);
    EXPECT_EQ(recorded("Anna <Pixel> & co", "Paired by invite (local network)"), 1);

    // A known phone with a new invite renews its access: no notification.
    options.permissions = wire::DevicePermissions{true, true, true, false, false, true, true};
    // A new invite for a phone that is already paired replaces its permissions. The entry is
    // recorded under "Invite", since no device was added.
    const auto [renewID, renewSecret] = mintInto(*server, nowDate(), options);
    EXPECT_EQ(redeem(phone, renewID, renewSecret), "inviteAccepted");
    EXPECT_EQ(notified.size(), 1u);
    EXPECT_TRUE(server->permissionFlags(phone.fingerprint()).control());
    EXPECT_EQ(recorded("Invite", "Anna <Pixel> & co renewed its access with an invite"), 1);
    EXPECT_EQ(signedGrants.back(), (std::pair<Key, bool>{phoneKey, true}));

    // Away from home, an invite redeemed from outside says so.
    const auto [remoteID, remoteSecret] = mintInto(*server, nowDate());
    lan = false;
    const auto far = inviting("Far");
    // `away` is on again, so an invite may be redeemed from outside. The record then says
    // "remotely", where the pairing above says "local network".
    EXPECT_EQ(redeem(far, remoteID, remoteSecret), "inviteAccepted");
    EXPECT_EQ(recorded("Far", "Paired by invite (remotely)"), 1);
}

// Makes invites under changing conditions and checks what goes into them, what is recorded, and
// which services are asked to do something. The hooks read local variables, so the conditions
// change without a new server.
TEST_F(HostServerTest, MakingAnInvite) {
    std::vector<std::string> remote;
    bool relay = false;
    int networkWanted = 0;
    int rounds = 0;
    HostHooks extra;
    extra.remoteAccessAddresses = [&] { return remote; };
    extra.hostedRelayInUse = [&] { return relay; };
    extra.sessionMeshCandidates = [] { return std::vector<std::string>{"192.0.2.1:47021"}; };
    extra.inviteMeshCandidates = [] { return std::vector<std::string>{"192.0.2.1:47022"}; };
    extra.privateNetworkWanted = [&] { ++networkWanted; };
    extra.grantRoundWanted = [&] { ++rounds; };
    startServer(extra);
    const wire::DevicePermissions screenOnly{false, false, false, false, false, true, false};

    // The remote-access endpoints first, no repeats, at most 12.
    for (int i = 0; i < 14; ++i) remote.push_back("198.51.100." + std::to_string(i % 13 + 1) + ":47020");
    // With 14 entries and i % 13 + 1 the addresses run from .1 to .13, and the last repeats .1.
    // Without the repeat 13 are left, and the limit of 12 drops .13, so the list ends with .12.
    const auto addresses = server->inviteAddresses();
    ASSERT_EQ(addresses.size(), 12u);
    EXPECT_EQ(addresses.front(), "198.51.100.1:47020");
    EXPECT_EQ(addresses.back(), "198.51.100.12:47020");

    auto invite = server->makeInvite("menu", screenOnly, channel::AccessDuration::hour, false, std::nullopt, false);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->addresses, addresses);
    // These come from the candidates meant for enrolling, with port 47022, and not from those of a
    // session, with port 47021.
    EXPECT_EQ(invite->enrollmentCandidates, std::vector<std::string>{"192.0.2.1:47022"});
    EXPECT_EQ(invite->macName, "Lab Host");
    EXPECT_EQ(invite->secret.size(), 32u);
    EXPECT_FALSE(invite->supportsRelay);
    EXPECT_FALSE(invite->supportsKnock);
    // Exact, since the executor's clock has not moved since the invite was made: an invite lasts
    // 300 seconds.
    EXPECT_EQ(invite->expires.secondsSinceReference,
              coding::Date::fromSystemClock(executor.wallNow()).secondsSinceReference + 300);
    ASSERT_EQ(server->pairing().invites.records.size(), 1u);
    EXPECT_EQ(server->pairing().invites.records[0].id, invite->id);
    EXPECT_EQ(server->pairing().invites.records[0].origin, "menu");
    EXPECT_EQ(server->activity().entries().front().device, "Invite");
    EXPECT_EQ(server->activity().entries().front().action.rfind("Made from the menu, valid until ", 0), 0u);
    EXPECT_TRUE(logged("invite " + invite->id + " made from the menu; 12 address(es)"));
    // Its text reads back with the same id, secret, key and addresses.
    const auto read = pairing::PairingInvite::fromText(invite->text(std::nullopt));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, invite->id);
    EXPECT_EQ(read->secret, invite->secret);
    EXPECT_EQ(read->macKey, invite->macKey);
    EXPECT_EQ(read->addresses, invite->addresses);
    // The first invite gives the screen alone and reaches no other computer, so neither the
    // network service nor a round of grants may have been asked for.
    EXPECT_EQ(networkWanted, 0);
    EXPECT_EQ(rounds, 0);

    // The private network asks for the network service; a reach for a grant round.
    const wire::DevicePermissions network{true, true, true, true, true, true, true};
    relay = true;
    invite = server->makeInvite("setup", network, std::nullopt, true, channel::InviteReach::all(), true);
    ASSERT_TRUE(invite);
    EXPECT_TRUE(invite->supportsRelay);
    EXPECT_TRUE(invite->supportsKnock);
    EXPECT_TRUE(invite->ownDevice);
    EXPECT_EQ(networkWanted, 1);
    EXPECT_EQ(rounds, 1);

    // Away from home off: no candidates, no relay.
    away = false;
    // `relay` is still true here. The switch for access from away overrules it, since an invite
    // must not offer ways in that the host would refuse.
    invite = server->makeInvite("menu", screenOnly, std::nullopt, false, std::nullopt, false);
    ASSERT_TRUE(invite);
    EXPECT_TRUE(invite->enrollmentCandidates.empty());
    EXPECT_FALSE(invite->supportsRelay);

    // Paused sharing: none, and nothing recorded.
    const auto records = server->pairing().invites.records.size();
    server->setSharingPaused(true);
    // Counted after the pause, so an entry the pause itself may leave does not disturb the
    // comparison.
    const auto entries = server->activity().entries().size();
    EXPECT_FALSE(server->makeInvite("menu", screenOnly, std::nullopt, false, std::nullopt, false));
    EXPECT_EQ(server->pairing().invites.records.size(), records);
    EXPECT_EQ(server->activity().entries().size(), entries);
}

// The addresses an invite offers come from what this computer has: its local networks' IPv4
// first, then its own address in the private network while away from home is on (connections
// over it are let in only then), so that a computer whose only network is the private one still
// makes invites. With no way in at all, the refusal names what is missing.
TEST_F(HostServerTest, AnInvitesAddressesAndWhatIsMissingWhenThereAreNone) {
    std::vector<std::string> local, overlay;
    bool relay = false;
    HostHooks extra;
    extra.localAddresses = [&] { return local; };
    extra.privateNetworkAddresses = [&] { return overlay; };
    extra.hostedRelayInUse = [&] { return relay; };
    startServer(extra);
    // The addresses in the hooks have no port; the invite has to add the one the server listens
    // on.
    const std::string port = ":" + std::to_string(server->listeningPort());
    const wire::DevicePermissions screenOnly{false, false, false, false, false, true, false};
    using Refusal = HostServer::InviteRefusal;
    // One state of the computer and what must come of it: either an invite with exactly these
    // addresses or a refusal with this reason.
    struct Case {
        const char* what;
        std::vector<std::string> local, overlay;
        bool away, relay;
        std::vector<std::string> addresses;  // the invite's; none made when `refusal` is set
        std::optional<Refusal> refusal;
    };
    const Case cases[] = {
        {"loopback and the private network only", {"127.0.0.1"}, {"10.77.3.4"}, true, false, {"10.77.3.4" + port}, {}},
        {"the same, away from home off", {"127.0.0.1"}, {"10.77.3.4"}, false, false, {}, Refusal::noWayInFromAway},
        {"no address at all", {}, {}, true, false, {}, Refusal::noWayIn},
        {"no address, the relay allowed", {}, {}, true, true, {}, {}},
        {"a local network and the private one",
         {"127.0.0.1", "192.168.1.5", "10.77.9.9", "203.0.113.7"}, {"10.77.3.4"}, true, false,
         {"192.168.1.5" + port, "10.77.3.4" + port}, {}},
        {"a local network, away from home off", {"192.168.1.5"}, {"10.77.3.4"}, false, false, {"192.168.1.5" + port}, {}},
        {"an overlay list holding something else", {}, {"192.168.1.5", "10.77.3.4"}, true, false, {"10.77.3.4" + port}, {}},
    };
    for (const auto& c : cases) {
        local = c.local;
        overlay = c.overlay;
        away = c.away;
        relay = c.relay;
        const auto invite = server->makeInvite("menu", screenOnly, std::nullopt, false, std::nullopt, false);
        EXPECT_EQ(invite.has_value(), !c.refusal) << c.what;
        // The reason belongs to the last attempt: after an invite that was made it is empty again,
        // even when the case before it was refused.
        EXPECT_EQ(server->inviteRefusal(), c.refusal) << c.what;
        if (invite) {
            EXPECT_EQ(invite->addresses, c.addresses) << c.what;
            EXPECT_EQ(invite->supportsRelay, c.relay) << c.what;
        }
    }

    // What the windows say names what is missing, and what to do.
    EXPECT_EQ(inviteRefusalText(Refusal::noWayInFromAway, "a pairing code").rfind("Couldn\u2019t make a pairing code: ", 0), 0u);
    EXPECT_NE(inviteRefusalText(Refusal::noWayInFromAway).find("\u201cReach this computer away from home\u201d off"),
              std::string::npos);
    EXPECT_NE(inviteRefusalText(Refusal::noWayIn).find("no address on a local network or on the private network"),
              std::string::npos);
    EXPECT_TRUE(logged("no invite made from the menu: no address, enrollment candidate or relay to offer"));
    server->setSharingPaused(true);
    EXPECT_FALSE(server->makeInvite("menu", screenOnly, std::nullopt, false, std::nullopt, false));
    EXPECT_EQ(server->inviteRefusal(), Refusal::sharingPaused);
}

// Messages and file data from a device come through one loop, in the order they were sent, and are
// judged as they are taken out. Pongs serve as plain messages here, because they are handed on to
// the dispatch hook whatever the permissions.
TEST_F(HostServerTest, AConnectedDevicesMessagesAndFileDataPassTheSameGates) {
    std::vector<std::string> dispatched;
    std::size_t fileRecords = 0;
    std::vector<coding::Date> busy;
    HostHooks extra;
    extra.dispatch = [&](const wire::WireMessage& message, const HostHooks::Channel&) {
        dispatched.emplace_back(message.wireKey());
    };
    bool holdRecords = false;
    std::function<void()> heldRecord;  // the loop reads on only once a record is taken
    // The hook must call `next` when it has dealt with the record. Keeping it, as this test does
    // later, is how a slow disk holds the sender back.
    extra.fileData = [&](std::vector<std::uint8_t>, const HostHooks::Channel&, std::function<void()> next) {
        ++fileRecords;
        if (holdRecords) heldRecord = std::move(next);
        else next();
    };
    extra.presenceBusyUntil = [&](coding::Date until) { busy.push_back(until); };
    startServer(extra);
    Phone phone = pairPhone(DeviceIdentity::generate("Sender"));
    // A file record between two messages, so that one call shows both whether the two kinds are
    // let through and whether their order is kept.
    const auto send = [&](std::uint64_t value) {
        phone.channel->send(msg::Pong{value});
        phone.channel->sendFileData(std::vector<std::uint8_t>(40, 1));
        phone.channel->send(msg::Pong{value + 1});
    };
    send(1);
    ASSERT_TRUE(pump([&] { return dispatched.size() == 2; }));
    EXPECT_EQ(fileRecords, 1u);

    // Away from home and access from away switched off: nothing gets through, file data included.
    away = false;
    lan = false;
    send(3);
    // Gives the channel's thread time to receive the three items; then the executor judges them
    // while both flags are still off. Switching `away` back on earlier would let them through and
    // spoil the count.
    std::this_thread::sleep_for(100ms);
    executor.runReady();
    away = true;
    send(5);
    // Four messages are the first two and those of send(5); what send(3) sent was dropped, not
    // kept for later. The phone is still outside the local network, so access from away is what
    // lets it through now.
    ASSERT_TRUE(pump([&] { return dispatched.size() == 4; }));
    EXPECT_EQ(fileRecords, 2u);

    // A record not yet taken holds the loop: what came after it waits until it is.
    holdRecords = true;
    send(7);
    ASSERT_TRUE(pump([&] { return fileRecords == 3; }));
    std::this_thread::sleep_for(100ms);
    executor.runReady();
    // The fifth message is the one sent ahead of the record. The sixth was sent after it and has
    // to wait, although it has had time to arrive.
    EXPECT_EQ(dispatched.size(), 5u);
    // Switched off before reading on, so that the hook would pass a later record straight through.
    holdRecords = false;
    auto readOn = std::move(heldRecord);
    readOn();
    ASSERT_TRUE(pump([&] { return dispatched.size() == 6; }));

    // A request that goes away never marks the computer busy; a session that ends does.
    server->openPairing();
    lan = true;
    Phone asking = connect(DeviceIdentity::generate("Asking"));
    ASSERT_TRUE(pump([&] { return server->pending().size() == 1; }));
    asking.channel->close();
    ASSERT_TRUE(pump([&] { return server->pending().empty(); }));
    // A phone that only asked to pair was never served, so its leaving must not make the computer
    // look busy to others.
    EXPECT_TRUE(busy.empty());
    phone.channel->close();
    ASSERT_TRUE(pump([&] { return server->connected().empty(); }));
    ASSERT_EQ(busy.size(), 1u);
    // The computer counts as busy for ten minutes after a session ends: 600 s from the executor's
    // present time.
    EXPECT_NEAR(busy[0].secondsSinceReference - coding::Date::fromSystemClock(executor.wallNow()).secondsSinceReference,
                600, 1);
}

// A pause ends the sessions that are running, closes the consoles with a reason the user can read,
// and is kept in the settings.
TEST_F(HostServerTest, PausingSharingEndsEverySessionAndCountsThem) {
    std::vector<std::string> consoles;
    HostHooks extra;
    extra.closeConsoles = [&](std::string_view reason) { consoles.emplace_back(reason); };
    startServer(extra);
    Phone one = pairPhone(DeviceIdentity::generate("One"));
    server->openPairing();
    Phone two = pairPhone(DeviceIdentity::generate("Two"));
    server->setSharingPaused(true);
    EXPECT_TRUE(logged("sharing paused: disconnected 2 session(s)"));
    EXPECT_EQ(consoles, std::vector<std::string>{"Sharing was paused on this computer."});
    // Checked without running the executor: the sessions are gone from the list when the call
    // returns. The goodbyes still have to be read by the phones.
    EXPECT_TRUE(server->connected().empty());
    for (Phone* phone : {&one, &two}) {
        ASSERT_TRUE(readToEnd(*phone));
        EXPECT_EQ(phone->received.back(), "goodbye");
    }
    EXPECT_EQ(settings.boolean("sharingPaused"), true);
}

// A change of the access duration is told to the connected phone each time, also when the limit is
// lifted. The second half covers the administrator, who stands for invites made on the command
// line.
TEST_F(HostServerTest, AccessDurationsAndTheInviteAdministrator) {
    startServer();
    auto identity = DeviceIdentity::generate("Timed");
    Phone phone = pairPhone(identity);
    const auto peer = server->pairing().peers[0];
    server->setAccessDuration(channel::AccessDuration::hour, peer);
    const auto current = coding::Date::fromSystemClock(executor.wallNow()).secondsSinceReference;
    ASSERT_TRUE(server->pairing().peers[0].accessExpires);
    EXPECT_NEAR(server->pairing().peers[0].accessExpires->secondsSinceReference - current, 3600, 1);
    // Takes the peer from the server again, since the copy fetched above does not have the end of
    // access that has just been set.
    server->setAccessDuration(channel::AccessDuration::never, server->pairing().peers[0]);
    EXPECT_FALSE(server->pairing().peers[0].accessExpires);
    // Points into phone.messages, which can move its contents when it grows. The condition below
    // therefore clears and refills the list on each call, and no reading happens after the last
    // one.
    std::vector<const msg::DeviceAccessExpires*> expiries;
    ASSERT_TRUE(readUntil(phone, [&] {
        expiries.clear();
        for (const auto& message : phone.messages) {
            if (const auto* e = message.as<msg::DeviceAccessExpires>()) expiries.push_back(e);
        }
        return expiries.size() >= 2;
    }));
    const auto* limited = expiries[0];
    const auto* unlimited = expiries[1];
    ASSERT_TRUE(limited && unlimited);
    EXPECT_TRUE(limited->expires);
    EXPECT_FALSE(unlimited->expires);  // access no longer ends: sent without a date

    auto copy = server->pairing();
    copy.invites.mint(coding::Date{current}, 300, "command line", {});
    copy.invites.mint(coding::Date{current}, 300, "menu", {});
    ASSERT_TRUE(server->savePairing(copy));
    // A key has to be 32 bytes. One of 31 is refused, and the invites stay as they were.
    EXPECT_FALSE(server->setInviteAdministrator(Key(31, 1)));
    EXPECT_EQ(server->pairing().invites.records.size(), 2u);
    EXPECT_TRUE(server->setInviteAdministrator(Key(32, 1)));
    EXPECT_EQ(server->pairing().administrator, Key(32, 1));
    EXPECT_TRUE(server->setInviteAdministrator(std::nullopt));
    EXPECT_FALSE(server->pairing().administrator);
    // With the administrator taken away, the invite from the command line is gone and the one from
    // the menu stays.
    ASSERT_EQ(server->pairing().invites.records.size(), 1u);
    EXPECT_EQ(server->pairing().invites.records[0].origin, "menu");
}

// A device paired here has nobody to name. One let in by another computer's grant is shown with
// that computer's name, looked up by its key, or with general words when the key is not known.
TEST_F(HostServerTest, WhoAddedADevice) {
    std::optional<std::string> card;
    HostHooks extra;
    extra.courierCardName = [&](const std::vector<std::uint8_t>&) { return card; };
    // The server is made but not started: the names come from the peer and the hook, and no stored
    // state is needed.
    make(extra);
    channel::TrustedPeer paired(Key(32, 1), "Here", coding::Date{});
    EXPECT_FALSE(server->addedByName(paired));
    paired.grantedBy = Key(32, 2);
    EXPECT_EQ(server->addedByName(paired), "another computer");  // a computer no longer linked
    card = "Studio";
    EXPECT_EQ(server->addedByName(paired), "Studio");
    EXPECT_TRUE(hexPairs({}).empty());
    // Two lower-case digits for each byte, with the leading zero kept: 0x00 gives "00".
    EXPECT_EQ(hexPairs(std::vector<std::uint8_t>{0x00, 0xAB, 0x7f}), (std::vector<std::string>{"00", "ab", "7f"}));
}


// The opening messages from the first of the session's own on (pairing's messages come before).
std::vector<std::string> openingKinds(const std::vector<std::string>& received) {
    // A device that may see the screen gets "captureStatus" first and others begin with "welcome",
    // so the first of either marks the start. If neither has come, the result is empty.
    auto first = std::find_if(received.begin(), received.end(),
                              [](const auto& k) { return k == "captureStatus" || k == "welcome"; });
    return {first, received.end()};
}

// A phone can rely on the order in which a session introduces itself. The three devices differ in
// their permissions: without the screen both capture messages are left out, and the rest comes in
// the same order.
TEST_F(HostServerTest, SessionStartSendsTheOpeningMessagesInOrder) {
    struct Case {
        std::string name;
        wire::DevicePermissions permissions;
        std::vector<std::string> kinds;
    };
    // (control, clipboard, files, privateNetwork, console, screen, audio)
    const wire::DevicePermissions screenOnly{false, false, false, false, false, true, false};
    const wire::DevicePermissions consoleToo{false, false, false, false, true, true, false};
    const std::vector<Case> cases = {
        {"Screen", screenOnly,
         {"captureStatus", "welcome", "captureStatus", "devicePermissions", "privateNetworkRevoked", "reachability",
          "awayFromHome", "hostFeatures", "sessionMeshCandidates", "desktopRelayKey", "trackpadGestures"}},
        {"Nothing", wire::DevicePermissions{},
         {"welcome", "devicePermissions", "privateNetworkRevoked", "reachability", "awayFromHome", "hostFeatures",
          "sessionMeshCandidates", "desktopRelayKey", "trackpadGestures"}},
        // Console for the device, but console is off on this computer: the device is told false.
        {"Console", consoleToo,
         {"captureStatus", "welcome", "captureStatus", "devicePermissions", "privateNetworkRevoked", "reachability",
          "awayFromHome", "hostFeatures", "sessionMeshCandidates", "desktopRelayKey", "trackpadGestures"}},
    };
    HostHooks extra;
    std::size_t started = 0;
    extra.sessionStarted = [&](const HostHooks::Channel&) { ++started; };
    startServer(extra);
    server->setAllowConsole(false);
    for (const auto& c : cases) {
        server->openPairing();
        Phone phone = pairPhone(DeviceIdentity::generate(c.name), c.permissions);
        ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; }))
            << c.name;
        const auto kinds = openingKinds(phone.received);
        EXPECT_EQ(kinds, c.kinds) << c.name;
        // What came before the opening belongs to the pairing. The difference in length is the
        // index of the first opening message, in `messages` as in `received`.
        const std::size_t start = phone.received.size() - kinds.size();
        for (std::size_t i = start; i < phone.messages.size(); ++i) {
            const auto& message = phone.messages[i];
            if (const auto* welcome = message.as<msg::Welcome>()) {
                EXPECT_EQ(welcome->protocolVersion, 1);
                EXPECT_EQ(welcome->macName, "Lab Host");
                EXPECT_TRUE(welcome->displays.empty()) << "no capture yet, so no display size";
                EXPECT_FALSE(welcome->accessExpires);
            } else if (const auto* flags = message.as<msg::DevicePermissionsMessage>()) {
                auto expected = c.permissions;
                // Console is switched off for the whole computer, so a device is told false even
                // where its own permissions include it.
                expected.setConsole(false);
                EXPECT_EQ(flags->permissions, expected) << c.name;
            } else if (const auto* features = message.as<msg::HostFeatures>()) {
                ASSERT_GE(features->features.size(), 3u);
                EXPECT_EQ(std::vector<std::string>(features->features.begin(), features->features.begin() + 3),
                          (std::vector<std::string>{"sessions.perChannel", "sessions.mesh", "video.datagrams"}));
                // One less than the full list: "presence.icloud" is held back, as the next line
                // confirms.
                EXPECT_EQ(features->features.size(), wire::currentHostFeatures().size() - 1);
                EXPECT_EQ(std::count(features->features.begin(), features->features.end(), "presence.icloud"), 0);
            } else if (const auto* key = message.as<msg::DesktopRelayKey>()) {
                EXPECT_EQ(key->key.size(), 32u);
            }
        }
        const auto captures = std::count(kinds.begin(), kinds.end(), "captureStatus");
        if (captures == 2) {
            // The opening runs captureStatus, welcome, captureStatus, so the second one stands two
            // places after the start. It reports that there is no source, because this test sets
            // no hook that attaches a capture.
            const auto* second = phone.messages[start + 2].as<msg::CaptureStatusMessage>();
            ASSERT_TRUE(second);
            EXPECT_EQ(second->status, wire::CaptureStatus::sourceUnavailable);
        }
        EXPECT_TRUE(logged("session started with " + c.name));
        EXPECT_EQ(server->activity().entries().front().device, c.name);
        EXPECT_EQ(server->activity().entries().front().action, "Connected on local network");
    }
    EXPECT_EQ(started, cases.size());
    ASSERT_TRUE(server->hasSessionTimers());
}

// The sessions share one set of timers, made for the first session and stopped with the last. Both
// ends count: a timer left running would work for nobody, and one not made again would leave the
// next session without it.
TEST_F(HostServerTest, TheSharedTimersGoWithTheLastSessionAndComeBackWithTheNext) {
    std::size_t ticks = 0;
    std::vector<bool> remoteActive;
    std::size_t lastEnded = 0;
    HostHooks extra;
    extra.qualityTick = [&] { ++ticks; };
    extra.remoteSessionActive = [&](bool on) { remoteActive.push_back(on); };
    extra.lastSessionEnded = [&] { ++lastEnded; };
    startServer(extra);
    EXPECT_FALSE(server->hasSessionTimers());
    auto identity = DeviceIdentity::generate("Timer");
    Phone phone = pairPhone(identity);
    EXPECT_TRUE(server->hasSessionTimers());
    executor.advance(3s);
    EXPECT_GE(ticks, 2u);
    phone.channel->close();
    ASSERT_TRUE(pump([&] { return server->connected().empty(); }));
    EXPECT_FALSE(server->hasSessionTimers());
    EXPECT_EQ(remoteActive, (std::vector<bool>{true, false}));
    EXPECT_EQ(lastEnded, 1u);
    // The session of this channel has already ended. Ending it again must not report a second last
    // session.
    server->endSession(phone.channel, false);  // a channel with no session here: nothing happens
    EXPECT_EQ(lastEnded, 1u);
    const auto before = ticks;
    executor.advance(3s);
    EXPECT_EQ(ticks, before) << "the quality timer was left running";
    Phone again = connect(identity);
    ASSERT_TRUE(pump([&] { return server->connected().size() == 1; }));
    EXPECT_TRUE(server->hasSessionTimers());
}

// An update installs only with no session at all: a session let in and starting on the next
// turn counts, and a start that comes to nothing lets the update go.
TEST_F(HostServerTest, AnUpdateWaitsForASessionThatIsAboutToStart) {
    std::size_t installChecks = 0;
    HostHooks extra;
    extra.installUpdateIfIdle = [&] { ++installChecks; };
    startServer(extra);
    EXPECT_FALSE(server->sessionsActiveOrStarting());

    // Leaves out the wait for the session that pairPhone() adds. The phone is approved but its
    // session still sits in the executor's queue, which is the moment this test is about.
    const auto approveUnrun = [&](const DeviceIdentity& identity) {
        return approvePhone(identity, PendingPairing::defaultPermissions(), true);
    };

    auto pocket = DeviceIdentity::generate("Pocket");
    Phone phone = approveUnrun(pocket);
    EXPECT_TRUE(server->connected().empty());
    // `connected()` does not list the device yet. An update that went by that list alone would be
    // installed under a session about to begin.
    EXPECT_TRUE(server->sessionsActiveOrStarting()) << "approved, its session one turn away";
    ASSERT_TRUE(pump([&] { return server->connected().size() == 1; }));
    EXPECT_TRUE(server->sessionsActiveOrStarting());
    EXPECT_EQ(installChecks, 0u);
    phone.channel->close();
    ASSERT_TRUE(pump([&] { return !server->sessionsActiveOrStarting(); }));
    EXPECT_EQ(installChecks, 1u) << "the last session's end lets a waiting update go";

    // Approved, then refused on its turn (sharing paused meanwhile): nothing started, and nothing
    // holds an update back any longer.
    server->openPairing();  // the first paired device closed the window
    Phone other = approveUnrun(DeviceIdentity::generate("Tablet"));
    EXPECT_TRUE(server->sessionsActiveOrStarting());
    // Paused between the approval and the turn that would start the session, so the start finds
    // itself refused when it runs.
    server->setSharingPaused(true);
    executor.runReady();
    EXPECT_TRUE(server->connected().empty());
    EXPECT_FALSE(server->sessionsActiveOrStarting());
    // The start that came to nothing has to ask for the update as the end of a session does.
    // Otherwise an update that waited for it would go on waiting.
    EXPECT_EQ(installChecks, 2u);
}

// Each ping makes the host queue an answer. A phone that does not read lets those answers pile up
// in the host's memory, so there is a bound past which the host closes the channel.
TEST_F(HostServerTest, APhoneThatPingsAndNeverReadsIsClosedOnceItsAnswersPileUp) {
    startServer();
    // Its socket takes little before the host's sends wait.
    auto transport = std::make_shared<test::QuietTransport>("127.0.0.1", "127.0.0.1", server->listeningPort(), 4096);
    Phone phone = pairPhone(DeviceIdentity::generate("Flood"), wire::DevicePermissions{}, true, transport);
    ASSERT_TRUE(phone.channel);
    // From here the phone stops reading. It does so after the pairing, which needs the host's
    // messages to arrive.
    transport->quiet = true;
    // Several megabytes of pongs beyond what the sockets hold: without a bound they would queue
    // for ever; with it the host closes the channel, and the phone's sends fail.
    std::uint64_t sent = 0;
    // The number of pings is limited so that the test ends, and fails with the count, if the
    // channel is not closed.
    while (!phone.channel->failure() && sent < 600'000) {
        for (int i = 0; i < 2000; ++i) phone.channel->send(msg::Ping{++sent});
        // Waits until the phone's own queue has room again, for a second at most, and then lets
        // the host work through what has arrived. Without the wait the pings would pile up on the
        // phone's side instead.
        phone.channel->waitForSendRoom(1 << 20, 1s);
        executor.runReady();
    }
    EXPECT_TRUE(phone.channel->failure()) << sent << " pings";
    EXPECT_TRUE(pump([&] { return server->connected().empty(); }));
}

// Sends requests from a device without any permission. Each is either refused with an answer of
// its own kind, so that the phone can show why, or dropped without a word; neither ends the
// session or reaches a service.
TEST_F(HostServerTest, TheDispatcherAnswersAndRefusesByPermission) {
    std::vector<std::string> handedOn;
    HostHooks extra;
    extra.dispatch = [&](const wire::WireMessage& message, const HostHooks::Channel&) {
        handedOn.emplace_back(message.wireKey());
    };
    startServer(extra);
    Phone phone = pairPhone(DeviceIdentity::generate("Bare"), wire::DevicePermissions{});
    // Gives the device a time limit, which is the reason for refusing the restart below. The
    // notice of it is then read, so it is not taken for the reply to the first case.
    server->setAccessDuration(channel::AccessDuration::hour, server->pairing().peers[0]);
    ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "deviceAccessExpires"; }));
    const auto id = coding::Uuid::random();
    struct Case {
        wire::WireMessage request;
        std::string replyKind;  // empty: no reply (a ping after it must be the next answer)
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {msg::Ping{7}, "pong", std::nullopt},
        {msg::ConsoleOpen{id, 80, 24, 0}, "consoleEnded", "Enable Console for this device in Quillmere Host."},
        {msg::ConsoleList{}, "consoles", std::nullopt},
        {msg::RunScript{id, {}, "true", 5},
         "scriptResult", "Scripts are turned off on this computer (Quillmere Host \u203a Allow Console and scripts)."},
        {msg::FileStart{id, "a.txt", 3}, "fileResult", "File transfers are turned off for this device."},
        {msg::RestartMac{}, "restartResult", "Only devices paired without a time limit can restart this computer."},
        {msg::SshSetup{}, "sshInfo", "Enable Console for this device in Quillmere Host."},
        // Gated and without a refusal, or a kind only the host sends: nothing, and nothing ends.
        {msg::Unlock{"secret"}, "", std::nullopt},
        {msg::Welcome{}, "", std::nullopt},
        {msg::SetAudio{true}, "", std::nullopt},
        {msg::SetSmartClick{true}, "", std::nullopt},
    };
    // Starts far from the 7 used in the first case, so that the pong asked for there is not
    // mistaken for the marker. The first marker is 101.
    std::uint64_t probe = 100;
    for (const auto& c : cases) {
        const auto before = phone.messages.size();
        phone.channel->send(c.request);
        phone.channel->send(msg::Ping{++probe});
        ASSERT_TRUE(readUntil(phone, [&] {
            return phone.messages.size() > before && phone.messages.back().is<msg::Pong>() &&
                   phone.messages.back().as<msg::Pong>()->value == probe;
        })) << c.request.wireKey();
        // Everything between the request and the marker's pong. The channel keeps the order, so a
        // reply to the request has to be in here, and an empty range means that there was none.
        std::vector<wire::WireMessage> replies(phone.messages.begin() + long(before), phone.messages.end() - 1);
        if (c.replyKind.empty()) {
            EXPECT_TRUE(replies.empty()) << c.request.wireKey();
            continue;
        }
        ASSERT_EQ(replies.size(), 1u) << c.request.wireKey();
        EXPECT_EQ(replies[0].wireKey(), c.replyKind);
        // Stays empty for replies that carry no explanation, such as the list of consoles, and
        // matches the empty text of those cases.
        std::optional<std::string> text;
        if (const auto* r = replies[0].as<msg::ConsoleEnded>()) {
            text = r->reason;
            EXPECT_EQ(r->id, id);
        }
        if (const auto* r = replies[0].as<msg::ScriptResult>()) {
            text = r->error;
            EXPECT_EQ(r->id, id);
        }
        if (const auto* r = replies[0].as<msg::FileResult>()) {
            text = r->error;
            EXPECT_EQ(r->id, id);
        }
        if (const auto* r = replies[0].as<msg::RestartResult>()) {
            text = r->reason;
            EXPECT_FALSE(r->ok || r->needsPassword);
        }
        if (const auto* r = replies[0].as<msg::SshInfo>()) {
            text = r->info.problem;
            EXPECT_FALSE(r->info.remoteLogin);
        }
        if (const auto* r = replies[0].as<msg::Pong>()) {
            EXPECT_EQ(r->value, 7u);
        }
        EXPECT_EQ(text, c.text) << c.request.wireKey();
    }
    EXPECT_TRUE(handedOn.empty()) << "a refused or dropped message reached a service";

    // relayIntroductions only from a device on the private network (or the owner's own, lasting).
    phone.channel->send(msg::RelayIntroductionsMessage{});
    // A marker that is handed on to the hook. The two are sent in order, so if the message before
    // it had been let through, it would stand in front of the pong.
    phone.channel->send(msg::Pong{1});
    ASSERT_TRUE(pump([&] { return handedOn.size() == 1; }));
    EXPECT_EQ(handedOn, std::vector<std::string>{"pong"});

    phone.channel->send(msg::Goodbye{});
    ASSERT_TRUE(readToEnd(phone));
    ASSERT_TRUE(pump([&] { return server->connected().empty(); }));
    EXPECT_TRUE(logged("Bare closed the connection"));
    // "secret" is the password in the unlock request above. A refused message must not leave its
    // contents in the log.
    std::lock_guard guard(logLock);
    for (const auto& line : logLines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}


// The dispatcher knows every kind a device sends; anything else is refused even from a device
// that may do everything, and said once in the log.
TEST_F(HostServerTest, EveryKindADeviceSendsHasARouteAndOtherKindsAreRefused) {
    std::vector<std::string> handedOn;
    HostHooks extra;
    extra.dispatch = [&](const wire::WireMessage& message, const HostHooks::Channel&) {
        handedOn.emplace_back(message.wireKey());
    };
    startServer(extra);
    const auto identity = DeviceIdentity::generate("Owner");
    Phone phone = connect(identity);
    ASSERT_TRUE(pump([&] { return server->pending().size() == 1; }));
    phone.channel->send(msg::PairingConfirmed{});
    ASSERT_TRUE(pump([&] { return !server->pending().empty() && server->pending()[0].phoneConfirmed; }));
    // All seven permissions, and the two flags after them make the phone an own device and have it
    // remembered. With that no message can be refused for want of a permission, so what is refused
    // below is refused for its kind.
    server->approvePairing(identity.fingerprint(), wire::DevicePermissions(true, true, true, true, true, true, true),
                           true, true);
    ASSERT_TRUE(pump([&] { return server->connected().size() == 1; }));
    ASSERT_TRUE(server->pairing().peers.at(0).ownDevice.value_or(false));

    std::uint64_t probe = 100;
    // The pong tells that the host has dealt with the message before the ping. Only then can a
    // test say that nothing was handed on.
    const auto sendAndSettle = [&](const wire::WireMessage& message) {
        phone.channel->send(message);
        phone.channel->send(msg::Ping{++probe});
        return readUntil(phone, [&] {
            return !phone.messages.empty() && phone.messages.back().is<msg::Pong>() &&
                   phone.messages.back().as<msg::Pong>()->value == probe;
        });
    };

    // What a device sends in session (ping, goodbye and setSmartClick the dispatcher takes itself).
    const std::vector<wire::WireMessage> sent = {
        msg::PointerMove{}, msg::PointerDelta{}, msg::MouseDown{}, msg::MouseUp{}, msg::Scroll{},
        msg::ScrollPhased{}, msg::Magnify{}, msg::KeyDown{}, msg::KeyUp{}, msg::TypeText{}, msg::Action{},
        msg::DesktopReleaseInput{}, msg::Pong{}, msg::ConsoleOpen{}, msg::ConsoleInput{}, msg::ConsoleResize{},
        msg::ConsoleClose{}, msg::ConsoleList{}, msg::SshSetup{}, msg::RunScript{}, msg::FileStart{},
        msg::FileEnd{}, msg::FileOffer{}, msg::FileCancel{}, msg::FileOffset{}, msg::FileResult{},
        msg::PhoneFeatures{}, msg::SelectSource{}, msg::ListSources{}, msg::CreateVirtualDisplay{},
        msg::SetCursorVisible{}, msg::UseVideoDatagrams{}, msg::SetQuality{}, msg::SetVideoPaused{},
        msg::RequestKeyframe{}, msg::WatchThumbnails{}, msg::SetAudio{}, msg::Clipboard{}, msg::CoverScreen{},
        msg::Unlock{}, msg::RestartMac{}, msg::AnswerPrompt{}, msg::LaunchApp{}, msg::ListApps{}, msg::ListMenu{},
        msg::PerformMenu{}, msg::MeshJoin{}, msg::MeshPeers{}, msg::SetAwayFromHome{}, msg::SetHostedRelay{},
        msg::VpnLog{}, msg::RelayIntroductionsMessage{}, msg::DeviceList{}, msg::DeviceListKey{},
    };
    for (const auto& message : sent) {
        handedOn.clear();
        ASSERT_TRUE(sendAndSettle(message)) << message.wireKey();
        // Handed on exactly once and under its own key. For a kind that is missing from the
        // dispatcher's table the list would be empty.
        EXPECT_EQ(handedOn, std::vector<std::string>{std::string(message.wireKey())});
    }
    // These two are dealt with by the dispatcher itself and do not reach the hook, even from a
    // device that may do everything.
    for (const auto& message : {wire::WireMessage(msg::Ping{1}), wire::WireMessage(msg::SetSmartClick{true})}) {
        handedOn.clear();
        ASSERT_TRUE(sendAndSettle(message)) << message.wireKey();
        EXPECT_TRUE(handedOn.empty()) << message.wireKey();
    }

    // Kinds only this computer sends, and those of admission time, sent in session: twice each,
    // refused both times, one log line.
    const std::vector<wire::WireMessage> refused = {
        msg::Welcome{}, msg::Sources{}, msg::HostFeatures{}, msg::ConsoleOutput{}, msg::DesktopRequest{},
        msg::SelectDisplay{}, msg::TrackpadGesturesMessage{}, msg::PresentGrant{"token"}, msg::PairingConfirmed{},
    };
    handedOn.clear();
    for (const auto& message : refused) {
        ASSERT_TRUE(sendAndSettle(message)) << message.wireKey();
        // The second time checks two things: that the kind is still refused, and that a phone
        // repeating itself does not fill the log.
        ASSERT_TRUE(sendAndSettle(message)) << message.wireKey();
        EXPECT_EQ(countLogged("Owner sent " + std::string(message.wireKey()) + ", which no device sends here: refused"),
                  1u)
            << message.wireKey();
    }
    // GoogleTest evaluates the text after << when the check has failed, so front() is not called
    // on an empty list.
    EXPECT_TRUE(handedOn.empty()) << handedOn.front();
    EXPECT_EQ(server->connected().size(), 1u);
    // "token" is what the grant message carried. The log names the kind that was refused, not its
    // contents.
    std::lock_guard guard(logLock);
    for (const auto& line : logLines) EXPECT_EQ(line.find("token"), std::string::npos) << line;
}

// A change of permissions goes to the open session as new flags first, followed by what results
// from them. Losing console or the private network leaves the session open; losing the screen ends
// it.
TEST_F(HostServerTest, APermissionChangeReachesTheDevicesSessionsInOrder) {
    std::vector<std::pair<bool, bool>> withdrawn;  // console, privateNetwork before -> now
    std::size_t signs = 0;
    HostHooks extra;
    extra.permissionsWithdrawn = [&](const channel::TrustedPeer&, const wire::DevicePermissions& before,
                                     const wire::DevicePermissions& now) {
        // Stores whether console and the private network were taken away by this change, not the
        // values themselves.
        withdrawn.emplace_back(before.console() && !now.console(), before.privateNetwork() && !now.privateNetwork());
    };
    extra.signGrants = [&](const std::vector<std::uint8_t>&, const std::optional<std::vector<std::uint8_t>>&, bool) { ++signs; };
    startServer(extra);
    const auto identity = DeviceIdentity::generate("Changing");
    Phone phone = pairPhone(identity, wire::DevicePermissions{true, true, true, true, true, true, true});
    ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; }));
    auto flags = server->permissionFlags(identity.fingerprint());
    // `flags` belongs to the test and keeps its edits from one call to the next, so the changes
    // add up. `expected` is taken by value, because the pong that closes the check is added to it.
    const auto change = [&](auto edit, std::vector<std::string> expected, bool ends) {
        const auto before = phone.received.size();
        edit(flags);
        server->setPermissions(flags, server->pairing().peers[0]);
        if (ends) {
            ASSERT_TRUE(readToEnd(phone));
        } else {
            // `before` serves twice: as the index where the new messages start, and as the number
            // in the ping by which its answer is recognised.
            phone.channel->send(msg::Ping{before});
            ASSERT_TRUE(readUntil(phone, [&] {
                const auto* pong = phone.messages.back().as<msg::Pong>();
                return pong && pong->value == before;
            }));
            expected.push_back("pong");
        }
        EXPECT_EQ(std::vector<std::string>(phone.received.begin() + long(before), phone.received.end()), expected);
        // The message at index `before` is the first one after the change. It must be the flags,
        // so that the phone knows the new state before it reads of a revocation or a goodbye.
        const auto* sent = phone.messages[before].as<msg::DevicePermissionsMessage>();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->permissions, flags);
        EXPECT_EQ(server->permissionFlags(identity.fingerprint()), flags);
    };
    // Console off: new flags, the session stays.
    change([](auto& f) { f.setConsole(false); }, {"devicePermissions", "reachability", "awayFromHome"}, false);
    EXPECT_EQ(server->connected().size(), 1u);
    // The private network off: the revocation follows the new flags; the session stays.
    change([](auto& f) { f.setPrivateNetwork(false); }, {"devicePermissions", "privateNetworkRevoked", "reachability", "awayFromHome"}, false);
    EXPECT_EQ(server->connected().size(), 1u);
    // One entry for each change so far: first console, then the private network. Neither change
    // reports the other's loss.
    EXPECT_EQ(withdrawn, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
    EXPECT_EQ(signs, 2u);
    // The screen off: new flags, goodbye, and the channel ends.
    change([](auto& f) { f.setScreen(false); }, {"devicePermissions", "goodbye"}, true);
    ASSERT_TRUE(pump([&] { return server->connected().empty(); }));
    EXPECT_EQ(server->activity().entries().front().action, "Permissions updated");

    // The table of granted permissions, keyed by fingerprint, is in the settings.
    auto stored = settings.data("deviceGrants");
    // The table is also kept in the settings, so that the flags are there for the next start.
    ASSERT_TRUE(stored);
    auto table = coding::decode<std::map<std::string, wire::DevicePermissions>>(*stored);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->contains(identity.fingerprint()));
    EXPECT_EQ(table->at(identity.fingerprint()), flags);

    // A device granted through another computer keeps what that computer gave it.
    auto copy = server->pairing();
    copy.peers[0].grantedBy = Key(32, 9);
    ASSERT_TRUE(server->savePairing(copy));
    // The attempt to take everything away has no effect: for a device granted by another computer,
    // that computer decides.
    server->setPermissions(wire::DevicePermissions{}, server->pairing().peers[0]);
    EXPECT_EQ(server->permissionFlags(identity.fingerprint()), flags);
}

// The switch for the whole computer goes over the permission of a device. Both directions are
// tried: sessions are told the new value each time and stay open.
TEST_F(HostServerTest, TurningConsoleOffEndsConsolesAndTellsEverySession) {
    std::vector<std::string> reasons;
    HostHooks extra;
    extra.closeConsoles = [&](std::string_view reason) { reasons.emplace_back(reason); };
    startServer(extra);
    const wire::DevicePermissions withConsole{false, false, false, false, true, true, false};  // screen, console
    Phone one = pairPhone(DeviceIdentity::generate("One"), withConsole);
    server->openPairing();
    Phone two = pairPhone(DeviceIdentity::generate("Two"), withConsole);
    for (Phone* phone : {&one, &two}) {
        ASSERT_TRUE(readUntil(*phone, [&] { return !phone->received.empty() && phone->received.back() == "trackpadGestures"; }));
    }
    // Pairing leaves console out; it is given here, with the rest as it was (so the sessions stay).
    for (const auto& peer : std::vector<channel::TrustedPeer>(server->pairing().peers)) {
        // The loop goes over a copy of the list, since setPermissions() changes the server's own
        // while the loop is running.
        auto flags = server->permissionFlags(peer.id());
        flags.setConsole(true);
        server->setPermissions(flags, peer);
        ASSERT_TRUE(server->permissionFlags(peer.id()).console());
    }
    for (Phone* phone : {&one, &two}) {
        // The answers to the pings mark the point up to which the messages of the permission
        // change have been read. The sizes taken below then count from a quiet state.
        phone->channel->send(msg::Ping{99});
        ASSERT_TRUE(readUntil(*phone, [&] { return phone->received.back() == "pong"; }));
    }
    for (const bool allowed : {false, true}) {
        std::vector<std::size_t> before;
        for (Phone* phone : {&one, &two}) before.push_back(phone->received.size());
        server->setAllowConsole(allowed);
        EXPECT_EQ(settings.boolean("allowConsole"), allowed);
        std::size_t i = 0;
        for (Phone* phone : {&one, &two}) {
            // `before` was taken for both phones ahead of the switch, so a message that arrives at
            // once is not missed.
            const auto seen = before[i++];
            ASSERT_TRUE(readUntil(*phone, [&] { return phone->received.size() > seen; }));
            ASSERT_EQ(phone->received.back(), "devicePermissions");
            EXPECT_EQ(phone->messages.back().as<msg::DevicePermissionsMessage>()->permissions.console(), allowed);
        }
    }
    // One reason for two switches: turning console on again closes nothing.
    EXPECT_EQ(reasons, std::vector<std::string>{"Console was turned off in Quillmere Host on this computer."});
    EXPECT_EQ(server->connected().size(), 2u);
}


// Removing a device by hand must take effect at once, also when the change can no longer be
// stored. In the second round the item is missing, and the revoked key kept in the settings is
// what still shuts the device out.
TEST_F(HostServerTest, RemovingAConnectedDeviceByHandEndsItsSessionEvenWhenTheStoreIsGone) {
    std::size_t removedHooks = 0;
    HostHooks extra;
    extra.deviceRemoved = [&](const channel::TrustedPeer&) { ++removedHooks; };
    for (const bool storeGone : {false, true}) {
        // The old server is destroyed before the new one is built, so that the two do not work on
        // the same store at once.
        server.reset();
        startServer(extra);
        ASSERT_TRUE(server->trustReady());
        const auto identity = DeviceIdentity::generate(storeGone ? "Orphan" : "Handed");
        Phone phone = pairPhone(identity);
        ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; }));
        if (storeGone) secrets->remove(pairingItem);  // gone behind the host's back
        // A copy of the peer: the call below may take the original out of the server's list while
        // it still uses the argument.
        const auto peer = *std::find_if(server->pairing().peers.begin(), server->pairing().peers.end(),
                                        [&](const auto& p) { return p.id() == identity.fingerprint(); });
        const auto before = phone.received.size();
        server->removeDevices(peer, std::nullopt, false, false);
        ASSERT_TRUE(readToEnd(phone));
        const std::vector<std::string> after(phone.received.begin() + long(before), phone.received.end());
        EXPECT_EQ(after.back(), "goodbye") << storeGone;
        EXPECT_TRUE(server->connected().empty());
        EXPECT_EQ(server->activity().entries().front().device, identity.name());
        EXPECT_EQ(server->activity().entries().front().action, "Removed");
        const Key key(identity.publicKey().begin(), identity.publicKey().end());
        EXPECT_TRUE(server->revokedIdentities().contains(key));
        // Read from the settings as well as from the server, because the revocation has to last
        // beyond this run.
        const auto stored = settings.array("revokedIdentities");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [&](const auto& v) { return v.data() && *v.data() == key; }));
        if (!storeGone) {
            EXPECT_TRUE(server->pairing().peers.empty());
            Phone again = connect(identity);
            EXPECT_TRUE(pump([&] { return logged("handshake ok with Handed (" + identity.fingerprint() + ") trusted=false"); }));
            EXPECT_TRUE(server->connected().empty());
        }
    }
    EXPECT_EQ(removedHooks, 2u);
}

// A focused field is sent as fractions of the display the device watches, so the phone needs no
// sizes in points. A field that cannot be placed there is still reported as editable, with all
// four values zero.
TEST(TextFocusFractions, OfTheDisplayTheDeviceWatches) {
    struct Case {
        std::string name;
        FocusedElement focus;
        input::Rect screen;
        msg::TextFocus expected;
    };
    const input::Rect main{0, 0, 1000, 500};
    const std::vector<Case> cases = {
        {"inside", {true, input::Rect{100, 50, 200, 25}}, main, {true, 0.1, 0.1, 0.2, 0.05}},
        {"second display", {true, input::Rect{1500, 250, 100, 50}}, {1000, 0, 1000, 500}, {true, 0.5, 0.5, 0.1, 0.1}},
        {"not editable", {false, input::Rect{100, 50, 200, 25}}, main, {false, 0, 0, 0, 0}},
        {"no frame", {true, std::nullopt}, main, {true, 0, 0, 0, 0}},
        {"on another display", {true, input::Rect{1200, 10, 100, 20}}, main, {true, 0, 0, 0, 0}},
        {"empty display", {true, input::Rect{100, 50, 200, 25}}, {0, 0, 0, 500}, {true, 0, 0, 0, 0}},
        {"half a point wide", {true, input::Rect{500, 100, 0.5, 20}}, main, {true, 0.5, 0.2, 0.001, 0.04}},
        {"a caret without height", {true, input::Rect{500, 100, 0, 0}}, main, {true, 0.5, 0.2, 0.001, 0}},
        {"partly off the left edge", {true, input::Rect{-50, 0, 100, 50}}, main, {true, -0.05, 0, 0.1, 0.1}},
    };
    // For the field inside the main display: 100 / 1000 = 0.1, 50 / 500 = 0.1, 200 / 1000 = 0.2
    // and 25 / 500 = 0.05. On the second display the origin is taken off first: (1500 - 1000) /
    // 1000 = 0.5. A width below one point counts as one, 1 / 1000 = 0.001, so that a caret is not
    // lost; a height of zero stays zero.
    for (const auto& c : cases) {
        const auto got = textFocusOn(c.focus, c.screen);
        EXPECT_EQ(got.editable, c.expected.editable) << c.name;
        EXPECT_DOUBLE_EQ(got.x, c.expected.x) << c.name;
        EXPECT_DOUBLE_EQ(got.y, c.expected.y) << c.name;
        EXPECT_DOUBLE_EQ(got.width, c.expected.width) << c.name;
        EXPECT_DOUBLE_EQ(got.height, c.expected.height) << c.name;
    }
}

// Reads until the phone's pong: everything the host sent before answering the ping.
std::vector<std::string> kindsBeforePong(std::vector<std::string> received, std::size_t from) {
    // `from` is the number of messages that were there before the broadcast. The closing pong is
    // taken off, so the result can be compared with the expected kinds alone.
    std::vector<std::string> out(received.begin() + long(from), received.end());
    if (!out.empty() && out.back() == "pong") out.pop_back();
    return out;
}

// Each broadcast goes to the sessions whose device has the permission for it: lock state and front
// application need the screen, prompts and focus need control as well, and the clipboard needs its
// own flag but no screen.
TEST_F(HostServerTest, StateBroadcastsReachOnlyTheDevicesAllowedToSeeThem) {
    std::optional<FocusedElement> focus;
    HostHooks extra;
    extra.inputScreen = [](const HostHooks::Channel&) { return std::optional<input::Rect>(input::Rect{0, 0, 1000, 500}); };
    extra.currentTextFocus = [&] { return focus; };
    startServer(extra);
    // (control, clipboard, files, privateNetwork, console, screen, audio)
    struct Device {
        std::string name;
        wire::DevicePermissions permissions;
        std::vector<std::string> expected;
        Phone phone;
    };
    std::vector<Device> devices = {
        {"Viewer", {false, false, false, false, false, true, false}, {"macLocked", "frontApp"}, {}},
        {"Controller", {true, false, false, false, false, true, false}, {"macLocked", "prompts", "textFocus", "frontApp"}, {}},
        {"Copier", {false, true, false, false, false, false, false}, {"clipboard"}, {}},
        {"Nothing", {}, {}, {}},
    };
    // There is a focused field before any phone connects, so a focus sent too early would be seen
    // in the opening messages.
    focus = FocusedElement{true, input::Rect{100, 50, 200, 25}};
    for (auto& device : devices) {
        server->openPairing();
        device.phone = pairPhone(DeviceIdentity::generate(device.name), device.permissions);
        ASSERT_TRUE(readUntil(device.phone, [&] {
            return !device.phone.received.empty() && device.phone.received.back() == "trackpadGestures";
        }));
        // Without a capture there is no mapper, so no focus at session start.
        const bool toldFocus = std::find(device.phone.received.begin(), device.phone.received.end(), "textFocus") !=
                               device.phone.received.end();
        EXPECT_FALSE(toldFocus) << device.name;
    }
    std::vector<std::size_t> before;
    for (auto& device : devices) before.push_back(device.phone.received.size());
    // Sent in the order in which the expected lists name them. A phone that is left out of one
    // broadcast still gets the others in that order.
    server->broadcastLockState(true);
    server->broadcastPrompts({wire::MacPrompt{}});
    server->broadcastClipboard("copied");
    server->broadcastTextFocus(FocusedElement{true, input::Rect{100, 50, 200, 25}});
    server->broadcastFrontApp("debian-xterm", "XTerm");
    // The ping goes out after the last broadcast, so its pong comes behind whatever the phone was
    // sent. For the device without permissions nothing at all comes before it.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        auto& phone = devices[i].phone;
        phone.channel->send(msg::Ping{1});
        ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "pong"; }));
        EXPECT_EQ(kindsBeforePong(phone.received, before[i]), devices[i].expected) << devices[i].name;
    }
    const auto& controller = devices[1].phone;
    for (const auto& message : controller.messages) {
        if (const auto* f = message.as<msg::TextFocus>()) {
            // The same field as in the test of the fractions: 100 / 1000 = 0.1 for the position
            // and 200 / 1000 = 0.2 for the width.
            EXPECT_TRUE(f->editable);
            EXPECT_DOUBLE_EQ(f->x, 0.1);
            EXPECT_DOUBLE_EQ(f->width, 0.2);
        }
        if (const auto* app = message.as<msg::FrontApp>()) {
            EXPECT_EQ(app->bundleID, "debian-xterm");
            EXPECT_EQ(app->name, "XTerm");
        }
    }
}

// A prompt of the host's own to one session goes with the dialogs on screen to that session
// only, is shown once a session, stays through the dialogs' changes and goes when answered.
TEST_F(HostServerTest, ASessionsOwnPromptsGoWithTheDialogsToThatSessionOnly) {
    startServer();
    const wire::DevicePermissions control{true, false, false, false, false, true, false};
    std::vector<Phone> phones;
    for (const char* name : {"Asker", "Other"}) {
        server->openPairing();
        phones.push_back(pairPhone(DeviceIdentity::generate(name), control));
        auto& phone = phones.back();
        ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; }));
    }
    ASSERT_EQ(server->activeChannels().size(), 2u);
    // The channels are listed in the order the sessions began, so the first is that of "Asker",
    // which phones[0] holds at the other end.
    const auto asker = server->activeChannels()[0];
    // Each phone's prompt lists, by their ids, until the pong of a ping sent now.
    int pings = 0;
    // Gives the prompt lists that came since the last call. An empty result means that none was
    // sent, while a result holding one empty list means that the phone was told to show nothing.
    const auto shown = [&](Phone& phone) {
        const auto from = phone.messages.size();
        phone.channel->send(msg::Ping{++pings});
        EXPECT_TRUE(readUntil(phone, [&] {
            // Looks at the last message only if something new has come, so a pong from an earlier
            // call is not taken for this one's.
            const auto* pong = phone.messages.size() > from ? phone.messages.back().as<msg::Pong>() : nullptr;
            return pong && pong->value == std::uint64_t(pings);
        }));
        std::vector<std::vector<std::string>> lists;
        for (auto i = from; i < phone.messages.size(); ++i) {
            if (const auto* m = phone.messages[i].as<msg::Prompts>()) {
                lists.emplace_back();
                for (const auto& p : m->prompts) lists.back().push_back(p.id);
            }
        }
        return lists;
    };
    using Lists = std::vector<std::vector<std::string>>;
    wire::MacPrompt note{"quillmere.action.missionControl", "Quillmere Host", "The overview isn't available",
                         "no overview here", {"OK"}, "OK", {}};
    wire::MacPrompt dialog{"42-1", "Editor", "Save changes?", "", {"Save", "Cancel"}, "Save", {}};

    EXPECT_TRUE(server->addSessionPrompt(asker, note));
    EXPECT_FALSE(server->addSessionPrompt(asker, note));  // once a session
    EXPECT_EQ(shown(phones[0]), (Lists{{note.id}}));
    EXPECT_EQ(shown(phones[1]), Lists{});
    server->broadcastPrompts({dialog});
    // The dialogs on the screen come first and the session's own prompt after them. A list
    // replaces the one before, so leaving the prompt out would make it vanish from the phone.
    EXPECT_EQ(shown(phones[0]), (Lists{{dialog.id, note.id}}));
    EXPECT_EQ(shown(phones[1]), (Lists{{dialog.id}}));
    // No dialog is left, yet the session's own prompt has to be sent again with the empty list.
    server->sendPrompts(asker, {});
    EXPECT_EQ(shown(phones[0]), (Lists{{note.id}}));
    // A dialog's id is the watcher's to answer; the note's is answered here.
    EXPECT_FALSE(server->answerSessionPrompt(asker, dialog.id));
    EXPECT_TRUE(server->answerSessionPrompt(asker, note.id));
    EXPECT_FALSE(server->answerSessionPrompt(asker, note.id));
    // Answering it sends one more list, now empty, which takes the prompt off the phone.
    EXPECT_EQ(shown(phones[0]), (Lists{{}}));
    EXPECT_FALSE(server->addSessionPrompt(asker, note));  // answered, still told once
    EXPECT_EQ(shown(phones[1]), Lists{});
}

// A device with two channels is one device to the user. It keeps the place of its older channel in
// the list, while files go over the channel that announced itself last.
TEST_F(HostServerTest, ConnectedDevicesAndFileReceivingPhonesAreListedOncePerDevice) {
    startServer();
    // (control, clipboard, files, privateNetwork, console, screen, audio)
    const wire::DevicePermissions files{false, false, true, false, false, false, false};
    const auto twice = DeviceIdentity::generate("Twice");
    const auto once = DeviceIdentity::generate("Once");
    const auto barred = DeviceIdentity::generate("Barred");
    const auto silent = DeviceIdentity::generate("Silent");
    Phone first = pairPhone(twice, files);
    server->openPairing();
    Phone other = pairPhone(once, files);
    // A second channel of a device that is already trusted, so it needs no open pairing window.
    Phone second = connect(twice);
    ASSERT_TRUE(pump([&] { return server->connected().size() == 3; }));
    server->openPairing();
    Phone noFiles = pairPhone(barred, wire::DevicePermissions{});
    server->openPairing();
    Phone quiet = pairPhone(silent, files);
    // The announcement has no answer of its own. The ping behind it makes sure that the host has
    // read it before the lists are checked.
    const auto announce = [&](Phone& phone, std::vector<std::string> features) {
        phone.channel->send(msg::PhoneFeatures{std::move(features)});
        phone.channel->send(msg::Ping{2});
        ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "pong"; }));
    };
    announce(first, {"files.receive", "files.resume"});
    announce(other, {"files.receive", "somethingNew"});
    announce(second, {"files.receive"});
    // Announces that it can take files but lacks the permission for them, so it must not be
    // offered. "Silent" is the opposite case: allowed, but without an announcement.
    announce(noFiles, {"files.receive"});

    std::vector<std::string> names;
    for (const auto& device : server->connectedDeviceIDs()) names.push_back(device.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Twice", "Once", "Barred", "Silent"}));
    EXPECT_EQ(server->connectedDeviceIDs().front().id, server->connected().front().id);  // the older channel

    const auto phones = server->fileReceivingPhones();
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].id, twice.fingerprint());
    EXPECT_EQ(phones[0].channel->peerFingerprint(), twice.fingerprint());
    EXPECT_NE(phones[0].channel, server->activeChannels().front());  // the newer channel, at the older one's place
    // The features of two channels are not merged. The newer one did not name "files.resume", so
    // resuming is not offered, though the older channel supports it.
    EXPECT_FALSE(phones[0].supportsResume);
    EXPECT_EQ(phones[1].name, "Once");

    // A channel that ends takes its announcement with it.
    second.channel->close();
    // Five channels were open: two of the first device and one each of the other three.
    ASSERT_TRUE(pump([&] { return server->connected().size() == 4; }));
    const auto after = server->fileReceivingPhones();
    ASSERT_EQ(after.size(), 2u);
    // Back on the older channel, whose own announcement counts again, and with it the ability to
    // resume.
    EXPECT_TRUE(after[0].supportsResume);
}

// The owner can end one session or send away those that come from outside. A phone ended by the
// owner is told so in a message of its own, so it can tell this from an ordinary goodbye.
TEST_F(HostServerTest, TheOwnerEndsOneSessionOrEverySessionFromAway) {
    std::size_t cuts = 0;
    std::size_t desktopEnds = 0;
    HostHooks extra;
    extra.cutRelayedConnections = [&] { ++cuts; };
    extra.endRemoteDesktopSessions = [&](const auto&) { ++desktopEnds; };
    startServer(extra);
    const auto identity = DeviceIdentity::generate("Pocket");
    Phone phone = pairPhone(identity);
    ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; }));
    // A device without a channel, as a list that is out of date might name it. The running session
    // has to stay.
    server->endSessionByOwner(ConnectedDevice{});  // no such channel: nothing happens
    EXPECT_EQ(server->connected().size(), 1u);
    server->endSessionByOwner(server->connectedDeviceIDs().front());
    EXPECT_TRUE(server->connected().empty());
    ASSERT_TRUE(readToEnd(phone));
    EXPECT_EQ(phone.received.back(), "sessionEndedByOwner");

    // The phone comes back: on the local network it stays, from away it is sent away.
    Phone again = connect(identity);
    ASSERT_TRUE(readUntil(again, [&] { return !again.received.empty() && again.received.back() == "trackpadGestures"; }));
    // The same session is tried twice: counted as local it stays, counted as away it ends. The
    // relayed connections and the remote desktop sessions are cut both times.
    for (const bool local : {true, false}) {
        lan = local;
        server->endRemoteSessions();
        EXPECT_EQ(cuts, local ? 1u : 2u);
        EXPECT_EQ(desktopEnds, local ? 1u : 2u);
        EXPECT_EQ(server->connected().size(), local ? 1u : 0u) << local;
    }
    ASSERT_TRUE(readToEnd(again));
    EXPECT_EQ(again.received.back(), "goodbye");
}
TEST_F(HostServerTest, AScreenViewerWithAPictureWakesTheDisplayAndAControllerLearnsTheFocus) {
    int wakes = 0;
    HostHooks extra;
    extra.declareUserActivity = [&] { ++wakes; };
    // Reports a capture that is ready at once, 1000 by 500, by calling the continuation before
    // returning. With a picture there is also a display on which a focus can be placed.
    extra.attachCapture = [](const HostHooks::Channel&, std::function<void(HostHooks::CaptureStart)> done) {
        HostHooks::CaptureStart capture;
        capture.width = 1000;
        capture.height = 500;
        capture.status = wire::CaptureStatus::ready;
        done(capture);
    };
    extra.inputScreen = [](const HostHooks::Channel&) { return std::optional<input::Rect>(input::Rect{0, 0, 1000, 500}); };
    extra.currentTextFocus = [] { return std::optional<FocusedElement>(FocusedElement{true, input::Rect{500, 250, 100, 50}}); };
    startServer(extra);
    // (control, clipboard, files, privateNetwork, console, screen, audio)
    const std::vector<std::pair<wire::DevicePermissions, bool>> devices = {
        {{true, false, false, false, false, true, false}, true},    // control: told the focus
        {{false, false, false, false, false, true, false}, false},  // screen only: not told
        {{}, false},                                                // nothing: no capture at all
    };
    int viewers = 0;
    for (const auto& [permissions, told] : devices) {
        server->openPairing();
        Phone phone = pairPhone(DeviceIdentity::generate("Device"), permissions);
        ASSERT_TRUE(readUntil(phone, [&] { return !phone.received.empty() && phone.received.back() == "trackpadGestures"; }));
        const auto focus = std::find(phone.received.begin(), phone.received.end(), "textFocus");
        EXPECT_EQ(focus != phone.received.end(), told);
        // Asked for the device with control alone. The focus has to stand directly in front of the
        // welcome, so that the phone knows it when it builds its first view.
        if (told) {
            // After the capture's preparation, before the welcome.
            EXPECT_TRUE(focus + 1 != phone.received.end() && *(focus + 1) == "welcome");
            const auto* message = phone.messages[std::size_t(focus - phone.received.begin())].as<msg::TextFocus>();
            ASSERT_TRUE(message);
            // 500 / 1000 = 0.5 for the position and 50 / 500 = 0.1 for the height.
            EXPECT_DOUBLE_EQ(message->x, 0.5);
            EXPECT_DOUBLE_EQ(message->height, 0.1);
        }
        // One wake for each viewer with the screen permission. The third device has none, and the
        // count must not move.
        if (permissions.screen()) ++viewers;
        EXPECT_EQ(wakes, viewers);
    }
}


// Switching access from away is left to a phone on the local network. Otherwise a phone outside
// could change the very switch that lets it in.
TEST_F(HostServerTest, AwayFromHomeIsSwitchedOnlyFromTheLocalNetwork) {
    std::vector<std::string> handedOn;
    HostHooks extra;
    extra.dispatch = [&](const wire::WireMessage& message, const HostHooks::Channel&) {
        handedOn.emplace_back(message.wireKey());
    };
    startServer(extra);
    Phone phone = pairPhone(DeviceIdentity::generate("Roamer"));  // control included
    // The session began on the local network and goes on in both rounds. `away` stays true, so the
    // phone's other messages still pass when `lan` is false, and the missing message is due to its
    // kind.
    for (const bool local : {false, true}) {
        lan = local;
        handedOn.clear();
        phone.channel->send(msg::SetAwayFromHome{false});
        phone.channel->send(msg::Pong{1});
        ASSERT_TRUE(pump([&] { return !handedOn.empty() && handedOn.back() == "pong"; }));
        // Away from the network only the pong gets through, which makes 1; on it the switch is
        // handed on ahead of the pong, which makes 2.
        EXPECT_EQ(handedOn.size(), local ? 2u : 1u) << local;
    }
}

// A device let in by another computer's grant whose grant becomes suspended loses its sessions at
// once and its relayed SSH connections with them; the suspension ending cuts nothing.
TEST_F(HostServerTest, ASuspendedGrantEndsTheDevicesSessionsAndCutsItsRelayedSSH) {
    std::vector<std::string> cut;
    int published = 0;
    HostHooks extra;
    extra.cutDeviceRelayedConnections = [&](const std::string& fingerprint) { cut.push_back(fingerprint); };
    extra.publishPresence = [&] { ++published; };
    startServer(extra);
    const auto identity = DeviceIdentity::generate("Guest");
    Phone phone = pairPhone(identity);
    auto granted = server->pairing();
    // Makes the paired phone look like one let in by another computer, since a suspension concerns
    // granted devices.
    granted.peers[0].grantedBy = Key(32, 9);
    ASSERT_TRUE(server->savePairing(granted));
    const auto before = server->pairing().peers[0];

    auto suspended = server->pairing();
    suspended.peers[0].grantSuspended = true;
    pairing::GrantChanges changes;
    // A change is a pair of the peer before and after. The server compares the two to see that the
    // suspension is new, and acts on that.
    changes.changed.emplace_back(before, suspended.peers[0]);
    ASSERT_TRUE(server->adoptGrantChanges(suspended, changes, false));
    EXPECT_EQ(cut, std::vector<std::string>{identity.fingerprint()});
    EXPECT_TRUE(readUntil(phone, [&] {
        return std::find(phone.received.begin(), phone.received.end(), "goodbye") != phone.received.end();
    }));
    EXPECT_TRUE(logged("waits until this computer has checked for removals"));

    auto again = server->pairing();
    again.peers[0].grantSuspended = false;
    // Now the other way round: the peer as the server has it, still suspended, and the same peer
    // without the suspension.
    pairing::GrantChanges lifted;
    lifted.changed.emplace_back(server->pairing().peers[0], again.peers[0]);
    ASSERT_TRUE(server->adoptGrantChanges(again, lifted, false));
    // Still the one cut from the suspension. Letting the device in again must not disturb its
    // connections.
    EXPECT_EQ(cut.size(), 1u);
    EXPECT_TRUE(logged("is let in again"));

    // Changes publish nothing; a device that a grant adds gets this computer's presence note.
    EXPECT_EQ(published, 0);
    auto added = server->pairing();
    const auto visitorKey = DeviceIdentity::generate("Visitor").publicKey();
    channel::TrustedPeer guest(std::vector<std::uint8_t>(visitorKey.begin(), visitorKey.end()), "Visitor",
                               coding::Date::now());
    guest.grantedBy = Key(32, 9);
    // The new device has to be in the state that is saved and in the list of changes: the first
    // makes it known, the second is what the presence note and the log line follow from.
    added.peers.push_back(guest);
    pairing::GrantChanges arrival;
    arrival.added.push_back(guest);
    ASSERT_TRUE(server->adoptGrantChanges(added, arrival, false));
    EXPECT_EQ(published, 1);
    EXPECT_TRUE(logged("grants: Visitor (" + guest.id() + ") may reach this computer"));
}


namespace host_server_test_own_devices {

// Device and action have to match exactly and in the same entry; the place in the list does not
// matter.
bool hasActivity(const HostServer& server, const std::string& device, const std::string& action) {
    const auto& entries = server.activity().entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.device == device && e.action == action; });
}

}  // namespace host_server_test_own_devices

// An own device needs full access without an end, and it may also be given the right to add
// further devices. The test goes through the refusals, the marking, the right itself and its loss
// when the access becomes limited.
TEST_F(HostServerTest, OwnDevicesTheirRightToAddDevicesAndWhatTheyReach) {
    using host_server_test_own_devices::hasActivity;
    int offers = 0, pushes = 0;
    const Key studio(32, 7);
    HostHooks extra;
    extra.offerDeviceList = [&](const Channel&) { ++offers; };
    extra.pushDeviceLists = [&] { ++pushes; };
    // One other computer is known by name. A different key gives no name, which is how a computer
    // that is no longer linked appears.
    extra.courierCardName = [&](const std::vector<std::uint8_t>& key) -> std::optional<std::string> {
        if (key == studio) return std::string("Studio");
        return std::nullopt;
    };
    startServer(extra);
    const auto me = server->identityPublicKey();
    ASSERT_TRUE(me);

    auto fullIdentity = DeviceIdentity::generate("Full");
    Phone full = pairPhone(fullIdentity);
    auto limitedFlags = PendingPairing::defaultPermissions();
    limitedFlags.setFiles(false);
    auto limitedIdentity = DeviceIdentity::generate("Limited");
    server->openPairing();
    Phone limited = pairPhone(limitedIdentity, limitedFlags);
    // Session starts offer the list on their own; from here only marking does.
    const int atStart = offers;
    // Fetches a fresh copy on each call, since the steps below change the peers. If the device is
    // missing it records a failure and returns a peer with a key of zeros, because the function
    // has to return something.
    const auto peerOf = [&](const DeviceIdentity& identity) {
        for (const auto& p : server->pairing().peers)
            if (p.id() == identity.fingerprint()) return p;
        ADD_FAILURE() << "no peer";
        return channel::TrustedPeer(Key(32, 0), "", coding::Date{});
    };

    // Refused: a device whose access ends, and one without full access.
    server->setAccessDuration(channel::AccessDuration::hour, peerOf(fullIdentity));
    // The access ends in an hour, which rules the device out although its permissions are full.
    // The second phone is the reverse: no end, but files are not allowed.
    server->markOwnDevice(peerOf(fullIdentity));
    EXPECT_FALSE(peerOf(fullIdentity).ownDevice.value_or(false));
    server->markOwnDevice(peerOf(limitedIdentity));
    EXPECT_FALSE(peerOf(limitedIdentity).ownDevice.value_or(false));
    EXPECT_EQ(offers, atStart);

    // Full access that never ends: marked, and its open session is offered the list.
    server->setAccessDuration(channel::AccessDuration::never, peerOf(fullIdentity));
    server->markOwnDevice(peerOf(fullIdentity));
    EXPECT_TRUE(peerOf(fullIdentity).ownDevice.value_or(false));
    EXPECT_EQ(offers, atStart + 1);

    // On the list this computer manages, as a manager: marking again changes nothing, and the
    // right to add devices is taken and not taken twice.
    auto copy = server->pairing();
    const auto fullKey = peerOf(fullIdentity).publicKey;
    // Puts the phone on the device list in the state itself, with this computer's key as the one
    // that manages it and the phone as a manager.
    ASSERT_TRUE(copy.enlistOwnDevice(fullKey, *me, "Lab Host", true,
                                     coding::Date::fromSystemClock(executor.wallNow())));
    ASSERT_TRUE(server->savePairing(copy));
    ASSERT_TRUE(server->pairing().managesDeviceList());
    ASSERT_TRUE(server->pairing().deviceList->isManager(fullKey));
    server->markOwnDevice(peerOf(fullIdentity));
    // The device was marked already, so its session is not offered the list a second time.
    EXPECT_EQ(offers, atStart + 1);
    server->setDeviceListManager(fullKey, false);
    EXPECT_FALSE(server->pairing().deviceList->isManager(fullKey));
    // The other devices hold copies of the list, so a change of the right is sent out once.
    // Repeating the same value changes nothing and sends nothing.
    EXPECT_EQ(pushes, 1);
    server->setDeviceListManager(fullKey, false);
    EXPECT_EQ(pushes, 1) << "nothing changed, nothing sent";
    server->setDeviceListManager(fullKey, true);
    EXPECT_TRUE(server->pairing().deviceList->isManager(fullKey));
    EXPECT_EQ(pushes, 2);

    // The detail's permission edit takes the right from a device whose access becomes limited.
    server->demoteLimitedDevice(limitedFlags, peerOf(fullIdentity));
    // A device with limited access must not let others in, so the right goes together with the
    // full permissions, and a record says why.
    EXPECT_FALSE(server->pairing().deviceList->isManager(fullKey));
    EXPECT_FALSE(server->permissionFlags(fullIdentity.fingerprint()).files());
    EXPECT_TRUE(hasActivity(*server, "Full", "Can no longer add devices: its access here is limited"));

    // What a device reaches through this computer's grants.
    struct Case {
        std::optional<channel::InviteReach> reach;
        std::optional<std::vector<std::string>> names;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {channel::InviteReach::all(), std::vector<std::string>{"all your devices"}},
        {channel::InviteReach::only({*me}), std::nullopt},
        {channel::InviteReach::only({}), std::nullopt},
        {channel::InviteReach::only({studio, *me, Key(32, 8)}),
         std::vector<std::string>{wording::givenName("Studio"), "a Mac no longer linked"}},
    };
    // This computer's own key is left out of the names: a reach of this computer alone gives
    // nothing, and of three keys two names remain, the second for a key without a known name.
    for (const auto& c : cases) {
        // A copy with the reach put in by hand. It is not saved, so the cases do not affect one
        // another.
        auto peer = peerOf(limitedIdentity);
        peer.reach = c.reach;
        EXPECT_EQ(server->grantSourceText(peer), c.names);
    }
}
}  // namespace
}  // namespace qm::host::server

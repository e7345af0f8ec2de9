// Presence and account membership against the host's network service: a knock's VPN candidates
// reach "knocks.json", the account's other computers reach "peers.json".
#include "host/network/presence/presence_seams.h"

#include <algorithm>

#include "kit/rendezvous/in_memory_rendezvous.h"
#include "platform/secret_store/memory_secret_store.h"
#include "daemon/memory/knocks.h"
#include "tests/host/network/network_service/network_service_fixture.h"

namespace qm::host::test {
namespace {

using namespace std::chrono_literals;

// The board and the secret store are shared between the code under test and the coroutines that
// play the other side, so what one writes the other can read back. The log callbacks capture the
// fixture and append to log, so they must not run after it is gone.
struct PresenceSeams : NetworkServiceFixture {
    std::vector<std::string> log;
    std::shared_ptr<rendezvous::InMemoryRendezvous> board = std::make_shared<rendezvous::InMemoryRendezvous>();
    std::shared_ptr<secret_store::MemorySecretStore> secrets = std::make_shared<secret_store::MemorySecretStore>();
};

TEST_F(PresenceSeams, AKnockReachesTheDaemonsKnockFile) {
    auto& service = running();
    const auto phone = key(0x40, 9);
    // The phone is made a member under the same fingerprint string that the publisher and the
    // knock use later. The last check looks it up by public key instead, so this call is what ties
    // the two names together.
    service.updateMembers({peer("Phone", phone)}, service.ownKey(), "SHA256:phone", true);
    auto publisher = std::make_shared<PresencePublisher>(
        executor_, board,
        rendezvous::PresenceSecretStore(std::string(rendezvous::PresenceSecretStore::hostService), secrets),
        [this](std::string_view line) { log.emplace_back(line); });
    // Set before start(), so that no knock can be found while there is no handler. It refers to
    // the test's own locals and may run only while the test body does.
    publisher->onKnock = [&](const std::string& fingerprint, const rendezvous::Knock& knock) {
        log.push_back(knockLine(fingerprint, knock));
        // The VPN candidates are optional: a knock without them is still logged but does not reach
        // the service.
        if (knock.vpnCandidates) service.noteKnock(fingerprint, *knock.vpnCandidates, knock.sent);
    };
    publisher->publish({}, {"SHA256:phone"}, false);
    publisher->start();
    executor_.runReady();

    // Dated by the executor's clock, which advance() moves, rather than by the machine's.
    const auto sent = coding::Date::fromSystemClock(executor_.wallNow());
    // The two lists differ in their port on purpose. Only the VPN list, with 47200, may turn up in
    // the knock file; 47021 there would mean that the lists were mixed up.
    rendezvous::Knock knock{{"192.168.1.9:47021"}, coding::Uuid::random(), sent,
                            std::vector<std::string>{"192.168.1.9:47200"}};
    // What the coroutine needs is passed as parameters, which live in its frame. Captures would
    // die with the temporary lambda at the end of this statement, before the coroutine has
    // finished.
    runtime::spawn(executor_, [](std::shared_ptr<rendezvous::InMemoryRendezvous> b, rendezvous::Knock k,
                                 rendezvous::PresenceSecret s) -> runtime::Task<void> {
        (void)co_await b->knock(k, s);
    }(board, knock, publisher->presenceKey("SHA256:phone")));
    // Within these seven seconds of the executor's time the knock has to be written, found and
    // passed on, because nothing runs the executor after this.
    executor_.advance(7s);

    EXPECT_NE(std::find(log.begin(), log.end(), "presence: knock from SHA256:phone with 1 candidate(s), 1 for the VPN"),
              log.end());
    const auto knocks = quillmere_net::daemon::KnockFile::parse(readText(serviceFile("knocks.json")));
    ASSERT_TRUE(knocks);
    // The entries are keyed by the hex of the public key. A missing phone makes at() throw, which
    // also fails the test.
    EXPECT_EQ(knocks->peers.at(mesh::hexKey(phone)).candidates, std::vector<std::string>{"192.168.1.9:47200"});
}

TEST_F(PresenceSeams, TheAccountsOtherComputersBecomePeers) {
    auto& service = running();
    auto keys = std::make_shared<rendezvous::SyncedKeyStore>(
        std::string(rendezvous::SyncedKeyStore::accountNetworkService), secrets);
    const auto shared = rendezvous::PresenceSecret::random();
    // The host's store holds the secret before membership starts, and the laptop's note is sealed
    // with the same one, so both belong to one account.
    ASSERT_EQ(keys->save(shared), 0);
    const rendezvous::AccountMember laptop{"Laptop", key(0x50, 1), std::string("203.0.113.8:47200"),
                                           coding::Date::fromSystemClock(executor_.wallNow()), std::nullopt};
    auto sealed = *rendezvous::AccountNetwork::seal(laptop, shared);
    std::map<std::string, rendezvous::Bytes> notes{{sealed.first, sealed.second}};
    runtime::spawn(executor_, [](std::shared_ptr<rendezvous::InMemoryRendezvous> b,
                                 std::map<std::string, rendezvous::Bytes> n) -> runtime::Task<void> {
        (void)co_await b->write(std::move(n));
    }(board, notes));
    // Puts the laptop's note on the board before membership starts, as if the other computer had
    // been there first.
    executor_.runReady();

    auto membership = std::make_shared<AccountMembership>(executor_, board, keys,
                                                          [this](std::string_view line) { log.emplace_back(line); });
    membership->start(networkHooks(service), [] { return std::string("Studio"); });
    executor_.runReady();
    EXPECT_EQ(membership->status(), "On · 1 other computer");
    const auto peers = peersFile();
    ASSERT_TRUE(peers.is_object()) << readText(serviceFile("peers.json"));
    // Searches the dumped text for the key, so the check does not depend on where in the file a
    // peer is placed.
    EXPECT_NE(peers.dump().find(mesh::hexKey(laptop.publicKey)), std::string::npos) << peers.dump(2);
}

TEST_F(PresenceSeams, WithoutADaemonStatusItWaitsForThePrivateNetwork) {
    auto& service = start();
    auto membership = std::make_shared<AccountMembership>(
        executor_, board,
        std::make_shared<rendezvous::SyncedKeyStore>(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                                     secrets),
        [this](std::string_view line) { log.emplace_back(line); });
    membership->start(networkHooks(service), nullptr);
    executor_.advance(30s);
    // The first 30 seconds must log the waiting line, and the 280 after them, 310 in all, must not
    // repeat it.
    EXPECT_EQ(std::count(log.begin(), log.end(), "account network: Waiting for the private network"), 1);
    executor_.advance(280s);
    EXPECT_EQ(std::count(log.begin(), log.end(), "account network: Waiting for the private network"), 1);
    // While it waits, nothing of this computer may be written to the board.
    EXPECT_TRUE(board->storedRecords().empty());
}

TEST(PresenceServicesStandard, PublishOnTheConfiguredFolderWithSecretsInTheStore) {
    qm::test::TempDir dir;
    const std::string folder = dir.file("board");
    std::filesystem::create_directory(folder);
    ::setenv("QUILLMERE_NOTE_BOARD", folder.c_str(), 1);
    runtime::ManualExecutor executor;
    auto secrets = std::make_shared<secret_store::MemorySecretStore>();
    // The variable is set only around this call, so the board has to take up its folder here; by
    // the time of publish() it is unset again.
    auto services = PresenceServices::standard(executor, configuredNoteBoard(secrets), secrets, nullptr);
    ::unsetenv("QUILLMERE_NOTE_BOARD");
    // The test makes no start() call, unlike the first one: publish() and one runReady() have to
    // be enough to write the record.
    services.publisher->publish({}, {"SHA256:phone"}, true);
    executor.runReady();
    const auto secret = services.publisher->presenceKey("SHA256:phone");
    // The file's name is derived from the phone's secret, so the secret has to be fetched from the
    // publisher before the file can be looked for.
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + secret.recordName(rendezvous::presenceKind)));
    EXPECT_EQ(secrets->list(rendezvous::PresenceSecretStore::hostService).accounts,
              std::vector<std::string>{"SHA256:phone"});
}

}  // namespace
}  // namespace qm::host::test

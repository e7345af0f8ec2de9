/*
 * Runs AccountMembership on a clock that moves only when a test advances it, so the spacing of
 * exchanges can be checked to the millisecond. An exchange reads the notes on a board, keeps this
 * computer's sealed record there and hands the other members to a hook. The fixture watches it
 * from outside, through the times of the board reads, the status and its log lines, and the lists
 * handed over. The last two tests use a real folder instead: one lets two computers meet after a
 * join code has carried the key across, the other runs the board's self-check.
 */
#include "host/network/presence/account_membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "host/network/presence/presence_seams.h"
#include "kit/rendezvous/directory_note_board.h"
#include "kit/rendezvous/in_memory_rendezvous.h"
#include "kit/rendezvous/secret_stores.h"
#include "kit/runtime/manual_executor.h"
#include "platform/secret_store/memory_secret_store.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using rendezvous::PresenceSecret;

// A board that counts the reads of all notes (one per exchange) and can hold them up.
struct CountingBoard final : rendezvous::NoteBoard {
    // Does the real storing. Tests also reach it directly, to add or inspect records without that
    // counting as a read or being held up.
    rendezvous::InMemoryRendezvous inner;
    std::vector<double> reads;
    runtime::ManualExecutor* executor = nullptr;
    runtime::Duration hold{};
    bool fail = false;
    runtime::Task<rendezvous::Result<std::map<std::string, rendezvous::Bytes>>> allNotes() override {
        // Noted before the hold and the failure, so a slow or failed exchange is still counted, at
        // the moment it began.
        reads.push_back(std::chrono::duration<double>(executor->now().time_since_epoch()).count());
        // With a hold of zero there is no sleep and an exchange can end within one runReady();
        // with 3 s it stays in flight until the clock has moved that far.
        if (hold > runtime::Duration::zero()) co_await runtime::sleepFor(hold);
        if (fail) co_return unexpected(rendezvous::RendezvousError::unavailable("The board folder is gone."));
        co_return co_await inner.allNotes();
    }
    // fail and hold act on allNotes() alone; writing, creating and removing go straight through.
    runtime::Task<rendezvous::Result<Done>> write(std::map<std::string, rendezvous::Bytes> n) override {
        return inner.write(std::move(n));
    }
    runtime::Task<rendezvous::Result<bool>> create(std::string name, rendezvous::Bytes b) override {
        return inner.create(std::move(name), std::move(b));
    }
    runtime::Task<rendezvous::Result<Done>> remove(std::vector<std::string> n) override {
        return inner.remove(std::move(n));
    }
};

struct Keys final : rendezvous::AccountKeyStore {
    std::optional<PresenceSecret> key;
    std::int32_t status = 0;
    std::optional<PresenceSecret> load() override { return key; }
    // A status other than 0 refuses the key and leaves the slot as it was, so a later load() still
    // finds nothing if nothing was there.
    std::int32_t save(const PresenceSecret& k) override {
        if (status == 0) key = k;
        return status;
    }
};

struct MembershipFixture : ::testing::Test {
    runtime::ManualExecutor executor;
    std::shared_ptr<CountingBoard> board = [this] {
        auto b = std::make_shared<CountingBoard>();
        b->executor = &executor;
        return b;
    }();
    std::shared_ptr<Keys> keys = std::make_shared<Keys>();
    std::vector<std::string> log;
    // Declared after the executor, board, keys and log because its initializer uses them, and
    // destroyed before them for the same reason.
    std::shared_ptr<AccountMembership> membership = std::make_shared<AccountMembership>(
        executor, board, keys, [this](std::string_view line) { log.emplace_back(line); });
    // Resetting it plays a computer without the private network. The fill byte 1 is this
    // computer's; other members use 2 and 3, so that no two keys are equal.
    std::optional<std::vector<std::uint8_t>> ownKey = std::vector<std::uint8_t>(32, 1);
    std::vector<std::string> advertise = {"10.0.0.2:47200", "203.0.113.4:47200"};
    std::vector<std::vector<mesh::MeshPeer>> handed;

    // The hooks look at the fixture's fields when they are called, so a change a test makes later
    // is seen by the next exchange. Each call of the last hook adds an entry to handed, so its
    // size counts the exchanges that delivered a list.
    AccountMembership::Network network() {
        return {[this] { return ownKey; }, [this] { return advertise; },
                [this](const std::vector<mesh::MeshPeer>& m) { handed.push_back(m); }};
    }
    // Only for tasks that finish without the clock moving: runReady() runs what is due now, and
    // the coroutine writes into a local of this frame.
    template <class T>
    T await(runtime::Task<T> task) {
        std::optional<T> out;
        // The task and the result go in as parameters, not captures: parameters are kept in the
        // coroutine's frame, while captures would end with the temporary lambda.
        runtime::spawn(executor, [](runtime::Task<T> t, std::optional<T>& o) -> runtime::Task<void> {
            o.emplace(co_await std::move(t));
        }(std::move(task), out));
        executor.runReady();
        EXPECT_TRUE(out.has_value());
        return std::move(*out);
    }
    // Needs the account key, so call it after an exchange has put one into keys. The record goes
    // to the inner board and leaves the read count alone.
    void otherMac(std::string name, std::uint8_t fill) {
        rendezvous::AccountMember m{std::move(name), rendezvous::Bytes(32, fill), std::nullopt,
                                    coding::Date::fromSystemClock(executor.wallNow()), std::nullopt};
        auto sealed = *rendezvous::AccountNetwork::seal(m, *keys->key);
        ASSERT_TRUE(await(board->inner.write({{sealed.first, sealed.second}})));
    }
    std::size_t count(std::string_view line) const { return std::ranges::count(log, std::string(line)); }
    std::vector<std::string> statusLines() const {
        std::vector<std::string> out;
        // The prefix is 17 characters long with its trailing space, so substr(17) leaves just the
        // status text.
        for (const auto& l : log)
            if (l.starts_with("account network: ")) out.push_back(l.substr(17));
        return out;
    }
};

TEST_F(MembershipFixture, WithoutThePrivateNetworkItWaitsAndSaysSoOnce) {
    ownKey.reset();
    membership->start(network(), [] { return std::string("Studio"); });
    executor.advance(30s);
    EXPECT_EQ(count("account network: Waiting for the private network"), 1u);
    // 30 s and 280 s make 310 s, past the 300 s timer, so the repeated request has come up and
    // added no second line.
    executor.advance(280s);
    EXPECT_EQ(count("account network: Waiting for the private network"), 1u);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(board->reads.empty());
}

TEST_F(MembershipFixture, RefreshesAreSpacedDeferredAndCollapsed) {
    membership->start(network(), nullptr);
    executor.runReady();
    ASSERT_EQ(board->reads.size(), 1u);
    executor.advance(5s);
    membership->refresh(false);  // 5 s after the last: deferred to 20 s
    executor.advance(5s);
    membership->refresh(false);  // served by the waiting one
    // 5 s, 5 s and 9.999 s make 19.999 s since the first read, one millisecond short of the 20 s
    // spacing.
    executor.advance(9999ms);
    EXPECT_EQ(board->reads.size(), 1u);
    executor.advance(1ms);
    ASSERT_EQ(board->reads.size(), 2u);
    EXPECT_DOUBLE_EQ(board->reads[1] - board->reads[0], 20);

    executor.advance(5s);
    membership->refresh(true);  // forced: at once
    executor.runReady();
    EXPECT_EQ(board->reads.size(), 3u);

    // Asked while an exchange runs: exactly one forced exchange follows it.
    board->hold = 3s;
    membership->refresh(true);
    executor.runReady();
    EXPECT_TRUE(membership->running());
    membership->refresh(false);
    membership->refresh(true);
    // The first 3 s end the fourth read and let the follow-up begin as the fifth. The next 3 s end
    // that one, and the count stays at five because both requests were folded into it.
    executor.advance(3s);
    EXPECT_EQ(board->reads.size(), 5u);
    executor.advance(3s);
    EXPECT_EQ(board->reads.size(), 5u);
    EXPECT_FALSE(membership->running());

    // The timer asks every 300 s.
    board->hold = {};
    const auto before = board->reads.size();
    // With a 300 s period, 600 s hold two ticks wherever the timer stands.
    executor.advance(600s);
    EXPECT_EQ(board->reads.size(), before + 2);
}

TEST_F(MembershipFixture, TheStatusSaysWhatTheExchangeFoundAndIsLoggedOnChange) {
    membership->start(network(), [] { return std::string("Studio"); });
    executor.runReady();
    EXPECT_EQ(membership->status(), "On · no other computers yet");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].empty());
    // This computer's record: its name, key and the first endpoint a card may carry.
    const auto record = board->inner.storedRecords().at(rendezvous::AccountNetwork::recordName(*ownKey, *keys->key));
    auto me = keys->key->open<rendezvous::AccountMember>(record, rendezvous::AccountNetwork::memberKind);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->name, "Studio");
    EXPECT_EQ(me->endpoint, "10.0.0.2:47200");

    otherMac("Laptop", 2);
    membership->refresh(true);
    executor.runReady();
    EXPECT_EQ(membership->status(), "On · 1 other computer");
    EXPECT_EQ(handed.back().at(0).name, "Laptop");
    otherMac("Mini", 3);
    membership->refresh(true);
    executor.runReady();
    // Nothing has changed on the board, so this exchange hands over the list again but logs no
    // status.
    membership->refresh(true);
    executor.runReady();
    EXPECT_EQ(membership->status(), "On · 2 other computers");

    board->fail = true;
    membership->refresh(true);
    executor.runReady();
    EXPECT_EQ(membership->status(), "Couldn't reach the note board: The board folder is gone.");
    board->fail = false;
    membership->refresh(true);
    executor.runReady();
    // The line for two computers appears twice because the failure came between: a status is
    // logged when it differs from the one before, not once per text.
    EXPECT_EQ(statusLines(), (std::vector<std::string>{"On · no other computers yet", "On · 1 other computer", "On · 2 other computers",
                                                       "Couldn't reach the note board: The board folder is gone.",
                                                       "On · 2 other computers"}));
    // Six exchanges ran: the first, one for Laptop, two for Mini, the failed one and the recovery.
    // Five of them handed over a list.
    EXPECT_EQ(handed.size(), 5u);  // a failed exchange hands nothing
}

TEST_F(MembershipFixture, AKeychainRefusalStopsTheExchangesForGood) {
    keys->status = -25308;
    advertise = {"127.0.0.1:47200"};
    membership->start(network(), nullptr);
    executor.runReady();
    EXPECT_EQ(membership->status(), "Off · the secret store is unavailable (-25308)");
    EXPECT_TRUE(board->inner.storedRecords().empty());  // the marker went again
    const auto reads = board->reads.size();
    // Neither a forced request nor three periods of the timer lead to another read, so the refusal
    // holds for the life of this object.
    membership->refresh(true);
    executor.advance(900s);
    EXPECT_EQ(board->reads.size(), reads);
}

TEST_F(MembershipFixture, LeavingMarksTheRecordAndTouchesNothingElse) {
    membership->start(network(), nullptr);
    executor.runReady();
    const auto status = membership->status();
    const auto handedBefore = handed.size();
    membership->leave();
    executor.runReady();
    // The record is still found under the same name: leaving rewrites it instead of deleting it.
    const auto record = board->inner.storedRecords().at(rendezvous::AccountNetwork::recordName(*ownKey, *keys->key));
    auto me = keys->key->open<rendezvous::AccountMember>(record, rendezvous::AccountNetwork::memberKind);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->left, true);
    EXPECT_EQ(me->endpoint, std::nullopt);
    EXPECT_EQ(membership->status(), status);
    EXPECT_EQ(handed.size(), handedBefore);
}

// Two computers share one board folder; the key goes from one to the other in a join code.
TEST(AccountMembershipOnAFolder, TwoComputersFindEachOtherOnceTheKeyIsCopied) {
    test::TempDir dir;
    const std::string folder = dir.file("board");
    std::filesystem::create_directory(folder);
    runtime::ManualExecutor executor;
    // Each computer has its own secret store, board object and key; only the folder and the
    // executor are shared.
    struct Computer {
        std::shared_ptr<secret_store::MemorySecretStore> secrets = std::make_shared<secret_store::MemorySecretStore>();
        std::shared_ptr<AccountMembership> membership;
        std::vector<mesh::MeshPeer> members;
        std::vector<std::uint8_t> key;
    } a, b;
    int n = 0;
    for (Computer* c : {&a, &b}) {
        c->key = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(++n));
        c->membership = std::make_shared<AccountMembership>(
            executor, std::make_shared<rendezvous::DirectoryNoteBoard>(folder),
            std::make_shared<rendezvous::SyncedKeyStore>(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                                         c->secrets),
            nullptr);
        AccountMembership::Network hooks{[c] { return std::optional(c->key); },
                                         [] { return std::vector<std::string>{}; },
                                         [c](const std::vector<mesh::MeshPeer>& m) { c->members = m; }};
        const std::string name = n == 1 ? "Studio" : "Laptop";
        // name is captured by value, since the variable ends with this turn of the loop while the
        // membership keeps the function.
        c->membership->start(hooks, [name] { return name; });
        // Run inside the loop, so the first computer has made the key and left its record before
        // the second starts. The second then finds an account it has no key for and waits, without
        // making another key.
        executor.runReady();
    }
    EXPECT_EQ(a.membership->status(), "On · no other computers yet");
    EXPECT_EQ(b.membership->status(), "Waiting for the network key: join your account from Settings \u203A Devices");

    const auto text = accountJoinCode(*a.secrets);
    ASSERT_TRUE(text);
    EXPECT_EQ(joinAccount(*b.secrets, "quillmere-account:1:AAAA"), "This is not a \u201cjoin my account\u201d code.");
    // An empty string means success. The newline stands for what a pasted code may carry at its
    // end.
    EXPECT_EQ(joinAccount(*b.secrets, *text + "\n"), "");
    // The code names the same account again: joining it again changes nothing.
    EXPECT_EQ(joinAccount(*b.secrets, *text), "");
    // Equal codes show that the second store now holds the very key of the first.
    EXPECT_EQ(accountJoinCode(*b.secrets), text);

    // The second computer goes first: without the key it had no readable record on the board. Once
    // it has written one, the first can find it.
    b.membership->refresh(true);
    executor.runReady();
    a.membership->refresh(true);
    executor.runReady();
    ASSERT_EQ(a.members.size(), 1u);
    ASSERT_EQ(b.members.size(), 1u);
    EXPECT_EQ(a.members[0].name, "Laptop");
    EXPECT_EQ(a.members[0].publicKey, b.key);
    EXPECT_EQ(b.members[0].name, "Studio");
    EXPECT_EQ(b.membership->status(), "On · 1 other computer");
}

TEST(CloudCheck, PrintsEachStepAndLeavesNoNote) {
    test::TempDir dir;
    const std::string folder = dir.file("board");
    std::filesystem::create_directory(folder);
    rendezvous::DirectoryNoteBoard board(folder);
    std::ostringstream out;
    EXPECT_EQ(runCloudCheck(board, out), 0);
    EXPECT_EQ(out.str(),
              "\u2713 note board: available\n\u2713 presence: written\n\u2713 presence: read back and opened\n"
              "\u2713 knock: written, read back and opened\n\u2713 push subscription: saved\n"
              "\u2713 test notes: deleted\nnote board check passed\n");
    // The check leaves nothing behind, not even for the steps that wrote notes.
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // Without a folder the first step already fails, so no line with a check mark comes before the
    // error.
    rendezvous::DirectoryNoteBoard none(std::nullopt);
    std::ostringstream failed;
    EXPECT_EQ(runCloudCheck(none, failed), 1);
    EXPECT_EQ(failed.str(), "\u2717 note board check failed: No note board is set up.\n");
}

}  // namespace
}  // namespace qm::host

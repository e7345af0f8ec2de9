/*
 * Drives PresencePublisher against a board that can be told to fail, on a clock the tests move by
 * hand. Outward, the publisher puts a presence note on the board for the phones it serves,
 * debounced, renewed and retried. Inward, its poll loop reads knocks and passes recent new ones to
 * onKnock. The tests compare the times of the board's operations, the log lines and the delivered
 * knocks. The last test swaps in a real folder and real time, to show that a change in the folder
 * wakes the publisher without the timer.
 */
#include "host/network/presence/presence_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "host/network/presence/presence_seams.h"
#include "kit/rendezvous/directory_note_board.h"
#include "kit/mesh/service_knocks.h"
#include "kit/rendezvous/in_memory_rendezvous.h"
#include "kit/runtime/manual_executor.h"
#include "platform/secret_store/memory_secret_store.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using rendezvous::Knock;
using rendezvous::Presence;
using rendezvous::PresenceSecret;
using rendezvous::RendezvousError;

// A board whose operations can fail on demand and that records when and what was asked.
struct Board final : rendezvous::Rendezvous {
    explicit Board(runtime::ManualExecutor& executor) : executor(executor) {}
    runtime::ManualExecutor& executor;
    rendezvous::InMemoryRendezvous inner;
    bool failPublish = false;
    bool failKnocks = false;
    std::optional<double> retryAfter;
    // Holds only what got through; publishAttempts also has the failed tries.
    std::vector<std::pair<double, Presence>> published;  // (seconds since start, presence)
    std::vector<double> publishAttempts, knockReads;

    // Seconds on the virtual clock, so gaps between entries are exact and don't depend on how fast
    // the test runs.
    double at() const { return std::chrono::duration<double>(executor.now().time_since_epoch()).count(); }

    runtime::Task<rendezvous::Result<Done>> publish(Presence p, std::vector<PresenceSecret> s) override {
        publishAttempts.push_back(at());
        if (failPublish) co_return unexpected(RendezvousError::unavailable("The disk is full."));
        // Copied here first, because the next line moves p into the inner board.
        published.emplace_back(at(), p);
        co_return co_await inner.publish(std::move(p), std::move(s));
    }
    runtime::Task<rendezvous::Result<std::optional<Presence>>> presence(PresenceSecret s) override {
        return inner.presence(std::move(s));
    }
    runtime::Task<rendezvous::Result<Done>> knock(Knock k, PresenceSecret s) override {
        return inner.knock(std::move(k), std::move(s));
    }
    runtime::Task<rendezvous::Result<std::vector<std::pair<PresenceSecret, Knock>>>> knocks(
        std::vector<PresenceSecret> s) override {
        knockReads.push_back(at());
        if (failKnocks) {
            auto error = RendezvousError::unavailable("The board is busy.");
            // Without a value the error names no pause, and the publisher falls back on its own
            // growing intervals.
            error.retryAfterSeconds = retryAfter;
            co_return unexpected(error);
        }
        co_return co_await inner.knocks(std::move(s));
    }
};

// Kept apart from the gtest fixture so that one test can build several, each with a fresh clock,
// board and log.
struct Rig {
    runtime::ManualExecutor executor;
    std::shared_ptr<Board> board = std::make_shared<Board>(executor);
    std::shared_ptr<secret_store::MemorySecretStore> secrets = std::make_shared<secret_store::MemorySecretStore>();
    std::vector<std::string> log;
    std::shared_ptr<PresencePublisher> publisher = std::make_shared<PresencePublisher>(
        executor, board,
        rendezvous::PresenceSecretStore(std::string(rendezvous::PresenceSecretStore::hostService), secrets),
        [this](std::string_view line) { log.emplace_back(line); });
    std::vector<std::pair<std::string, Knock>> delivered;

    Rig() {
        publisher->onKnock = [this](const std::string& phone, const Knock& knock) { delivered.emplace_back(phone, knock); };
    }

    // Leaves updated unset: the publisher fills it in when it publishes, as the first test checks.
    static Presence presence(std::string candidate, bool asleep = false) {
        Presence p;
        p.endpoints = {{"192.168.1.20", 47020, reach::ReachableEndpoint::Kind::lan}};
        p.meshCandidates = {std::move(candidate)};
        p.asleep = asleep;
        return p;
    }
    coding::Date wallNow() const { return coding::Date::fromSystemClock(executor.wallNow()); }
    // age is how many seconds ago the phone sent it; a negative one lies in the future. The nonce
    // is new on each call unless a test passes one to repeat a knock.
    void knockFrom(const std::string& phone, double age, coding::Uuid nonce = coding::Uuid::random()) {
        Knock k{{"192.168.1.30:47021"}, nonce, coding::Date{wallNow().secondsSinceReference - age}, std::nullopt};
        std::optional<rendezvous::Result<Done>> done;
        // Written through the inner board under the key the publisher holds for this phone, so
        // failKnocks doesn't matter here.
        runtime::spawn(executor, [](Board& b, Knock k, PresenceSecret s, auto& done) -> runtime::Task<void> {
            done.emplace(co_await b.inner.knock(k, s));
        }(*board, k, publisher->presenceKey(phone), done));
        executor.runReady();
        ASSERT_TRUE(done && *done);
    }
    std::size_t count(std::string_view prefix) const {
        return std::ranges::count_if(log, [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // Runs one check by hand, without the poll loop. The flag says what prompted it, which shows
    // in the log line. The coroutine gets its own shared_ptr, so the publisher lives as long as
    // the check.
    void check(bool fromPush) {
        runtime::spawn(executor, [](std::shared_ptr<PresencePublisher> p, bool push) -> runtime::Task<void> {
            (void)co_await p->checkKnocks(push);
        }(publisher, fromPush));
        executor.runReady();
    }
};

struct PresenceFixture : Rig, ::testing::Test {};

TEST_F(PresenceFixture, ChangesAreDebouncedSleepIsPublishedAtOnceAndNotesAreRenewed) {
    publisher->publish(presence("a:1"), {"phone"}, false);
    executor.advance(1s);
    publisher->publish(presence("b:2"), {"phone"}, false);
    // The second change came at 1 s and starts the 2 s wait afresh: nothing goes out at 2 s, nor
    // by 2.999 s. At 3 s a single note follows, carrying only the later address.
    executor.advance(1999ms);
    EXPECT_TRUE(board->published.empty());
    executor.advance(1ms);
    ASSERT_EQ(board->published.size(), 1u);
    EXPECT_EQ(board->published[0].second.meshCandidates, std::vector<std::string>{"b:2"});
    EXPECT_EQ(board->published[0].second.updated, wallNow());
    EXPECT_EQ(log.back(), "presence: published 1 address(es) for 1 phone(s)");

    // The last argument skips the wait: no time passes before the note is out.
    publisher->publish(presence("b:2", true), {"phone"}, true);
    executor.runReady();
    ASSERT_EQ(board->published.size(), 2u);
    EXPECT_TRUE(board->published[1].second.asleep);

    // The poll loop renews the note every 900 s.
    const double started = board->at();
    publisher->start();
    executor.runReady();
    executor.advance(1800s + 10s);
    std::vector<double> renewals;
    // The first two entries are the notes published above, before the loop was started.
    for (std::size_t i = 2; i < board->published.size(); ++i) renewals.push_back(board->published[i].first - started);
    ASSERT_EQ(renewals.size(), 2u);
    // Renewal happens in a cycle of the loop, and cycles are 6 s apart, so each one may come up to
    // 6 s late. The second can have gathered twice that.
    EXPECT_NEAR(renewals[0], 900, 6.1);
    EXPECT_NEAR(renewals[1], 1800, 12.1);
}

TEST_F(PresenceFixture, AFailedPublishIsRetriedAtMostOncePerMinute) {
    publisher->start();
    executor.runReady();
    board->failPublish = true;
    publisher->publish(presence("a:1"), {"phone"}, true);
    executor.runReady();
    EXPECT_TRUE(publisher->publishFailed());
    EXPECT_EQ(publisher->lastError(), "The disk is full.");
    EXPECT_EQ(log.back(), "presence: publish failed: The disk is full.");
    executor.advance(200s);
    const auto& attempts = board->publishAttempts;
    // One attempt at once, one within about 6 s, then one a minute: 200 s have room for at least
    // four.
    ASSERT_GE(attempts.size(), 4u);
    // Starts at 2 because the gap between the first two attempts is the short one, checked on its
    // own below.
    for (std::size_t i = 2; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], 60.0) << i;
    EXPECT_LE(attempts[1] - attempts[0], 6.1);  // the loop's first cycle after the failure retries
    board->failPublish = false;
    // Just over a minute, so the next permitted retry falls inside it. Its success clears both the
    // flag and the error text.
    executor.advance(61s);
    EXPECT_FALSE(publisher->publishFailed());
    EXPECT_FALSE(publisher->lastError());
}

TEST_F(PresenceFixture, KnocksAreDeliveredOnceAndOnlyWhenRecent) {
    publisher->publish(presence("a:1"), {"phone-a", "phone-b"}, false);
    const auto nonce = coding::Uuid::random();
    knockFrom("phone-a", 3, nonce);
    check(true);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "phone-a");
    EXPECT_EQ(log.back(), "presence: knock noticed by a note board push, 3 s after the phone sent it");

    // The same note read again, and the same nonce in a new note, are not delivered again.
    check(false);
    // Newer by its date, but the nonce is what marks a knock as already delivered.
    knockFrom("phone-a", 1, nonce);
    check(false);
    EXPECT_EQ(delivered.size(), 1u);

    // Old knocks are ignored also between good checks (the board keeps old notes), and so is
    // one from a phone no longer served.
    executor.advance(10s);
    // An age of 120 s is refused and 119.6 s is accepted below, where the log rounds it to 120.
    knockFrom("phone-b", 120);
    check(false);
    knockFrom("phone-b", -130);  // from the future
    check(false);
    EXPECT_EQ(delivered.size(), 1u);
    knockFrom("phone-b", 119.6);
    check(false);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(log.back(), "presence: knock noticed by the timed check, 120 s after the phone sent it");

    // The list given here replaces the one before it, so phone-a drops out while phone-b stays.
    publisher->publish(presence("a:1"), {"phone-b"}, false);
    knockFrom("phone-a", 0);
    check(false);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(PresenceFixture, ThePollBacksOffAfterFailuresAndHonoursTheStoresPause) {
    // Without a pause from the store the wait doubles from 6 s: 6, 12, 24, 48, 96, and then 120
    // where 192 would follow. A pause the store asks for is used as it is, even above 120 s, but
    // cut at 600 s, so 900 becomes 600.
    struct Case {
        std::optional<double> retryAfter;
        std::vector<double> gaps;
    } cases[] = {
        {std::nullopt, {6, 12, 24, 48, 96, 120, 120}},
        {300, {300, 300}},
        {900, {600, 600}},
    };
    for (const auto& c : cases) {
        // A new rig for each case, since the back-off and the log would otherwise carry over from
        // the one before.
        Rig f;
        f.publisher->publish(presence("a:1"), {"phone"}, false);
        f.board->failKnocks = true;
        f.board->retryAfter = c.retryAfter;
        f.publisher->start();
        f.executor.runReady();
        double total = 0;
        for (double g : c.gaps) total += g;
        // Advancing by exactly the sum makes the last expected read fall on the final instant. The
        // first case adds up to 426 s and gives 8 reads: one at the start and one after each of
        // the 7 gaps.
        f.executor.advance(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(total)));
        const auto& reads = f.board->knockReads;
        ASSERT_EQ(reads.size(), c.gaps.size() + 1) << (c.retryAfter ? *c.retryAfter : 0);
        for (std::size_t i = 0; i < c.gaps.size(); ++i) EXPECT_NEAR(reads[i + 1] - reads[i], c.gaps[i], 1e-6) << i;
        // A run of failures is logged once, at its first, however many follow.
        EXPECT_EQ(f.count("presence: can't check for knocks"), 1u);
        const std::string first = c.retryAfter ? std::to_string(static_cast<int>(c.gaps[0])) : "6";
        EXPECT_EQ(f.log.front(), "presence: can't check for knocks; trying again in " + first + " s");
        f.board->failKnocks = false;
        // 600 s is the longest gap in the table, so in each case a read that succeeds falls within
        // it.
        f.executor.advance(600s);
        EXPECT_EQ(f.count("presence: the note board answers again"), 1u);
    }
}

TEST_F(PresenceFixture, ThePaceSlowsOnBatteryOnlyWhenNothingIsGoingOn) {
    bool battery = true;
    publisher->onBattery = [&] { return battery; };
    publisher->publish(presence("a:1"), {"phone"}, false);
    publisher->start();
    executor.runReady();
    executor.advance(600s);  // busy for ten minutes after creation: every 6 s
    const auto early = board->knockReads.size();
    // 600 s at 6 s are 100 reads, and the one at the start makes 101.
    EXPECT_NEAR(static_cast<double>(early), 101, 1);
    board->knockReads.clear();
    executor.advance(120s);
    // No longer busy and on battery, the pace is 12 s: ten reads in 120 s.
    EXPECT_NEAR(static_cast<double>(board->knockReads.size()), 10, 1);
    knockFrom("phone", 0);  // a knock makes it busy again
    board->knockReads.clear();
    executor.advance(120s);
    // The sleep under way and the cycle that notices the knock keep 12 s; then every 6 s.
    EXPECT_NEAR(static_cast<double>(board->knockReads.size()), 18, 1);
    EXPECT_EQ(delivered.size(), 1u);
    executor.advance(600s);  // quiet again; a network change makes it busy for its own span
    publisher->markBusy(60s);
    board->knockReads.clear();
    executor.advance(120s);
    // The busy 60 s give ten reads at 6 s and the quiet 60 s five at 12 s. The margin of one
    // allows for the sleep already under way when the span begins.
    EXPECT_NEAR(static_cast<double>(board->knockReads.size()), 15, 1);
}

TEST_F(PresenceFixture, ForgettingAPhoneLeavesARemovedNoteWithFourTries) {
    publisher->publish(presence("a:1"), {"phone", "other"}, false);
    // Lets the debounced note go out first. The attempts are then cleared, and as the loop was
    // never started, those counted below all come from forget().
    executor.advance(3s);
    board->publishAttempts.clear();
    board->failPublish = true;
    publisher->forget("phone");
    executor.runReady();
    // The phone and its secret are gone at once, while the removed note is still being tried, so
    // the later tries can't depend on the secret store.
    EXPECT_EQ(publisher->phones(), std::vector<std::string>{"other"});
    EXPECT_FALSE(secrets->read({std::string(rendezvous::PresenceSecretStore::hostService), "phone", {}}).status == 0);
    // The waits of 5, 10 and 15 s add up to exactly 30 s, so the fourth and last try falls at the
    // end of this advance.
    executor.advance(30s);
    ASSERT_EQ(board->publishAttempts.size(), 4u);
    EXPECT_DOUBLE_EQ(board->publishAttempts[1] - board->publishAttempts[0], 5);
    EXPECT_DOUBLE_EQ(board->publishAttempts[2] - board->publishAttempts[1], 10);
    EXPECT_DOUBLE_EQ(board->publishAttempts[3] - board->publishAttempts[2], 15);
    EXPECT_EQ(log.back(), "presence: couldn't leave a removed note: The disk is full.");

    board->failPublish = false;
    publisher->forget("other");
    executor.runReady();
    EXPECT_EQ(log.back(), "presence: left a removed note for a phone");
    ASSERT_FALSE(board->published.empty());
    EXPECT_EQ(board->published.back().second.removed, true);

    const auto before = board->publishAttempts.size();
    publisher->forget("never-seen");  // no secret: no note, no secret made
    executor.advance(60s);
    EXPECT_EQ(board->publishAttempts.size(), before);
    // The list is empty, so both earlier phones' secrets were deleted and asking about an unknown
    // one made none.
    EXPECT_TRUE(secrets->list(rendezvous::PresenceSecretStore::hostService).accounts.empty());
}

TEST(PresencePublisherMemoryOnly, KeepsWhatItIsGivenAndTouchesNothing) {
    runtime::ManualExecutor executor;
    // No board, no secret store and no log: start() then does nothing, which is why started()
    // stays false below.
    auto publisher = std::make_shared<PresencePublisher>(executor, nullptr, std::nullopt, nullptr);
    publisher->start();
    publisher->publish(PresenceFixture::presence("a:1"), {"phone"}, true);
    executor.advance(1000s);
    EXPECT_FALSE(publisher->started());
    EXPECT_EQ(publisher->phones(), std::vector<std::string>{"phone"});
    // Without a store the key is still kept in memory; a fresh one on each call would make the two
    // differ.
    EXPECT_TRUE(publisher->presenceKey("phone") == publisher->presenceKey("phone"));
}

// A phone writes its knock into the shared folder; the watch wakes the host, which reads it.
TEST(PresencePublisherOnAFolder, APhonesKnockArrivesThroughTheWatch) {
    QM_REQUIRE_PROGRAM("python3");
    test::TempDir dir;
    const std::string folder = dir.file("board");
    std::filesystem::create_directory(folder);
    // Starts at the real time, because the phone's program stamps its knock with the real clock
    // and the publisher drops a knock whose age is out of range.
    runtime::ManualExecutor executor(std::chrono::system_clock::now());
    auto board = std::make_shared<rendezvous::DirectoryNoteBoard>(folder);
    std::vector<std::string> log;
    auto secrets = std::make_shared<secret_store::MemorySecretStore>();
    auto publisher = std::make_shared<PresencePublisher>(
        executor, board, rendezvous::PresenceSecretStore(std::string(rendezvous::PresenceSecretStore::hostService), secrets),
        [&](std::string_view line) { log.emplace_back(line); });
    std::vector<std::string> knocks;
    publisher->onKnock = [&](const std::string& phone, const Knock& knock) {
        // Logged from inside the callback, so it comes after the publisher's own line about
        // noticing the knock; the last check relies on that.
        log.push_back(knockLine(phone, knock));
        knocks.push_back(phone);
    };
    publisher->publish(PresenceFixture::presence("a:1"), {"SHA256:phone"}, true);
    publisher->start();
    executor.runReady();
    // The key the publisher uses for this phone, handed to the program in hex so that it can seal
    // a knock the host can open.
    const auto secret = publisher->presenceKey("SHA256:phone");

    const std::string hex = mesh::hexKey(secret.raw());
    const double sent = coding::Date::now().secondsSinceReference;
    auto peer = test::run({"python3", qm::test::sourcePath("tests/kit/rendezvous/oracles/board_peer.py"), "knock", folder, hex,
                           std::string(rendezvous::knockKind), std::string(rendezvous::recordNamePrefix),
                           coding::Uuid::random().text(), std::to_string(sent)});
    // Exit status 3 counts as unable to run here and skips the test; any other status but 0 is a
    // failure.
    if (peer.exit_status == 3) GTEST_SKIP() << peer.output;
    ASSERT_EQ(peer.exit_status, 0) << peer.output;
    // The note is in place once the phone's program has ended.
    const auto started = std::chrono::steady_clock::now();
    // Real time limits the wait, since the news of a changed folder comes from outside the virtual
    // clock. The work it wakes still has to be run here, hence runReady() on each turn.
    while (knocks.empty() && std::chrono::steady_clock::now() - started < 5s) {
        executor.runReady();  // virtual time stands still: only the watch can bring the knock
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(knocks, std::vector<std::string>{"SHA256:phone"});
    // At least one, because how often a watch reports a single write isn't fixed.
    EXPECT_TRUE(std::ranges::count(log, "presence: note board push") >= 1);
    EXPECT_TRUE(std::ranges::any_of(log, [](const std::string& l) {
        return l.starts_with("presence: knock noticed by a note board push, ");
    }));
    EXPECT_EQ(log.back(), "presence: knock from SHA256:phone with 1 candidate(s), 1 for the VPN");
}

}  // namespace
}  // namespace qm::host

// Outgoing transfers on a manual executor with a recording phone link: the resumable exchange
// (offer, offset, chunks with their headers, fileEnd, verdict), the refusals of offsets, the
// waits on virtual time, lost connections, folders, the stored history and the restart.
#include "kit/transfers/outgoing_transfers.h"

#include "kit/runtime/manual_executor.h"
#include "kit/wire/wire_message.h"
#include "platform/crypto/crypto.h"
#include "platform/settings/settings_store.h"
#include "tests/kit/transfers/transfer_test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qm::transfers {
namespace {

namespace tf = test_files;
using State = OutgoingTransfer::State;

// What a phone's channel received: messages on the main executor, chunks from the stream thread.
struct RecordingLink {
    std::shared_ptr<FileLink> link = std::make_shared<FileLink>();
    std::vector<wire::WireMessage> messages;
    // Guards chunks, which the stream thread appends to while the test reads. The messages need no
    // lock, as they are sent and read on the test's own thread.
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> chunks;
    // Set by the test and read from the stream thread. A large value keeps the window full and
    // stalls a stream for as long as the test needs.
    std::atomic<std::int64_t> pending{0};

    RecordingLink() {
        // Answers from the phone are passed to the engine together with this key, by which it
        // tells the current channel from another one.
        link->key = link.get();
        link->send = [this](const wire::WireMessage& m) { messages.push_back(m); };
        link->sink.pendingSendBytes = [this] { return pending.load(); };
        link->sink.sendFileData = [this](std::span<const std::uint8_t> chunk) {
            std::lock_guard guard(lock);
            chunks.emplace_back(chunk.begin(), chunk.end());
        };
    }
    // Picks out the messages of one kind, in sending order, as copies that stay valid when the
    // list is cleared.
    template <class K>
    std::vector<K> all() const {
        std::vector<K> out;
        for (const auto& m : messages) {
            if (const auto* k = m.as<K>()) out.push_back(*k);
        }
        return out;
    }
    std::size_t chunkCount() {
        std::lock_guard guard(lock);
        return chunks.size();
    }
    // The file the chunks carry, checking each header: the transfer id and the running offset.
    std::vector<std::uint8_t> reassembled(const coding::Uuid& id, std::uint64_t from = 0) {
        std::lock_guard guard(lock);
        std::vector<std::uint8_t> out;
        std::uint64_t expected = from;
        for (const auto& chunk : chunks) {
            EXPECT_GE(chunk.size(), 24u);
            EXPECT_TRUE(std::equal(id.bytes.begin(), id.bytes.end(), chunk.begin()));
            std::uint64_t at = 0;
            for (int i = 16; i < 24; ++i) at = (at << 8) | chunk[i];
            EXPECT_EQ(at, expected);
            EXPECT_LE(chunk.size() - 24, 65536u);
            out.insert(out.end(), chunk.begin() + 24, chunk.end());
            expected += chunk.size() - 24;
        }
        return out;
    }
};

class OutgoingTransfersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm-outgoing-XXXXXX";
        root = ::mkdtemp(pattern);
        settings = std::make_unique<settings::SettingsStore>(root / "defaults.json");
        engine = make();
    }
    // The engine goes first so that its jobs are cancelled. They finish on the executor's next
    // run, which must come before the folder is removed.
    void TearDown() override {
        engine.reset();
        // The jobs it cancelled end here, and nothing of theirs is left behind.
        executor.runReady();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Builds an engine on the fixture's settings and folders. Calling it a second time plays a
    // restart of the host: the new engine finds the history and the staged files that the earlier
    // one left.
    std::shared_ptr<OutgoingTransfers> make() {
        OutgoingTransfers::Environment env;
        env.executor = &executor;
        env.settings = settings.get();
        env.log = [this](std::string_view line) { log.emplace_back(line); };
        env.outbox = (root / "Outbox").string();
        env.temporaryRoot = (root / "tmp").string();
        auto made = OutgoingTransfers::create(env);
        made->onProblem = [this](const std::string& title, const std::string& message) {
            problems.push_back(title + "|" + message);
        };
        return made;
    }
    // The default id is the same for every link, so a second link passed with it stands for the
    // same phone coming back on a new channel.
    FileReceivingPhone phone(RecordingLink& link, bool resume, std::string id = "phone-1", std::string name = "Work iPhone") {
        return FileReceivingPhone{std::move(id), std::move(name), link.link, resume};
    }
    // The content follows from the size and the seed, so a test can rebuild the expected bytes
    // with the same pattern call instead of reading the file back.
    std::string file(const std::string& name, std::size_t size, std::uint32_t seed = 3) {
        const auto path = root / name;
        tf::write(path, tf::pattern(size, seed));
        return path.string();
    }
    // Runs the executor's ready work (the threads post into it) until `done` holds.
    template <class F>
    bool until(F done) {
        for (int i = 0; i < 5000; ++i) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // For tests with a single transfer, after it was enqueued. The reference points into the
    // engine's own list, so it must not be kept across an enqueue or a reset.
    const OutgoingTransfer& only() {
        EXPECT_EQ(engine->transfers().size(), 1u);
        return engine->transfers().front();
    }
    // The history as the JSON text in the settings, or an empty string when nothing was stored
    // yet.
    std::string stored() {
        const auto data = settings->data(OutgoingTransfers::historyKey);
        return data ? std::string(data->begin(), data->end()) : std::string();
    }

    fs::path root;
    runtime::ManualExecutor executor;
    std::unique_ptr<settings::SettingsStore> settings;
    // The engine's callbacks write into these, so they are declared before it and destroyed after
    // it.
    std::vector<std::string> log, problems;
    std::shared_ptr<OutgoingTransfers> engine;
};

TEST_F(OutgoingTransfersTest, ResumablePhoneGetsOfferThenChunksFromItsOffsetAndTheWholeDigest) {
    RecordingLink link;
    const auto path = file("report.pdf", 200'000);
    const auto bytes = tf::pattern(200'000, 3);
    struct Case {
        std::uint64_t offset;
        std::size_t chunks;
    };
    // From 0 the 200000 bytes make four chunks. From 131072 there are 68928 left: one full chunk
    // and one of 3392. From 200000 there is nothing to send, and the transfer goes straight to its
    // end message.
    for (const Case c : {Case{0, 4}, Case{131'072, 2}, Case{200'000, 0}}) {
        SCOPED_TRACE(c.offset);
        // The link serves all the cases, so the previous case's records must go: an old offer
        // would satisfy the wait below before the new one was sent.
        link.messages.clear();
        link.chunks.clear();
        engine->enqueue({path}, phone(link, true));
        const auto id = engine->transfers().back().id;
        ASSERT_TRUE(until([&] { return !link.all<wire::msg::FileOffer>().empty(); }));
        const auto offer = link.all<wire::msg::FileOffer>().front();
        EXPECT_EQ(offer.id, id);
        EXPECT_EQ(offer.name, "report.pdf");
        EXPECT_EQ(offer.size, 200'000u);
        EXPECT_EQ(engine->state(id), State::sending);
        executor.advance(5s);
        EXPECT_EQ(link.chunkCount(), 0u) << "nothing before the phone's offset";

        engine->handleOffset(id, c.offset, link.link.get());
        // The checking state is reached after the last chunk and the fileEnd went out, so the
        // counts below are final.
        ASSERT_TRUE(until([&] { return engine->state(id) == State::checking; }));
        EXPECT_EQ(link.chunkCount(), c.chunks);
        const auto received = link.reassembled(id, c.offset);
        EXPECT_TRUE(std::equal(received.begin(), received.end(), bytes.begin() + std::ptrdiff_t(c.offset)));
        const auto end = link.all<wire::msg::FileEnd>();
        ASSERT_EQ(end.size(), 1u);
        const auto digest = crypto::sha256(bytes);
        EXPECT_EQ(end[0].sha256, std::vector<std::uint8_t>(digest.begin(), digest.end()));

        // No error text means the phone accepted the file.
        engine->handleResult(id, std::nullopt, link.link.get());
        ASSERT_TRUE(until([&] { return engine->state(id) == State::delivered; }));
        // Counts what the phone holds, not what this run sent: it is 200000 even in the case where
        // no chunk went out.
        EXPECT_EQ(engine->transfers().back().sent, 200'000u);
    }
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(log.front(), "sending 1 item(s) to Work iPhone");
    EXPECT_NE(stored().find("\"delivered\":{}"), std::string::npos);
}

// A job waiting for the phone's answer does not keep the transfers alive: once their owner lets
// go they are gone at once, and the job ends at the executor's next turn, sending nothing more.
TEST_F(OutgoingTransfersTest, AJobWaitingForThePhoneLetsItsOwnerGo) {
    RecordingLink link;
    engine->enqueue({file("a.bin", 1000)}, phone(link, true));
    const auto id = only().id;
    ASSERT_TRUE(until([&] { return !link.all<wire::msg::FileOffer>().empty(); }));
    // A weak pointer shows whether anything else, such as the suspended job, still owns the engine
    // after the reset.
    const std::weak_ptr<OutgoingTransfers> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "the waiting job kept the transfers alive";
    // runReady returns the number of tasks it ran, so a nonzero result shows that the cancelled
    // job was given its turn to finish.
    EXPECT_GT(executor.runReady(), 0u) << "the cancelled job did not end";
    // Longer than the 120 s wait for an offset, so a timer left behind would have fired by now.
    executor.advance(200s);
    EXPECT_EQ(link.chunkCount(), 0u);
    EXPECT_EQ(link.messages.size(), 1u) << "only the offer";
    // A new engine reads the stored history and turns the interrupted sending state into paused.
    EXPECT_EQ(make()->state(id), State::paused) << "the unfinished transfer stays stored";
}

TEST_F(OutgoingTransfersTest, OffsetsFromElsewhereOrPastTheSizeAreIgnoredAndTheWaitRunsOut) {
    RecordingLink link, other;
    engine->enqueue({file("a.bin", 1000)}, phone(link, true));
    const auto id = only().id;
    ASSERT_TRUE(until([&] { return engine->state(id) == State::sending; }));
    engine->handleOffset(id, 0, other.link.get());   // another channel
    // One past the end is refused, whereas an offset equal to the size is valid and means the
    // phone already has everything.
    engine->handleOffset(id, 1001, link.link.get()); // past the size
    // The wait for an offset lasts 120 s: at 119 s the transfer is still sending, and the next
    // second ends it. The two ignored offsets have not satisfied the wait.
    executor.advance(119s);
    EXPECT_EQ(engine->state(id), State::sending);
    EXPECT_EQ(link.chunkCount(), 0u);
    executor.advance(1s);
    executor.runReady();
    EXPECT_EQ(engine->state(id), State::failed);
    EXPECT_EQ(only().reason, "The phone didn\u2019t respond to this transfer.");
    EXPECT_EQ(link.chunkCount(), 0u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "Couldn't send the file|The phone didn\u2019t respond to this transfer.");
    // A failed state is stored with its reason under the key _0, so the text survives a restart.
    EXPECT_NE(stored().find("\"state\":{\"failed\":{\"_0\":\"The phone didn\u2019t respond to this transfer.\"}}"),
              std::string::npos)
        << stored();
    // A late offset finds it failed.
    engine->handleOffset(id, 0, link.link.get());
    executor.advance(1s);
    EXPECT_EQ(link.chunkCount(), 0u);
}

TEST_F(OutgoingTransfersTest, VerdictWaitAndThePhonesAnswers) {
    RecordingLink link;
    const auto path = file("notes.txt", 10);
    // The flag answers is needed because an absent error alone would be ambiguous: passed to
    // handleResult it means success, while here it goes with a phone that stays silent.
    struct Case {
        std::optional<std::string> error;  // the phone's answer; none: it never answers
        bool answers;
        std::string reason;
    };
    // An empty error text is still a refusal and must not be taken for success. The phone's text
    // is appended as it is, so the reason then ends in the space that would have preceded it.
    const std::vector<Case> cases = {
        {std::nullopt, false, "The phone didn\u2019t confirm receiving the file. Retry to check."},
        {"Disk full", true, "Work iPhone couldn't take \u201Cnotes.txt\u201D. Disk full"},
        {"", true, "Work iPhone couldn't take \u201Cnotes.txt\u201D. "},
    };
    for (const auto& c : cases) {
        problems.clear();
        engine->enqueue({path}, phone(link, true));
        const auto id = engine->transfers().back().id;
        ASSERT_TRUE(until([&] { return engine->state(id) == State::sending; }));
        engine->handleOffset(id, 0, link.link.get());
        ASSERT_TRUE(until([&] { return engine->state(id) == State::checking; }));
        // Without an answer the wait for the verdict runs out after 60 s of virtual time. The file
        // may have arrived all the same, hence the advice to retry in order to check.
        if (c.answers) engine->handleResult(id, c.error, link.link.get());
        else executor.advance(60s);
        executor.runReady();
        EXPECT_EQ(engine->state(id), State::failed);
        EXPECT_EQ(engine->transfers().back().reason, c.reason);
        EXPECT_EQ(problems, std::vector<std::string>{"Couldn't send the file|" + c.reason});
    }
}

TEST_F(OutgoingTransfersTest, PhoneWithoutResumeGetsStartAndDataAtOnceAndALostConnectionFailsQuietly) {
    RecordingLink link;
    const auto bytes = tf::pattern(150'000, 4);
    tf::write(root / "a.bin", bytes);
    engine->enqueue({(root / "a.bin").string()}, phone(link, false));
    const auto id = only().id;
    // No handleOffset is needed: a phone without resumption is not asked for an offset, and the
    // stream runs through to the end by itself.
    ASSERT_TRUE(until([&] { return engine->state(id) == State::checking; }));
    ASSERT_EQ(link.all<wire::msg::FileStart>().size(), 1u);
    EXPECT_TRUE(link.all<wire::msg::FileOffer>().empty());
    EXPECT_EQ(link.reassembled(id), bytes);
    engine->handleResult(id, std::nullopt, link.link.get());
    EXPECT_EQ(engine->state(id), State::delivered);

    // The channel's queue stays full, so the stream waits; then the connection goes.
    link.pending = 10'000'000;
    link.messages.clear();
    engine->enqueue({(root / "a.bin").string(), file("b.bin", 10)}, phone(link, false));
    // Index 0 is the delivered transfer from above, which stays in the list; new ones are added
    // after it.
    const auto first = engine->transfers()[1].id, second = engine->transfers()[2].id;
    ASSERT_TRUE(until([&] { return engine->state(first) == State::sending; }));
    engine->connectionLost(link.link.get());
    ASSERT_TRUE(until([&] { return engine->state(first) == State::failed; }));
    EXPECT_EQ(engine->transfers()[1].reason, "The connection to Work iPhone was lost.");
    // The second file was queued behind the first and had not begun, but it fails along with the
    // connection instead of waiting for a phone that cannot resume.
    EXPECT_EQ(engine->state(second), State::failed);
    executor.runReady();
    // A lost connection shows up as the transfer's reason in the list and raises no problem
    // message, unlike a timeout or a refusal.
    EXPECT_TRUE(problems.empty());
    EXPECT_FALSE(engine->canRetry(first)) << "no phone to retry with";
}

TEST_F(OutgoingTransfersTest, ResumablePhoneLosingItsConnectionPausesAndComesBack) {
    RecordingLink link, again;
    engine->enqueue({file("a.bin", 300'000)}, phone(link, true));
    const auto id = only().id;
    ASSERT_TRUE(until([&] { return engine->state(id) == State::sending; }));
    // The staged copy lies in a folder named after the transfer's id, so equal file names from
    // different transfers do not collide.
    const auto staged = root / "Outbox" / id.text() / "a.bin";
    EXPECT_TRUE(fs::exists(staged)) << "a resumable transfer sends its staged copy";
    engine->connectionLost(link.link.get());
    ASSERT_TRUE(until([&] { return engine->state(id) == State::paused; }));
    // The phone is gone, so there is nobody to retry with yet, even though the staged copy is
    // there.
    EXPECT_FALSE(engine->canRetry(id));
    // The phone comes back: the paused transfer starts again by itself, from the staged copy.
    engine->addPhone(phone(again, true));
    ASSERT_TRUE(until([&] { return !again.all<wire::msg::FileOffer>().empty(); }));
    engine->handleOffset(id, 65'536, link.link.get());  // the old channel counts no more
    engine->handleOffset(id, 65'536, again.link.get());
    ASSERT_TRUE(until([&] { return engine->state(id) == State::checking; }));
    // The phone already had the first 65536 bytes, so the new channel carries the other 234464
    // with offsets that start at 65536.
    const auto rest = again.reassembled(id, 65'536);
    EXPECT_EQ(rest.size(), 300'000u - 65'536u);
    engine->handleResult(id, std::nullopt, again.link.get());
    EXPECT_EQ(engine->state(id), State::delivered);
    EXPECT_FALSE(fs::exists(staged.parent_path())) << "a delivered transfer's outbox folder goes";
}

TEST_F(OutgoingTransfersTest, FolderTravelsAsAZipNamedAfterIt) {
    RecordingLink link;
    fs::create_directories(root / "Photos" / "inner");
    tf::write(root / "Photos" / "inner" / "a.raw", tf::pattern(70'000, 5));
    engine->enqueue({(root / "Photos").string()}, phone(link, true));
    const auto id = only().id;
    EXPECT_EQ(only().name, "Photos.zip");
    // The size is not known until the archive has been packed; the finished archive's size is
    // filled in later.
    EXPECT_FALSE(only().size);
    ASSERT_TRUE(until([&] { return !link.all<wire::msg::FileOffer>().empty(); }));
    EXPECT_EQ(link.all<wire::msg::FileOffer>()[0].name, "Photos.zip");
    engine->handleOffset(id, 0, link.link.get());
    ASSERT_TRUE(until([&] { return engine->state(id) == State::checking; }));
    tf::write(root / "received.zip", link.reassembled(id));
    // unzip -t checks the archive's structure and checksums without extracting it and returns 0
    // when they hold. The command must be installed where the tests run.
    EXPECT_EQ(std::system(("unzip -tq '" + (root / "received.zip").string() + "' >/dev/null").c_str()), 0);
    EXPECT_EQ(only().size, fs::file_size(root / "received.zip"));
    // Everything has been sent and just the verdict is missing, yet cancelling still works: the
    // phone is told once, and both the outbox folder and the packed archive are removed.
    engine->cancel(id);
    EXPECT_EQ(engine->state(id), State::cancelled);
    EXPECT_EQ(link.all<wire::msg::FileCancel>().size(), 1u);
    EXPECT_FALSE(fs::exists(root / "Outbox" / id.text()));
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the packed copy goes with the transfer";
}

// The host quits while a folder is being packed: the packing stops, closing waits for its
// thread (none is left running behind it), the half-made archive is gone, and nothing reaches
// the executor afterwards, which may then go before the transfers do.
TEST_F(OutgoingTransfersTest, QuittingWhileAFolderIsPackedStopsItsThreadAndLeavesNothing) {
    // Counts the process's threads through /proc, where Linux lists one entry for each.
    const auto threadsNow = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    fs::create_directories(root / "Big");
    // 48 files of 1 MiB keep the packing busy long enough for the test to close the engine in the
    // middle of it.
    for (int i = 0; i < 48; ++i) tf::write(root / "Big" / ("part-" + std::to_string(i)), tf::pattern(1 << 20, i + 1));
    // Earlier work is drained before the threads are counted, so that tasks found after closing
    // can only come from this transfer.
    executor.runReady();
    const auto before = threadsNow();
    RecordingLink link;
    engine->enqueue({(root / "Big").string()}, phone(link, true));
    // The archive being written appears in the temporary folder, which shows that packing has
    // begun and is not yet over.
    ASSERT_TRUE(until([&] { return fs::exists(root / "tmp") && !fs::is_empty(root / "tmp"); }));
    EXPECT_GT(threadsNow(), before);
    engine->close();
    // A joined thread may still be listed for a moment while the kernel lets go of it (kept
    // short: a thread left running would end by itself soon after the stop flag).
    for (int i = 0; i < 20 && threadsNow() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(threadsNow(), before) << "a preparation thread outlived the transfers";
    EXPECT_EQ(executor.runReady(), 0u) << "a report reached the executor after closing";
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
    EXPECT_TRUE(link.all<wire::msg::FileOffer>().empty());
    engine.reset();
}

TEST_F(OutgoingTransfersTest, UnreadableItemsFailWithTheirText) {
    RecordingLink link;
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    engine->enqueue({(root / "gone.txt").string(), (root / "pipe").string()}, phone(link, false));
    const auto gone = engine->transfers()[0].id, pipe = engine->transfers()[1].id;
    // The items are handled in order, so once the second has failed the first has as well.
    ASSERT_TRUE(until([&] { return engine->state(pipe) == State::failed; }));
    EXPECT_EQ(engine->transfers()[0].reason, "\u201Cgone.txt\u201D couldn't be read. No such file or directory.");
    EXPECT_EQ(engine->transfers()[1].reason, "\u201Cpipe\u201D couldn't be read. It is not a regular file.");
    // A phone without resumption hears fileCancel for each, though nothing was announced.
    const auto cancels = link.all<wire::msg::FileCancel>();
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].id, gone);
    EXPECT_TRUE(link.all<wire::msg::FileStart>().empty());
    // Problem messages come through the executor, so one more run delivers any still queued before
    // they are counted.
    executor.runReady();
    EXPECT_EQ(problems.size(), 2u);
}

TEST_F(OutgoingTransfersTest, RestartBringsUnfinishedFirstThenTheNewestFinished) {
    RecordingLink link;
    std::vector<OutgoingTransfer> history;
    // One more than the 100 finished transfers the history keeps, so the oldest, old0, has to drop
    // out.
    for (int i = 0; i < 101; ++i) {
        OutgoingTransfer t;
        t.id = coding::Uuid::random();
        t.device = "phone-1";
        t.name = "old" + std::to_string(i);
        t.phone = "Work iPhone";
        t.size = 5;
        t.sent = 5;
        t.state = State::delivered;
        history.push_back(t);
    }
    // Both start as copies of a delivered transfer and then get an id and an unfinished state of
    // their own. A file is staged for kept alone, which is what decides their different fates
    // after the restart.
    OutgoingTransfer kept = history[0], lost = history[0];
    kept.id = coding::Uuid::random();
    kept.name = "kept.txt";
    kept.state = State::sending;
    kept.sent = 2;
    lost.id = coding::Uuid::random();
    lost.name = "lost.txt";
    lost.state = State::paused;
    history.push_back(kept);
    history.push_back(lost);
    const auto stagedFolder = root / "Outbox" / kept.id.text();
    fs::create_directories(stagedFolder);
    tf::write(stagedFolder / "kept.txt", tf::pattern(5, 1));
    const std::string text = OutgoingTransfers::encodeHistory(history);
    settings->set(OutgoingTransfers::historyKey, settings::Data(text.begin(), text.end()));

    engine = make();
    const auto& list = engine->transfers();
    // 100 delivered ones and the two unfinished ones. The lost one keeps its place at the front
    // although loading turns it into a failure.
    ASSERT_EQ(list.size(), 102u) << "the oldest delivered one was left out of the store";
    EXPECT_EQ(list[0].id, kept.id);
    EXPECT_EQ(list[0].state, State::paused);
    EXPECT_EQ(list[1].id, lost.id);
    EXPECT_EQ(list[1].state, State::failed);
    EXPECT_EQ(list[1].reason, "Choose this file again to send it.");
    EXPECT_EQ(list[2].name, "old1");
    EXPECT_EQ(list.back().name, "old100");
    EXPECT_FALSE(engine->canRetry(kept.id));
    // A phone without resumption leaves it paused, and it may now be retried by hand.
    engine->addPhone(phone(link, false));
    EXPECT_EQ(engine->state(kept.id), State::paused);
    EXPECT_TRUE(engine->canRetry(kept.id));
    EXPECT_FALSE(engine->canRetry(lost.id)) << "its file is gone";
    // A resumable phone sends it from the staged copy.
    RecordingLink resumable;
    // This phone has the same id as the one before but can resume, so adding it starts the paused
    // transfer without a retry by hand.
    engine->addPhone(phone(resumable, true));
    ASSERT_TRUE(until([&] { return !resumable.all<wire::msg::FileOffer>().empty(); }));
    EXPECT_EQ(resumable.all<wire::msg::FileOffer>()[0].name, "kept.txt");
    // Clears the delivered transfers and the failed one. The one being sent is unfinished and
    // stays.
    engine->clearFinished();
    EXPECT_EQ(engine->transfers().size(), 1u);
}

TEST(OutgoingHistory, UnreadableHistories) {
    // An entry left open after its last comma; each case below completes it with a state and, in
    // some, a size.
    const std::string good =
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","device":"d","name":"n","phone":"p","sent":0,)";
    // The size may be missing or null, as it is for a folder not yet packed. A failed state must
    // bring its reason.
    EXPECT_TRUE(OutgoingTransfers::decodeHistory("[" + good + R"("state":{"paused":{}}}])"));
    EXPECT_TRUE(OutgoingTransfers::decodeHistory("[" + good + R"("size":null,"state":{"failed":{"_0":"x"}}}])"));
    // One bad entry makes the whole history unreadable. In turn: no array, no state, two states at
    // once, an unknown state, a failure without a reason, a negative size, a size given as text, a
    // malformed id, and a missing device.
    for (const std::string& bad : std::vector<std::string>{
             std::string("{}"),
             "[" + good + R"("state":{}}])",
             "[" + good + R"("state":{"paused":{},"sending":{}}}])",
             "[" + good + R"("state":{"lost":{}}}])",
             "[" + good + R"("state":{"failed":{}}}])",
             "[" + good + R"("state":{"paused":{}},"size":-1}])",
             "[" + good + R"("state":{"paused":{}},"size":"5"}])",
             std::string(R"([{"id":"nope","device":"d","name":"n","phone":"p","sent":0,"state":{"paused":{}}}])"),
             std::string(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","phone":"p","sent":0,"state":{"paused":{}}}])"),
         }) {
        EXPECT_FALSE(OutgoingTransfers::decodeHistory(bad)) << bad;
    }
}

}  // namespace
}  // namespace qm::transfers

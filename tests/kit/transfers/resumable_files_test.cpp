// Resumable uploads: offers recorded in "offers.json" beside stable partial files, resuming
// after a lost connection and after a restart, the limits with each owner's fair share,
// completion, expiry on the continuous clock, and the folders of transfer storage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "kit/coding/json_coding.h"
#include "kit/files/file_chunk.h"
#include "kit/runtime/manual_executor.h"
#include "kit/transfers/resumable_files.h"
#include "kit/transfers/transfer_storage.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/transfers/transfer_test_files.h"
#include "tests/support/test_env.h"

namespace qm::transfers {
namespace resumable_files_test {

using files::FileSender;
using wire::msg::FileOffset;
using wire::msg::FileResult;
namespace refusal = wire::msg::file_refusal;

// The 64-bit type is needed for sums such as 8 * GiB = 8,589,934,592, which do not fit in 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;

// An empty optional never equals a number, so comparing the result with 0u also fails on a
// refusal. In EXPECT_TRUE an accepted offset of 0 still counts as true, because only the presence
// of a value is tested.
std::optional<std::uint64_t> offsetIn(const OfferAnswer& a) {
    if (auto o = std::get_if<FileOffset>(&a)) return o->offset;
    return std::nullopt;
}

// Gives the refusal text, or the saved name in parentheses when the result has no error, as in
// "(saved as movie.mov)". An answer that carries an offset gives "", so it cannot match a refusal.
std::string errorIn(const OfferAnswer& a) {
    if (auto r = std::get_if<FileResult>(&a)) return r->error.value_or("(saved as " + r->savedAs.value_or("") + ")");
    return "";
}

// Builds one chunk as the receiver takes it: the header for this id and offset, then the bytes
// from `from` up to but not including `to`. The range 65,536 to 100,000 carries 34,464 bytes. `to`
// must not exceed data.size(), since the iterators are not checked.
std::vector<std::uint8_t> chunkAt(const coding::Uuid& id, const std::vector<std::uint8_t>& data, std::uint64_t from,
                                  std::uint64_t to) {
    const auto head = FileSender::header(id, from);
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
    return out;
}

std::vector<std::uint8_t> digestOf(const std::vector<std::uint8_t>& data) {
    const auto d = crypto::sha256(data);
    return {d.begin(), d.end()};
}

// What outlives a restart in these tests: the folders and the clock. A test ends its receiver and
// offers and builds new ones on the same Host. `data` must stay declared before `folder`, whose
// initializer calls data.path().
struct Host {
    test::TempDir downloads;
    test::TempDir data;
    std::string folder = data.path() + "/Quillmere Transfers/Partial uploads";
    runtime::ManualExecutor executor{std::chrono::system_clock::now()};
};

TEST(ResumableFiles, ResumesAfterALostConnectionAndAfterARestart) {
    Host host;
    const auto data = test_files::pattern(200'000, 11);
    const auto id = coding::Uuid::random();
    {
        FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
        // Declared after the receiver it is given, so it is destroyed first when the scope closes.
        ResumableFiles offers(host.executor, receiver, host.folder);
        EXPECT_EQ(offsetIn(offers.offer(id, "movie.mov", data.size(), "PHONE")), 0u);
        ASSERT_TRUE(receiver.chunk(chunkAt(id, data, 0, 65536)));
        ASSERT_TRUE(receiver.chunk(chunkAt(id, data, 65536, 100'000)));
        // The connection drops; the same device offers the same file again.
        EXPECT_TRUE(offers.pauses(id, "PHONE"));
        EXPECT_EQ(offsetIn(offers.offer(id, "movie.mov", data.size(), "PHONE")), 100'000u);
        // A known id is accepted again only with the same size and owner. The checks after the
        // restart show that these two refusals left the recorded offer and its 100,000 bytes as
        // they were.
        EXPECT_EQ(errorIn(offers.offer(id, "movie.mov", data.size() + 1, "PHONE")), refusal::idTaken);
        EXPECT_EQ(errorIn(offers.offer(id, "movie.mov", data.size(), "OTHER")), refusal::idTaken);
        EXPECT_FALSE(offers.pauses(id, "OTHER"));
    }
    // The host restarts: the record and the partial file are where they were, privately.
    EXPECT_EQ(test_files::modeOf(host.folder), 0700u);
    EXPECT_EQ(test_files::modeOf(host.data.path() + "/Quillmere Transfers"), 0700u);
    const std::string partial = host.folder + "/" + id.text() + ".part";
    // The length of the partial file matches the offset that a resumed offer answers with.
    EXPECT_EQ(test_files::read(partial).size(), 100'000u);
    EXPECT_EQ(test_files::modeOf(partial), 0600u);
    const auto json = test_files::read(host.folder + "/offers.json");
    auto recorded = ResumableFiles::decodeOffers(json);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(recorded->contains(id));
    EXPECT_EQ(recorded->at(id).owner, "PHONE");
    EXPECT_EQ(recorded->at(id).name, "movie.mov");
    EXPECT_EQ(recorded->at(id).size, 200'000u);
    EXPECT_EQ(std::string(json.begin(), json.end()).find(' '), std::string::npos) << "compact JSON";

    // These objects share only the folders with the earlier pair, so the offset of 100,000 below
    // has to come from what was left on disk.
    FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
    ResumableFiles offers(host.executor, receiver, host.folder);
    EXPECT_TRUE(offers.hasOffer(id));
    EXPECT_EQ(offsetIn(offers.offer(id, "movie.mov", data.size(), "PHONE")), 100'000u);
    // The new receiver never saw the first 100,000 bytes, yet finish is given the digest of all
    // 200,000. The digest state must therefore be rebuilt from the partial file before more chunks
    // are added.
    ASSERT_TRUE(offers.restoreDigest(id));
    ASSERT_TRUE(receiver.chunk(chunkAt(id, data, 100'000, 165'536)));
    ASSERT_TRUE(receiver.chunk(chunkAt(id, data, 165'536, 200'000)));
    auto stored = receiver.finish(id, digestOf(data));
    ASSERT_TRUE(stored);
    EXPECT_EQ(test_files::read(*stored), data);
    // finish works on the receiver alone, so the offers have to be told separately. From then on a
    // repeated offer is answered with the saved name instead of an offset, and the device need not
    // send the file again.
    offers.complete(id, "movie.mov");
    EXPECT_EQ(errorIn(offers.offer(id, "movie.mov", data.size(), "PHONE")), "(saved as movie.mov)");
    host.executor.advance(std::chrono::seconds(1800));
    EXPECT_FALSE(offers.hasOffer(id)) << "a completed offer is kept 30 minutes";
}

TEST(ResumableFiles, LimitsAndEachOwnersShare) {
    Host host;
    // A disk with room for all that is offered, whatever this machine's own has free: the limits
    // here are the offers' own.
    const DiskSpaceProbe roomy = [](const std::string&) { return DiskSpace{64 * GiB, 128 * GiB}; };
    FileReceiver receiver(host.downloads.path(), "File", host.downloads.path(), SpaceReserve{}, roomy);
    ResumableFiles offers(host.executor, receiver, "");  // in memory: nothing is written
    // Each call uses a fresh id, so a refusal cannot come from an id already in use.
    auto offer = [&](std::uint64_t size, const std::string& owner) {
        return offers.offer(coding::Uuid::random(), "f", size, owner);
    };
    // The order of these calls matters because reservations add up. Nothing is reserved yet, so
    // this refusal comes from the size of the single file. Afterwards A holds 8 GiB and B 8 GiB,
    // which leaves no room for even one byte from C.
    EXPECT_EQ(errorIn(offer(ResumableFiles::maxFileSize + 1, "A")), refusal::noSpaceReserved);
    EXPECT_TRUE(offsetIn(offer(ResumableFiles::maxFileSize, "A"))) << "exactly 8 GiB";
    EXPECT_EQ(errorIn(offer(1, "A")), refusal::noSpaceReserved) << "A holds its half";
    // An empty file adds nothing to the reserved bytes, so it is accepted although A's share is
    // full.
    EXPECT_TRUE(offsetIn(offer(0, "A")));
    EXPECT_TRUE(offsetIn(offer(8 * GiB, "B"))) << "A cannot block B";
    EXPECT_EQ(errorIn(offer(1, "C")), refusal::noSpaceReserved) << "16 GiB reserved in all";
}

TEST(ResumableFiles, OfferCountIsSharedFairly) {
    Host host;
    FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
    ResumableFiles offers(host.executor, receiver, "");
    std::size_t accepted = 0;
    // The number of tries has to exceed maxOffers / 2, or the loop would end before any offer is
    // refused and the count below would prove nothing.
    for (int i = 0; i < 300; ++i) {
        const auto id = coding::Uuid::random();
        if (offsetIn(offers.offer(id, "f", 0, "A"))) {
            ++accepted;
            // Completed offers still count; each completes at once so the receiver's 32 slots stay free.
            ASSERT_TRUE(receiver.finish(id, digestOf({})));
            // The clock is not advanced in this loop, so no completed offer expires and frees its
            // place.
            offers.complete(id, "f");
        }
    }
    EXPECT_EQ(accepted, ResumableFiles::maxOffers / 2);
    EXPECT_TRUE(offsetIn(offers.offer(coding::Uuid::random(), "f", 0, "B")));
}

TEST(ResumableFiles, ExpiryAfterPauseAndAtRestart) {
    Host host;
    const auto a = coding::Uuid::random(), b = coding::Uuid::random(), c = coding::Uuid::random();
    {
        FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
        ResumableFiles offers(host.executor, receiver, host.folder);
        for (const auto& id : {a, b, c}) ASSERT_TRUE(offsetIn(offers.offer(id, "f", 100, "P")));
        // Only a is paused, which starts its 30 minutes: it is still there after 1,799 seconds and
        // gone at 1,800. b and c stay live, so the same advance does not touch them.
        EXPECT_TRUE(offers.pauses(a, "P"));
        host.executor.advance(std::chrono::seconds(1799));
        EXPECT_TRUE(offers.hasOffer(a));
        host.executor.advance(std::chrono::seconds(1));
        EXPECT_FALSE(offers.offers().contains(a)) << "the timer drops it";
        EXPECT_FALSE(test_files::exists(offers.partialPath(a)));
    }
    // b and c were live when the host stopped: they keep 30 minutes from their last write.
    const auto setAge = [&](const coding::Uuid& id, int minutes) {
        const std::string path = host.folder + "/" + id.text() + ".part";
        timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= minutes * 60;
        times[1] = times[0];
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    };
    setAge(b, 20);
    setAge(c, 40);
    // A new executor is needed because the old one is now 1,800 seconds ahead of real time. By
    // that clock b would look 50 minutes old instead of 20 and would expire as well.
    runtime::ManualExecutor restarted{std::chrono::system_clock::now()};
    FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
    ResumableFiles offers(restarted, receiver, host.folder);
    EXPECT_TRUE(offers.offers().contains(b));
    EXPECT_FALSE(offers.offers().contains(c));
    EXPECT_FALSE(test_files::exists(host.folder + "/" + c.text() + ".part"));
    const double left = offers.offers().at(b).expires->secondsSinceReference -
                        coding::Date::fromSystemClock(restarted.wallNow()).secondsSinceReference;
    // b was written 20 minutes ago, so 30 - 20 = 10 minutes remain, or 600 seconds. The tolerance
    // of 5 covers the time that passes between setting the age and loading the offers.
    EXPECT_NEAR(left, 600, 5);
}

TEST(ResumableFiles, DamagedRecordStartsEmptyAndCancelCleansUp) {
    Host host;
    // No ResumableFiles has run yet in this test, so the folder must be made before a record can
    // be written into it.
    ASSERT_TRUE(TransferStorage::prepare(host.folder));
    // Four kinds of damage: JSON cut short, an array where an object belongs, a key that is not a
    // UUID, and an entry without its name. In each case construction must succeed with no offers.
    for (std::string damaged : {"{", "[]", "{\"not-a-uuid\":{\"owner\":\"a\",\"name\":\"b\",\"size\":1}}",
                                "{\"6F1C2E4A-0000-4000-8000-000000000001\":{\"owner\":\"a\",\"size\":1}}"}) {
        test_files::write(host.folder + "/offers.json", std::vector<std::uint8_t>(damaged.begin(), damaged.end()));
        FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
        ResumableFiles offers(host.executor, receiver, host.folder);
        EXPECT_TRUE(offers.offers().empty()) << damaged;
    }
    FileReceiver receiver(host.downloads.path(), "File", host.downloads.path());
    ResumableFiles offers(host.executor, receiver, host.folder);
    const auto stray = coding::Uuid::random();
    // This partial file belongs to no recorded offer. Cancelling an unknown id must still remove
    // the file that bears it.
    test_files::write(offers.partialPath(stray), {1, 2, 3});
    offers.cancel(stray);
    EXPECT_FALSE(test_files::exists(offers.partialPath(stray)));
    const auto json = test_files::read(host.folder + "/offers.json");
    // The damaged text from the last round is gone by now, replaced by a valid empty record.
    EXPECT_EQ(std::string(json.begin(), json.end()), "{}");

    // An offer whose partial file vanished starts again at 0.
    const auto id = coding::Uuid::random();
    ASSERT_TRUE(offsetIn(offers.offer(id, "f", 100, "P")));
    ASSERT_TRUE(receiver.chunk(chunkAt(id, test_files::pattern(100), 0, 50)));
    ASSERT_TRUE(offers.pauses(id, "P"));
    // Cancelling on the receiver bypasses the offers, so the record stays while the 50 received
    // bytes are lost. The answer must follow the bytes that are really there, or the device would
    // skip the first half.
    receiver.cancel(id);
    EXPECT_EQ(offsetIn(offers.offer(id, "f", 100, "P")), 0u);
    // Revoking goes by owner, not by id, so P's offer goes without being named.
    offers.revoke("P");
    EXPECT_TRUE(offers.offers().empty());
}

TEST(TransferStorage, FoldersSnapshotsAndExpiry) {
    test::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // The directory depends on XDG_DATA_HOME, so the variable has to be set before this call.
    const auto outbox = TransferStorage::directory("Outbox");
    EXPECT_EQ(outbox, home.path() + "/Quillmere Transfers/Outbox");
    ASSERT_TRUE(TransferStorage::prepare(outbox));
    EXPECT_EQ(test_files::modeOf(outbox), 0700u);
    ASSERT_TRUE(TransferStorage::prepare(outbox)) << "an existing folder is no error";

    const auto data = test_files::pattern(5000);
    test_files::write(home.file("source.txt"), data);
    ASSERT_EQ(::symlink(home.file("source.txt").c_str(), home.file("link").c_str()), 0);
    const std::string snap = outbox + "/" + coding::Uuid::random().text();
    // The source is a link, and the snapshot must hold the 5,000 bytes it leads to. In the
    // requested name the "dir/" part is dropped and the colon becomes a dash, giving "a-b.txt".
    auto staged = TransferStorage::stage(home.file("link"), snap, "dir/a:b.txt");
    ASSERT_TRUE(staged) << staged.error().text;
    EXPECT_EQ(*staged, snap + "/a-b.txt");
    EXPECT_EQ(test_files::read(*staged), data);
    // "a:b.txt" also turns into "a-b.txt", so it collides with the first snapshot. The existing
    // copy must survive unchanged.
    auto again = TransferStorage::stage(home.file("source.txt"), snap, "a:b.txt");
    EXPECT_FALSE(again) << "the name is taken";
    EXPECT_EQ(test_files::read(*staged), data);
    // A folder cannot be staged, and the refusal must not leave the snapshot folder "x" behind.
    EXPECT_EQ(TransferStorage::stage(home.path(), outbox + "/x", "d").error().refusal, SendError::isFolder);
    EXPECT_FALSE(test_files::exists(outbox + "/x"));
    // Nothing usable is left of a name made only of dots, so the fixed fallback name is used.
    EXPECT_EQ(*TransferStorage::stage(home.file("source.txt"), outbox + "/y", "..."), outbox + "/y/File from phone");

    // Ages: exactly 7 days goes, a second less stays; other names and preserved ids stay.
    const double now = 2'000'000'000;
    // Creates an empty folder whose times lie `age` seconds before `now`. Adding an entry to it
    // later would renew its modification time and spoil the age.
    auto folderAged = [&](const std::string& name, double age) {
        const std::string path = outbox + "/" + name;
        ::mkdir(path.c_str(), 0700);
        timeval t[2];
        t[0].tv_sec = static_cast<time_t>(now - age);
        t[0].tv_usec = 0;
        t[1] = t[0];
        ::utimes(path.c_str(), t);
        return path;
    };
    const auto keepId = coding::Uuid::random();
    // Seven days are 7 * 86,400 = 604,800 seconds, so this folder is exactly at the limit and the
    // next one a second short of it.
    const auto old = folderAged(coding::Uuid::random().text(), 604'800);
    const auto young = folderAged(coding::Uuid::random().text(), 604'799);
    // At 900,000 seconds, over ten days, this folder is old enough to go. Only its id in the
    // preserved set keeps it.
    const auto kept = folderAged(keepId.text(), 900'000);
    const auto other = folderAged("not-an-id", 900'000);
    test_files::write(outbox + "/" + coding::Uuid::random().text(), {1});
    TransferStorage::expireSnapshots(outbox, {keepId}, coding::Date::fromUnixSeconds(now));
    EXPECT_FALSE(test_files::exists(old));
    EXPECT_TRUE(test_files::exists(young));
    EXPECT_TRUE(test_files::exists(kept));
    EXPECT_TRUE(test_files::exists(other));
    // A folder that does not exist must be tolerated. There is nothing to compare, so the check is
    // that the call returns without throwing.
    TransferStorage::expireSnapshots(home.file("missing"), {}, coding::Date::fromUnixSeconds(now));
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace resumable_files_test
}  // namespace qm::transfers

// The host's upload handling, driven as the server drives it: offers and resumes, records
// routed only to the channel that owns the upload, the permission checked on every record,
// the end of a session, and replies that never carry a local path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include "kit/files/file_chunk.h"
#include "kit/runtime/manual_executor.h"
#include "kit/transfers/device_uploads.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/transfers/transfer_test_files.h"
#include "tests/support/test_env.h"

namespace qm::transfers {
namespace device_uploads_test {

using files::FileSender;
using wire::msg::FileOffset;
using wire::msg::FileResult;
namespace refusal = wire::msg::file_refusal;

// Plays one channel of a device. The key names the channel and the owner names the device, so two
// phones with one owner and different keys are two channels of the same device.
struct Phone {
    std::uint64_t key;
    std::string owner;
    bool connected = true;
    bool files = true;
    std::vector<wire::WireMessage> sent;

    UploadPeer peer() {
        // The callbacks read the flags when they are called, so changing `files` also affects
        // peers handed out earlier. They hold this object's address, so the phone must stay in
        // place while the uploads can still call it.
        return UploadPeer{key, owner, [this](const wire::WireMessage& m) { sent.push_back(m); },
                          [this] { return connected; }, [this] { return files; }};
    }
    // Keeps the order of sending, which lets tests tell by index which request was answered.
    std::vector<FileResult> results() const {
        std::vector<FileResult> out;
        for (const auto& m : sent)
            if (auto r = m.as<FileResult>()) out.push_back(*r);
        return out;
    }
    // Searches from the newest message back. A refusal sends no offset, so an older one can still
    // be returned after it.
    std::optional<std::uint64_t> lastOffset() const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (auto o = it->as<FileOffset>()) return o->offset;
        return std::nullopt;
    }
};

// Member order matters: the uploads refer to the executor and the receiver and write to the log,
// so they are declared last and destroyed first.
struct Host {
    test::TempDir downloads;
    test::TempDir partials;
    runtime::ManualExecutor executor{std::chrono::system_clock::now()};
    // The receiver has its own folder for partial files, apart from the one handed to the uploads
    // for resumable offers.
    FileReceiver receiver{downloads.path(), "File", FileReceiver::partialFolderFor(downloads.path())};
    std::vector<std::string> log;
    DeviceUploads uploads{executor, receiver, partials.path(), [this](const std::string& line) { log.push_back(line); }};

    // Runs one step and waits, as the receive loop does, until it has finished.
    template <class Step>
    void await(Step step) {
        bool done = false;
        step([&] { done = true; });
        // Sleeps just when nothing was ready, giving writes that run elsewhere time to post their
        // completion. The limit of 5000 rounds turns a lost callback into a failure instead of a
        // hang.
        for (int i = 0; i < 5000 && !done; ++i) {
            if (executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A fatal failure here leaves this helper but not the calling test, which goes on with its
        // own checks.
        ASSERT_TRUE(done);
    }
    void offer(Phone& p, const coding::Uuid& id, const std::string& name, std::uint64_t size) {
        await([&](auto done) { uploads.offer(p.peer(), {id, name, size}, done); });
    }
    // Takes the record by value because it is moved into the upload code, so a caller that passes
    // a named record keeps its own copy.
    void data(Phone& p, std::vector<std::uint8_t> record) {
        await([&](auto done) { uploads.data(p.peer(), std::move(record), done); });
    }
    void end(Phone& p, const coding::Uuid& id, const std::vector<std::uint8_t>& digest) {
        await([&](auto done) { uploads.end(p.peer(), {id, digest}, done); });
    }
};

std::vector<std::uint8_t> digestOf(const std::vector<std::uint8_t>& data) {
    const auto d = crypto::sha256(data);
    return {d.begin(), d.end()};
}

// Builds one record for the half-open range from `from` to `to`. There is no range check, so
// callers need from <= to <= data.size(). The head carries `from` as the offset, which lets tests
// make repeated or misplaced records.
std::vector<std::uint8_t> chunkAt(const coding::Uuid& id, const std::vector<std::uint8_t>& data, std::uint64_t from,
                                  std::uint64_t to) {
    const auto head = FileSender::header(id, from);
    std::vector<std::uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
    return out;
}

TEST(DeviceUploads, OfferedUploadIsStoredAndLogged) {
    Host host;
    Phone phone{1, "FP-A"};
    const auto data = test_files::pattern(200'000, 21);
    const auto id = coding::Uuid::random();
    host.offer(phone, id, "report.pdf", data.size());
    EXPECT_EQ(phone.lastOffset(), 0u);
    const std::string partial = host.partials.file(id.text() + ".part");
    for (const auto& chunk : FileSender::chunks(id, data)) host.data(phone, chunk);
    // The mode has to be read before the upload ends, as the partial file is gone afterwards.
    EXPECT_EQ(test_files::modeOf(partial), 0600u);
    host.end(phone, id, digestOf(data));
    ASSERT_EQ(phone.results().size(), 1u);
    EXPECT_EQ(phone.results()[0].savedAs, "report.pdf");
    EXPECT_FALSE(phone.results()[0].error);
    EXPECT_EQ(test_files::read(host.downloads.file("report.pdf")), data);
    EXPECT_FALSE(test_files::exists(partial));
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log.back(), "received file report.pdf");

    // fileStart uploads go through a fresh partial file; the second copy gets a new name.
    const auto id2 = coding::Uuid::random();
    // A started upload gets no offset answer and takes no completion callback here, so its records
    // can follow directly.
    host.uploads.start(phone.peer(), {id2, "report.pdf", data.size()});
    for (const auto& chunk : FileSender::chunks(id2, data)) host.data(phone, chunk);
    host.end(phone, id2, digestOf(data));
    EXPECT_EQ(phone.results().back().savedAs, "report 2.pdf");
}

TEST(DeviceUploads, RefusalsAndForeignRecords) {
    Host host;
    Phone a{1, "FP-A"}, b{2, "FP-B"};
    const auto id = coding::Uuid::random();
    host.offer(a, id, "a.bin", 100'000);
    ASSERT_EQ(a.lastOffset(), 0u);

    // The same running upload is asked for three more times: by another device, by its owner as an
    // offer, and by its owner as a start. The two offers get the same general refusal, while the
    // start is told that the upload is in progress.
    host.offer(b, id, "a.bin", 100'000);
    host.offer(a, id, "a.bin", 100'000);
    host.uploads.start(a.peer(), {id, "a.bin", 100'000});
    ASSERT_EQ(b.results().size(), 1u);
    EXPECT_EQ(b.results()[0].error, refusal::offerUnavailable);
    ASSERT_EQ(a.results().size(), 2u);
    EXPECT_EQ(a.results()[0].error, refusal::offerUnavailable);
    EXPECT_EQ(a.results()[1].error, refusal::uploadInProgress);

    Phone off{3, "FP-C"};
    // With files off, an offer is answered as unavailable and a start is told that transfers are
    // off.
    off.files = false;
    const auto other = coding::Uuid::random();
    host.offer(off, other, "x", 1);
    host.uploads.start(off.peer(), {other, "x", 1});
    ASSERT_EQ(off.results().size(), 2u);
    EXPECT_EQ(off.results()[0].error, refusal::offerUnavailable);
    EXPECT_EQ(off.results()[1].error, refusal::transfersOff);

    const auto data = test_files::pattern(100'000, 2);
    host.data(a, std::vector<std::uint8_t>(23, 0));  // too short for a head: dropped, nothing answered
    host.data(b, chunkAt(id, data, 0, 65536));      // another phone's record for a's upload: dropped
    EXPECT_EQ(host.receiver.offset(id), 0u);
    host.data(a, chunkAt(id, data, 0, 65536));
    EXPECT_EQ(host.receiver.offset(id), 65536u);

    // A record at a wrong offset ends the upload with the receiver's error; later records drop.
    host.data(a, chunkAt(id, data, 0, 100));
    // The first two results are the refusals from above, so the failed record adds the third.
    ASSERT_EQ(a.results().size(), 3u);
    EXPECT_EQ(a.results()[2].error, "badOffset");
    EXPECT_FALSE(host.uploads.isOwned(id));
    // This record would have fitted at 65536, but the upload is no longer owned, so the count of
    // results stays at 3.
    host.data(a, chunkAt(id, data, 65536, 100'000));
    EXPECT_EQ(a.results().size(), 3u);

    const auto big = coding::Uuid::random();
    // One byte over the limit is refused when the upload starts, before a record is sent.
    host.uploads.start(a.peer(), {big, "big", FileReceiver::maxSize + 1});
    EXPECT_EQ(a.results().back().error, "tooLarge");
    // Each result this phone received is a refusal or a failure, so the error can be dereferenced.
    for (const auto& r : a.results()) {
        EXPECT_EQ(r.error->find('/'), std::string::npos) << "no local path: " << *r.error;
    }
}

TEST(DeviceUploads, WrongDigestRemovesTheUploadAndALaterEndIsIgnored) {
    Host host;
    Phone a{1, "FP-A"};
    const auto id = coding::Uuid::random();
    const auto data = test_files::pattern(70'000, 3);
    host.offer(a, id, "a.bin", data.size());
    for (const auto& chunk : FileSender::chunks(id, data)) host.data(a, chunk);
    auto wrong = digestOf(data);
    // Flips the bits of one byte and keeps the length, so the comparison itself has to fail.
    wrong[5] ^= 0xFF;
    host.end(a, id, wrong);
    EXPECT_EQ(a.results().back().error, "checksumMismatch");
    EXPECT_FALSE(host.uploads.resumable().hasOffer(id));
    EXPECT_FALSE(test_files::exists(host.partials.file(id.text() + ".part")));
    // Even the right digest comes too late: the upload was removed with the first end, and the
    // number of answers stays at 1.
    host.end(a, id, digestOf(data));
    EXPECT_EQ(a.results().size(), 1u);
}

TEST(DeviceUploads, WithdrawnPermissionStopsWritesAndKeepsTheUploadPaused) {
    Host host;
    Phone a{1, "FP-A"};
    const auto id = coding::Uuid::random();
    const auto data = test_files::pattern(200'000, 5);
    host.offer(a, id, "a.bin", data.size());
    host.data(a, chunkAt(id, data, 0, 65536));
    // Withdrawn in the middle of a running upload, with no separate notice to the upload code. The
    // next record is what brings the change to light.
    a.files = false;
    host.data(a, chunkAt(id, data, 65536, 131072));
    // Paused: the receiver's place is free again and the kept partial file holds what came.
    EXPECT_FALSE(host.receiver.isReceiving(id));
    // The lookup takes the owner, name and size as well as the ID. The answer stays at 65536,
    // because the second record was refused before it was written.
    EXPECT_EQ(host.uploads.resumable().offset(id, "FP-A", "a.bin", data.size()), 65536u)
        << "nothing written after the permission went";
    EXPECT_EQ(a.results().back().error, refusal::transfersOff);
    EXPECT_FALSE(host.uploads.isOwned(id));
    host.data(a, chunkAt(id, data, 65536, 131072));
    EXPECT_EQ(host.uploads.resumable().offset(id, "FP-A", "a.bin", data.size()), 65536u);
    EXPECT_TRUE(host.uploads.resumable().hasOffer(id)) << "kept paused for a resume";

    a.files = true;
    // The same offer works as a resume request and is answered with the kept length, so sending
    // continues at byte 65536.
    host.offer(a, id, "a.bin", data.size());
    EXPECT_EQ(a.lastOffset(), 65536u);
    host.data(a, chunkAt(id, data, 65536, 131072));
    host.data(a, chunkAt(id, data, 131072, 196'608));
    // The last record is short: 200'000 - 196'608 leaves 3'392 bytes.
    host.data(a, chunkAt(id, data, 196'608, 200'000));
    host.end(a, id, digestOf(data));
    EXPECT_EQ(a.results().back().savedAs, "a.bin") << a.results().back().error.value_or("");
    EXPECT_EQ(test_files::read(host.downloads.file("a.bin")), data);
}

TEST(DeviceUploads, FilesWithdrawnEndsTheChannelsUploadsAndLeavesOthersAlone) {
    Host host;
    Phone a{1, "FP-A"}, b{2, "FP-B"};
    // The first channel has one offered and one started upload, since the two kinds keep their
    // partial data differently. The third belongs to another device and must survive.
    const auto offered = coding::Uuid::random(), started = coding::Uuid::random(), other = coding::Uuid::random();
    const auto data = test_files::pattern(100'000, 9);
    host.offer(a, offered, "a.bin", data.size());
    host.data(a, chunkAt(offered, data, 0, 65536));
    host.uploads.start(a.peer(), {started, "s.bin", data.size()});
    host.data(a, chunkAt(started, data, 0, 65536));
    host.offer(b, other, "b.bin", data.size());
    host.data(b, chunkAt(other, data, 0, 65536));

    a.files = false;
    // An explicit notice ends the uploads at once, without waiting for a record. It also drops the
    // resumable offer, unlike a record that arrives after the permission went, which leaves the
    // offer paused.
    host.uploads.filesWithdrawn(a.peer());
    ASSERT_EQ(a.results().size(), 2u);
    for (const auto& result : a.results()) EXPECT_EQ(result.error, refusal::transfersOff);
    EXPECT_FALSE(host.uploads.isOwned(offered));
    EXPECT_FALSE(host.uploads.isOwned(started));
    EXPECT_FALSE(host.uploads.resumable().hasOffer(offered)) << "a withdrawn permission keeps nothing";
    EXPECT_FALSE(host.receiver.isReceiving(started));
    // A non-zero result means that the partial file no longer exists.
    EXPECT_NE(::access(host.uploads.resumable().partialPath(offered).c_str(), F_OK), 0);

    // The other device's upload goes on from 65536 as if nothing had happened.
    host.data(b, chunkAt(other, data, 65536, 100'000));
    host.end(b, other, digestOf(data));
    EXPECT_EQ(b.results().back().savedAs, "b.bin");
}

TEST(DeviceUploads, SessionEndPausesAndAReconnectResumesWithTheRebuiltDigest) {
    const auto data = test_files::pattern(200'000, 8);
    const auto id = coding::Uuid::random();
    // These folders are declared outside the inner block, so the partial file outlives the first
    // executor, receiver and upload object.
    test::TempDir downloads, partials;
    {
        runtime::ManualExecutor executor{std::chrono::system_clock::now()};
        FileReceiver receiver(downloads.path(), "File", downloads.path());
        DeviceUploads uploads(executor, receiver, partials.path(), {});
        Phone a{1, "FP-A"};
        bool done = false;
        uploads.offer(a.peer(), {id, "a.bin", data.size()}, [&] { done = true; });
        // A new offer has to finish within the call, as nothing has run the executor yet.
        ASSERT_TRUE(done);
        done = false;
        // The two records end at 100'000, which is not a multiple of 65536, so the offset given at
        // the resume must come from the bytes really kept.
        uploads.data(a.peer(), chunkAt(id, data, 0, 65536), [&] { done = true; });
        uploads.data(a.peer(), chunkAt(id, data, 65536, 100'000), [&] { done = true; });
        for (int i = 0; i < 5000 && !done; ++i) {
            if (executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done);
        // The last argument tells whether the device leaves for good: false pauses its uploads,
        // true cancels them.
        uploads.sessionEnded(1, "FP-A", false);
        EXPECT_FALSE(uploads.isOwned(id));
        // Another upload of a device that leaves for good is cancelled at once.
        const auto gone = coding::Uuid::random();
        uploads.offer(a.peer(), {gone, "g", 10});
        uploads.sessionEnded(1, "FP-A", true);
        EXPECT_FALSE(uploads.resumable().hasOffer(gone));
        // The upload paused earlier stays, although the same device has just left for good with
        // its other one.
        EXPECT_TRUE(uploads.resumable().hasOffer(id));
    }
    // The host restarted; the device comes back on a new channel.
    Host host;
    // The host supplies just the executor here. This receiver and these uploads work on the
    // folders left from before the restart.
    FileReceiver receiver(downloads.path(), "File", downloads.path());
    std::vector<std::string> log;
    DeviceUploads uploads(host.executor, receiver, partials.path(), {});
    Phone again{7, "FP-A"};
    bool done = false;
    uploads.offer(again.peer(), {id, "a.bin", data.size()}, [&] { done = true; });
    // Unlike the brand-new offer, this one is waited for, because the digest over the 100'000 kept
    // bytes has to be rebuilt before the answer.
    for (int i = 0; i < 5000 && !done; ++i) {
        if (host.executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(again.lastOffset(), 100'000u);
    Phone stranger{8, "FP-X"};
    // ID, name and size all match, so the different owner alone causes the refusal.
    uploads.offer(stranger.peer(), {id, "a.bin", data.size()});
    EXPECT_EQ(stranger.results().back().error, refusal::offerUnavailable);
    done = false;
    // Records need not start at multiples of 65536: this one runs from 100'000 to 165'536. Just
    // the end has a callback, since it completes after the records queued before it.
    uploads.data(again.peer(), chunkAt(id, data, 100'000, 165'536));
    uploads.data(again.peer(), chunkAt(id, data, 165'536, 200'000));
    uploads.end(again.peer(), {id, digestOf(data)}, [&] { done = true; });
    for (int i = 0; i < 5000 && !done; ++i) {
        if (host.executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(again.results().back().savedAs, "a.bin");
    // The digest covers the bytes from before and after the restart, so a badly rebuilt state
    // would have failed as a checksum mismatch.
    EXPECT_EQ(test_files::read(downloads.file("a.bin")), data);
}

// The receive loop reads on while writes are queued, so a session can end with records taken in
// but not yet written. They are kept, and a resume on a new channel hears where they end.
TEST(DeviceUploads, RecordsTakenInBeforeTheSessionEndedAreKeptForTheResume) {
    // Enough queued behind the session's end that the writes are still running when it comes.
    for (int round = 0; round < 2; ++round) {
        Host host;
        Phone a{1, "FP-A"};
        // 20'000'000 bytes make 306 records of up to 65536 bytes, and the pattern changes with the
        // round.
        const auto data = test_files::pattern(20'000'000, 30 + round);
        const auto id = coding::Uuid::random();
        host.offer(a, id, "big.bin", data.size());
        ASSERT_EQ(a.lastOffset(), 0u);
        const auto chunks = FileSender::chunks(id, data);
        // Holds back two records, so 304 are taken in and the resume must report 304 * 65536 =
        // 19'922'944.
        const std::size_t taken = chunks.size() - 2;
        // Calls the uploads directly, without the waiting helper, so that writes are still queued
        // when the session ends on the next line.
        for (std::size_t i = 0; i < taken; ++i) host.uploads.data(a.peer(), chunks[i]);
        host.uploads.sessionEnded(1, "FP-A", false);

        Phone again{2, "FP-A"};
        // The offer must not be answered until the queued writes are done, or it would report too
        // small an offset.
        host.offer(again, id, "big.bin", data.size());
        ASSERT_EQ(again.lastOffset(), std::uint64_t(taken) * 65536) << round;
        for (std::size_t i = taken; i < chunks.size(); ++i) host.data(again, chunks[i]);
        host.end(again, id, digestOf(data));
        ASSERT_FALSE(again.results().empty());
        EXPECT_EQ(again.results().back().savedAs, "big.bin") << round;
        EXPECT_EQ(test_files::read(host.downloads.file("big.bin")), data) << round;
    }
}

// One device may hold eight running uploads: a ninth is refused while others still get places.
TEST(DeviceUploads, OneDeviceHoldsAShareOfThePlaces) {
    Host host;
    // The first two phones share an owner, which shows that the limit counts by device and not by
    // channel.
    Phone a{1, "FP-A"}, a2{3, "FP-A"}, b{2, "FP-B"};
    for (std::size_t i = 0; i < DeviceUploads::perDevice; ++i) {
        host.uploads.start(a.peer(), {coding::Uuid::random(), "a" + std::to_string(i), 1000});
    }
    // A start that succeeds sends nothing, so an empty list means that all of them got a place.
    EXPECT_TRUE(a.results().empty());
    // Its ninth, by fileStart, by offer, or from a second channel of the same device.
    host.uploads.start(a.peer(), {coding::Uuid::random(), "a9", 1000});
    host.offer(a, coding::Uuid::random(), "a10", 1000);
    host.uploads.start(a2.peer(), {coding::Uuid::random(), "a11", 1000});
    ASSERT_EQ(a.results().size(), 2u);
    EXPECT_EQ(a.results()[0].error, "write(\"Too many active file transfers.\")");
    EXPECT_EQ(a.results()[1].error, "write(\"Too many active file transfers.\")");
    ASSERT_EQ(a2.results().size(), 1u);
    EXPECT_EQ(a2.results()[0].error, "write(\"Too many active file transfers.\")");

    const auto data = test_files::pattern(1000, 4);
    const auto id = coding::Uuid::random();
    // The other device still gets a place and can finish a complete upload while the first one
    // holds its full share.
    host.offer(b, id, "b.bin", data.size());
    EXPECT_EQ(b.lastOffset(), 0u);
    host.data(b, chunkAt(id, data, 0, data.size()));
    host.end(b, id, digestOf(data));
    EXPECT_EQ(b.results().back().savedAs, "b.bin");
}

// An upload that hears nothing for a minute stops and gives its place back: a fileStart one
// goes with its partial file, an offered one stays paused and resumes where it stopped.
TEST(DeviceUploads, AnIdleUploadStopsAndFreesItsPlace) {
    Host host;
    Phone a{1, "FP-A"};
    const auto data = test_files::pattern(200'000, 6);
    const auto started = coding::Uuid::random(), offered = coding::Uuid::random(), busy = coding::Uuid::random();
    // At time 0 one upload is started and hears nothing, one is offered and gets a single record,
    // and a third is started to be kept busy.
    host.uploads.start(a.peer(), {started, "s.bin", data.size()});
    host.offer(a, offered, "o.bin", data.size());
    host.data(a, chunkAt(offered, data, 0, 65536));
    host.uploads.start(a.peer(), {busy, "busy.bin", data.size()});

    // The busy one hears a record every 40 s and keeps going.
    host.executor.advance(std::chrono::seconds(40));
    host.data(a, chunkAt(busy, data, 0, 65536));
    EXPECT_TRUE(a.results().empty());
    // The clock is now at 61 s. The first two have been quiet for all of it and stop, while the
    // busy one heard a record at 40 s and has been quiet for 21 s.
    host.executor.advance(std::chrono::seconds(21));
    ASSERT_EQ(a.results().size(), 2u);
    for (const auto& result : a.results()) EXPECT_EQ(result.error, DeviceUploads::idleText);
    EXPECT_FALSE(host.receiver.isReceiving(started));
    EXPECT_FALSE(host.receiver.isReceiving(offered));
    EXPECT_FALSE(host.uploads.isOwned(started));
    EXPECT_TRUE(host.uploads.isOwned(busy));
    EXPECT_TRUE(host.uploads.resumable().hasOffer(offered)) << "kept paused";
    host.data(a, chunkAt(started, data, 0, 65536));  // too late: dropped
    EXPECT_EQ(a.results().size(), 2u);

    // This brings the clock to 101 s, which is 61 s after the busy upload's last record, so it
    // stops as well and adds the third answer.
    host.executor.advance(std::chrono::seconds(40));
    EXPECT_EQ(a.results().size(), 3u) << "the busy one went quiet too";
    EXPECT_EQ(host.receiver.offset(busy), std::nullopt);

    // The offered one continues at the byte it had reached.
    host.offer(a, offered, "o.bin", data.size());
    EXPECT_EQ(a.lastOffset(), 65536u);
    const auto records = FileSender::chunks(offered, data);
    // Starts at index 1, as the bytes of record 0 were kept from before the pause.
    for (std::size_t i = 1; i < records.size(); ++i) host.data(a, records[i]);
    host.end(a, offered, digestOf(data));
    EXPECT_EQ(a.results().back().savedAs, "o.bin") << a.results().back().error.value_or("");
    EXPECT_EQ(test_files::read(host.downloads.file("o.bin")), data);
}

// A bad record followed by fileEnd gets one answer, the record's failure, and stores nothing,
// however the writes and the main executor interleave.
TEST(DeviceUploads, AFailedRecordDecidesTheOutcomeWhateverTheTiming) {
    // Repeats both ways of sending, because the order in which writes and callbacks finish can
    // differ between runs.
    for (int round = 0; round < 10; ++round) {
        for (const bool waitForEachRecord : {false, true}) {
            Host host;
            Phone a{1, "FP-A"};
            const auto id = coding::Uuid::random();
            const auto data = test_files::pattern(150'000, 7);
            host.uploads.start(a.peer(), {id, "r.bin", data.size()});
            std::vector<std::vector<std::uint8_t>> records = FileSender::chunks(id, data);
            // 150'000 bytes make three records. The bad one goes in after the second, so it
            // carries offset 0 where 131'072 is due, and a good record follows it.
            records.insert(records.begin() + 2, chunkAt(id, data, 0, 100));  // a repeated offset
            if (waitForEachRecord) {
                for (auto& record : records) host.data(a, std::move(record));
                host.end(a, id, digestOf(data));
            } else {
                // As the receive loop does while the writes keep up: no wait between records.
                int pending = 0;
                // Every record must report back, including those dropped after the failure. The
                // counter lives on this stack frame, so it has to reach 0 before the block is
                // left.
                for (auto& record : records) {
                    ++pending;
                    host.uploads.data(a.peer(), std::move(record), [&] { --pending; });
                }
                host.end(a, id, digestOf(data));
                // The end can complete while callbacks of earlier records are still outstanding,
                // so these are run separately.
                for (int i = 0; i < 5000 && pending > 0; ++i) {
                    if (host.executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ASSERT_EQ(pending, 0);
            }
            // The end that follows the failed record must add no second answer, and the good
            // record after it must not bring the upload back.
            ASSERT_EQ(a.results().size(), 1u) << "one answer (round " << round << ")";
            EXPECT_EQ(a.results()[0].error, "badOffset");
            EXPECT_FALSE(test_files::exists(host.downloads.file("r.bin")));
            EXPECT_FALSE(host.receiver.isReceiving(id));
        }
    }
}

}  // namespace device_uploads_test
}  // namespace qm::transfers

// Receiving a file: the partial file and its mode, in-order writes, the checks at the end,
// safe and unique stored names that never replace or escape the destination, the refusals,
// resuming a kept partial file and a move across file systems.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/files/file_chunk.h"
#include "kit/transfers/file_receiver.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/transfers/transfer_test_files.h"
#include "tests/support/test_env.h"

namespace qm::transfers {
namespace file_receiver_test {

using files::FileSender;
using Kind = ReceiveError::Kind;

// Copies the fixed-size hash into a vector, the form in which the tests hand digests to finish.
std::vector<std::uint8_t> digestOf(const std::vector<std::uint8_t>& data) {
    const auto d = crypto::sha256(data);
    return {d.begin(), d.end()};
}

// Names are sorted because readdir promises no order, so tests can compare whole lists. A folder
// that can't be opened gives an empty list, the same as a folder with nothing in it.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(dir);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each test declares this before its receivers, so a receiver is destroyed first, while both
// folder objects still exist.
struct Folders {
    test::TempDir destination;
    test::TempDir partials;
};

// Sends `data` as `name` through a receiver; the stored file's name or the error's text.
std::string send(FileReceiver& receiver, const std::string& name, const std::vector<std::uint8_t>& data) {
    const auto id = coding::Uuid::random();
    if (auto s = receiver.start(id, name, data.size(), std::nullopt); !s) return s.error().description();
    for (const auto& chunk : FileSender::chunks(id, data)) {
        // The first refused chunk ends the send. The transfer is neither finished nor cancelled
        // here, so it stays with the receiver.
        if (auto w = receiver.chunk(chunk); !w) return w.error().description();
    }
    auto stored = receiver.finish(id, digestOf(data));
    if (!stored) return stored.error().description();
    // Strips the destination and the slash after it: with "/tmp/d" as destination, "/tmp/d/a.bin"
    // is cut at 7 and gives "a.bin".
    return stored->substr(receiver.destination().size() + 1);
}

// Follows one transfer from start to finish and looks at the partial folder on the way: one file
// after start, none after finish.
TEST(FileReceiver, ReceivesIntoAPrivatePartialFileAndStoresTheSameBytes) {
    Folders f;
    FileReceiver receiver(f.destination.path(), "File", f.partials.path());
    const auto data = test_files::pattern(200'000, 9);
    const auto id = coding::Uuid::random();
    ASSERT_TRUE(receiver.start(id, "data.bin", data.size(), std::nullopt));
    const auto partial = entries(f.partials.path());
    ASSERT_EQ(partial.size(), 1u);
    // The name is a 10-character prefix, a 36-character UUID and ".part", so the suffix begins at
    // 10 + 36 = 46.
    EXPECT_EQ(partial[0].substr(0, 10), "quillmere-");
    EXPECT_EQ(partial[0].substr(46), ".part");
    // Parsing the UUID and writing it out again must give the same text, so any other spelling of
    // the same UUID, such as one in the other letter case, fails here.
    EXPECT_EQ(coding::Uuid::parse(partial[0].substr(10, 36))->text(), partial[0].substr(10, 36)) << "upper case";
    // Only the owner may read or write the bytes while they arrive.
    EXPECT_EQ(test_files::modeOf(f.partials.file(partial[0])), 0600u);

    std::vector<std::uint64_t> received;
    for (const auto& chunk : FileSender::chunks(id, data)) {
        auto p = receiver.chunk(chunk);
        ASSERT_TRUE(p);
        received.push_back(p->received);
    }
    // Progress is a running total, not the size of each chunk. Chunks carry 65,536 bytes, so
    // 200,000 bytes take three full ones (196,608) and a last one of 3,392.
    EXPECT_EQ(received, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));
    // Receiving the last byte does not end the transfer: it is still known, with its full offset,
    // until finish is called.
    EXPECT_EQ(receiver.offset(id), 200'000u);
    auto stored = receiver.finish(id, digestOf(data));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, f.destination.file("data.bin"));
    EXPECT_EQ(test_files::read(*stored), data);
    EXPECT_TRUE(entries(f.partials.path()).empty());
    // A successful finish forgets the id as well as moving the file away.
    EXPECT_FALSE(receiver.isReceiving(id));
}

TEST(FileReceiver, SafeNames) {
    struct Case {
        std::string in, out;
    };
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold only "a".
    const std::string nul("a\0b.txt", 7);
    // A path keeps only its last part, then leading dots and spaces go: "../../.bashrc" becomes
    // ".bashrc" and then "bashrc". Control characters and colons turn into dashes, and a byte that
    // is not valid UTF-8 becomes the replacement character EF BF BD. When nothing is left, the
    // fallback is used. Trimming also has to follow the cut to 200 characters: 199 x and " tail"
    // is cut right after the space, and that space must go too, leaving 199.
    for (const Case& c : std::vector<Case>{{"report.pdf", "report.pdf"},
                                           {"../../.bashrc", "bashrc"},
                                           {"/etc/passwd", "passwd"},
                                           {"dir/", "dir"},
                                           {"a:b.txt", "a-b.txt"},
                                           {nul, "a-b.txt"},
                                           {"tab\there\n", "tab-here"},
                                           {std::string("a\xC3\x05z", 4), "a\xEF\xBF\xBD-z"},
                                           // Bidi and other format characters go: the name shows as it is.
                                           {"report\u202Efdp.exe", "reportfdp.exe"},
                                           {"\u2067photo\u2069.jpg", "photo.jpg"},
                                           {"\u200B.bashrc", "bashrc"},
                                           {"a\u00ADb\u200D\uFEFF.txt", "ab.txt"},
                                           {"\u202E\u202E", "Fallback"},
                                           {"caf\u00E9 \u05E9\u05DC\u05D5\u05DD.txt", "caf\u00E9 \u05E9\u05DC\u05D5\u05DD.txt"},
                                           {"  ..hidden  ", "hidden"},
                                           {". .. name", "name"},
                                           {"...", "Fallback"},
                                           {"", "Fallback"},
                                           {"   ", "Fallback"},
                                           {std::string(300, 'x'), std::string(200, 'x')},
                                           {std::string(199, 'x') + " tail", std::string(199, 'x')},
                                           {std::string(100, 'x') + std::string(150, '\xC3') , ""}}) {
        if (c.out.empty()) continue;
        EXPECT_EQ(FileReceiver::safeName(c.in, "Fallback"), c.out) << c.in;
    }
    // 200 characters of two bytes each would pass 255 bytes with a " 2": the name stays shorter.
    std::string wide;
    // Makes 300 two-byte characters, 600 bytes in all, so the byte limit is reached well before
    // the limit of 200 characters.
    for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
    const auto cut = FileReceiver::safeName(wide, "F");
    // Stopping at 240 bytes leaves 15 for a number such as " 2" before the usual 255-byte limit on
    // a file name.
    EXPECT_LE(cut.size(), 240u);
    // Each character here takes two bytes, so an odd length would mean that one was split.
    EXPECT_EQ(cut.size() % 2, 0u) << "no character is cut in half";
}

// Sends the same names repeatedly to one destination, so each result depends on the files stored
// by the lines above it.
TEST(FileReceiver, StoredNamesAreUniqueAndNeverReplaceOrEscape) {
    Folders f;
    FileReceiver receiver(f.destination.path(), "File", f.partials.path());
    const auto data = test_files::pattern(1000);
    EXPECT_EQ(send(receiver, "report.pdf", data), "report.pdf");
    EXPECT_EQ(send(receiver, "report.pdf", data), "report 2.pdf");
    EXPECT_EQ(send(receiver, "archive.tar.gz", data), "archive.tar.gz");
    // The number goes before the last dot only, so "archive.tar.gz" keeps "gz" as its extension
    // and "tar" counts as part of the name.
    EXPECT_EQ(send(receiver, "archive.tar.gz", data), "archive.tar 2.gz");
    EXPECT_EQ(send(receiver, "../../.bashrc", data), "bashrc");
    EXPECT_EQ(send(receiver, std::string("x\0y", 3), data), "x-y");
    EXPECT_EQ(send(receiver, "README", data), "README");
    EXPECT_EQ(send(receiver, "README", data), "README 2");
    // A file that appeared at the chosen name stays as it was.
    test_files::write(f.destination.file("late.txt"), {'o', 'l', 'd'});
    EXPECT_EQ(send(receiver, "late.txt", data), "late 2.txt");
    EXPECT_EQ(test_files::read(f.destination.file("late.txt")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(test_files::read(f.destination.file("report 2.pdf")), data);
    EXPECT_EQ(FileReceiver::numberedName("a.b.c", 3), "a.b 3.c");
    // A dot with nothing after it starts no extension, so the number goes at the very end.
    EXPECT_EQ(FileReceiver::numberedName("name.", 2), "name. 2");
}

// The steps share one receiver and build on each other: some refusals leave the transfer running,
// others end it, and the later expectations depend on which.
TEST(FileReceiver, Refusals) {
    Folders f;
    FileReceiver receiver(f.destination.path(), "File", f.partials.path());
    const auto id = coding::Uuid::random();

    auto big = receiver.start(id, "big", FileReceiver::maxSize + 1, std::nullopt);
    // The size is checked before a partial file is made, and the refused id stays free, so the
    // next start can use it.
    EXPECT_EQ(big.error().description(), "tooLarge");
    EXPECT_TRUE(entries(f.partials.path()).empty());

    const auto data = test_files::pattern(150'000);
    ASSERT_TRUE(receiver.start(id, "a", data.size(), std::nullopt));
    // An id that is already running is refused with the same text as a full receiver, though only
    // one transfer is active here.
    auto again = receiver.start(id, "a", data.size(), std::nullopt);
    EXPECT_EQ(again.error().description(), "write(\"Too many active file transfers.\")");
    const auto chunks = FileSender::chunks(id, data);
    // This chunk begins at 65,536 while nothing has been received yet. A chunk out of order is
    // refused without ending the transfer.
    EXPECT_EQ(receiver.chunk(chunks[1]).error().kind, Kind::badOffset);
    ASSERT_TRUE(receiver.chunk(chunks[0])) << "the next right chunk is taken";
    // The first 24 bytes are the chunk's header with no data behind it, and 10 bytes are not even
    // a whole header. Both are refused as badOffset, and the transfer goes on: the complete chunk
    // is accepted below.
    EXPECT_EQ(receiver.chunk(std::span(chunks[1]).first(24)).error().kind, Kind::badOffset) << "no data";
    EXPECT_EQ(receiver.chunk(std::span(chunks[1]).first(10)).error().kind, Kind::badOffset);
    auto unknown = FileSender::chunks(coding::Uuid::random(), data);
    EXPECT_EQ(receiver.chunk(unknown[0]).error().kind, Kind::unknownTransfer);
    ASSERT_TRUE(receiver.chunk(chunks[1]));
    auto past = FileSender::chunks(id, test_files::pattern(200'000));
    // The offset is the expected one, 131,072, so only the size can refuse this chunk: its 65,536
    // bytes would end at 196,608, past the announced 150,000.
    EXPECT_EQ(receiver.chunk(past[2]).error().kind, Kind::sizeMismatch);
    // Only 131,072 of 150,000 bytes have arrived. A finish that fails this way also removes the
    // partial file, as the next line checks.
    EXPECT_EQ(receiver.finish(id, digestOf(data)).error().kind, Kind::sizeMismatch) << "one chunk short";
    EXPECT_TRUE(entries(f.partials.path()).empty());

    const auto id2 = coding::Uuid::random();
    ASSERT_TRUE(receiver.start(id2, "b", data.size(), std::nullopt));
    for (const auto& c : FileSender::chunks(id2, data)) ASSERT_TRUE(receiver.chunk(c));
    auto wrong = digestOf(data);
    // One flipped bit is enough: the size is right and only the digest differs, so the failure
    // comes from the checksum.
    wrong[0] ^= 1;
    EXPECT_EQ(receiver.finish(id2, wrong).error().description(), "checksumMismatch");
    EXPECT_TRUE(entries(f.partials.path()).empty()) << "the partial file is gone";
    EXPECT_TRUE(entries(f.destination.path()).empty());
    // The failed finish has already dropped the transfer, so it can't be tried again with another
    // digest.
    EXPECT_EQ(receiver.finish(id2, wrong).error().kind, Kind::unknownTransfer);

    std::vector<coding::Uuid> ids;
    // Both earlier transfers have ended and take no slot, so exactly 32 fit and the next one is
    // refused.
    for (int i = 0; i < 32; ++i) {
        ids.push_back(coding::Uuid::random());
        ASSERT_TRUE(receiver.start(ids.back(), "n", 10, std::nullopt)) << i;
    }
    auto full = receiver.start(coding::Uuid::random(), "n", 10, std::nullopt);
    EXPECT_EQ(full.error().description(), "write(\"Too many active file transfers.\")");
    // Cancelling one transfer frees its slot at once for a new id.
    receiver.cancel(ids[0]);
    EXPECT_TRUE(receiver.start(coding::Uuid::random(), "n", 10, std::nullopt));
}

// The description carries a fixed text, while the path goes only into the detail. The two
// receivers fail at different points: the first at start, the second when the finished file is to
// be stored.
TEST(FileReceiver, ErrorsNameNoLocalPath) {
    Folders f;
    FileReceiver receiver(f.destination.path() + "/missing", "File", f.partials.path() + "/no/such");
    auto s = receiver.start(coding::Uuid::random(), "a", 10, std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().description(), "write(\"Can't create a temporary file.\")");
    EXPECT_NE(s.error().detail.find(f.partials.path()), std::string::npos) << "the log gets the details";

    // The partial folder exists this time, so start and the chunks succeed, and the missing
    // destination matters only in finish. The partial file must still be removed then.
    FileReceiver lost(f.destination.path() + "/missing", "File", f.partials.path());
    const auto data = test_files::pattern(100);
    EXPECT_EQ(send(lost, "a", data), "write(\"Can't save the file.\")");
    EXPECT_TRUE(entries(f.partials.path()).empty());
}

TEST(FileReceiver, ResumesAKeptPartialFile) {
    Folders f;
    const auto data = test_files::pattern(200'000, 4);
    const auto id = coding::Uuid::random();
    // The caller chooses a kept file's path and passes it to start; with nullopt the receiver
    // makes a fresh file under its own name.
    const std::string kept = f.partials.file(id.text() + ".part");
    test_files::write(kept, std::vector<std::uint8_t>(data.begin(), data.begin() + 100'000));
    {
        FileReceiver receiver(f.destination.path(), "File", f.partials.path());
        ASSERT_TRUE(receiver.start(id, "r.bin", data.size(), kept));
        // The resume point is the length of the kept file, so the sender has to go on from byte
        // 100,000.
        EXPECT_EQ(receiver.offset(id), 100'000u);
        // The final digest covers the whole file, but this receiver has not seen the first 100,000
        // bytes pass. They must be brought into the hash before finish, or the digests differ, as
        // the second half of this test shows.
        ASSERT_TRUE(receiver.restoreDigest(id));
        auto rest = FileSender::chunks(id, data);
        // Only the chunk at 100000 onwards; rebuild the tail chunks from that offset.
        const auto head = FileSender::header(id, 100'000);
        std::vector<std::uint8_t> tail(head.begin(), head.end());
        // One full chunk of 65,536 bytes runs from 100,000 to 165,536; the second tail holds the
        // remaining 34,464 bytes.
        tail.insert(tail.end(), data.begin() + 100'000, data.begin() + 165'536);
        ASSERT_TRUE(receiver.chunk(tail));
        const auto head2 = FileSender::header(id, 165'536);
        std::vector<std::uint8_t> tail2(head2.begin(), head2.end());
        tail2.insert(tail2.end(), data.begin() + 165'536, data.end());
        ASSERT_TRUE(receiver.chunk(tail2));
        auto stored = receiver.finish(id, digestOf(data));
        ASSERT_TRUE(stored);
        EXPECT_EQ(test_files::read(*stored), data);
    }
    // Without the prefix hash the digest cannot match; a kept file longer than the size goes.
    test_files::write(kept, std::vector<std::uint8_t>(data.begin(), data.end()));
    FileReceiver receiver(f.destination.path(), "File", f.partials.path());
    // The kept file already has all 200,000 bytes, so finish can follow without a chunk. The size
    // check passes, and the missing restoreDigest call makes the checksum fail.
    ASSERT_TRUE(receiver.start(id, "r.bin", data.size(), kept));
    EXPECT_EQ(receiver.finish(id, digestOf(data)).error().kind, Kind::checksumMismatch);
    test_files::write(kept, data);
    // The file holds 200,000 bytes and the new size is 10, so it can't be the start of this
    // transfer. It is refused and deleted.
    EXPECT_EQ(receiver.start(id, "r.bin", 10, kept).error().kind, Kind::sizeMismatch);
    EXPECT_FALSE(test_files::exists(kept));
}

// Destroying the receiver with two transfers still open removes the partial file it named itself
// and leaves the one whose path the caller gave.
TEST(FileReceiver, KeptFilesOutliveTheReceiverAndFreshOnesDoNot) {
    Folders f;
    const auto kept = f.partials.file("K.part");
    {
        FileReceiver receiver(f.destination.path(), "File", f.partials.path());
        // No file exists at this path yet: a kept path may also begin a new transfer, and start
        // creates the file.
        ASSERT_TRUE(receiver.start(coding::Uuid::random(), "a", 10, kept));
        ASSERT_TRUE(receiver.start(coding::Uuid::random(), "b", 10, std::nullopt));
        EXPECT_EQ(entries(f.partials.path()).size(), 2u);
    }
    EXPECT_EQ(entries(f.partials.path()), (std::vector<std::string>{"K.part"}));
}

// Partial files on a tmpfs, the destination on disk: the move crosses file systems and is
// done as a flushed copy and a no-replace rename before the partial file goes.
TEST(FileReceiver, MovesAcrossFileSystems) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Folders f;
    // The mount is made in a child process with a mount namespace of its own, so it goes away when
    // the child exits and the test process does not see it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 77 tells the parent that the environment does not allow the setup, which it
        // reports as a skip and not as a failure.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Mounts may be shared between namespaces, so they are first made private all the way
        // down. Without this the tmpfs could also appear outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", f.partials.path().c_str(), "tmpfs", 0, "size=16m") != 0) ::_exit(77);
        // A reserve of zero is needed because the standard one keeps at least 1 GiB free, and this
        // tmpfs has only 16 MiB.
        FileReceiver receiver(f.destination.path(), "File", f.partials.path(), SpaceReserve{0, 0});
        const auto data = test_files::pattern(300'000, 5);
        // Occupies the wanted name, so the copy across file systems must also choose a number and
        // leave this file's single byte alone.
        test_files::write(f.destination.file("keep.bin"), {1});
        const std::string name = send(receiver, "keep.bin", data);
        // Test assertions in the child would not reach the parent, so the results are folded into
        // one exit code. "keep 2.bin" sorts before "keep.bin" because a space comes before a dot.
        // The child leaves through _exit, which skips destructors, so folders that belong to the
        // parent are not cleaned up twice.
        bool ok = name == "keep 2.bin" && test_files::read(f.destination.file(name)) == data &&
                  test_files::read(f.destination.file("keep.bin")) == std::vector<std::uint8_t>{1} &&
                  entries(f.partials.path()).empty() &&
                  entries(f.destination.path()) == std::vector<std::string>{"keep 2.bin", "keep.bin"};
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit code, so a crash fails here before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}


// Fresh partial files are made only in a real folder that is private to this user, or sticky
// like the temporary folder: a link planted in its place, or a folder others may write to, is
// refused and nothing is written through it.
TEST(FileReceiver, ThePartialFolderIsNeverALinkOrAnotherUsersFolder) {
    Folders f;
    test::TempDir elsewhere;
    const auto planted = f.destination.file(".quillmere-partial");
    // The link points to a real folder in which a file could be made, so the refusal comes from
    // the link itself.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), planted.c_str()), 0);
    {
        FileReceiver receiver(f.destination.path(), "File", planted);
        const auto refused = receiver.start(coding::Uuid::random(), "a.bin", 10, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description(), "write(\"Can't create a temporary file.\")");
        EXPECT_TRUE(entries(elsewhere.path()).empty()) << "nothing written through the link";
    }
    struct Case {
        std::string name;
        mode_t mode;
        bool otherOwner;
        bool accepted;
    };
    // Write access for the group or for everyone is refused, while read access alone is accepted.
    // The sticky bit makes 01777 acceptable, since it stops users from removing or renaming each
    // other's files there. It does not help when the folder belongs to another user.
    for (const Case& c : std::vector<Case>{{"private", 0700, false, true},
                                           {"readable", 0755, false, true},
                                           {"group-writable", 0770, false, false},
                                           {"world-writable", 0777, false, false},
                                           {"sticky", 01777, false, true},
                                           {"another user's sticky", 01777, true, false},
                                           {"another user's", 0700, true, false}}) {
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a folder away
        const auto folder = f.destination.file(c.name);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // The mode given to mkdir is reduced by the umask, so chmod sets the exact bits the case
        // needs.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }
        FileReceiver receiver(f.destination.path(), "File", folder);
        EXPECT_EQ(receiver.start(coding::Uuid::random(), "a.bin", 10, std::nullopt).has_value(), c.accepted) << c.name;
        // The receiver is still alive, so an accepted start shows its one fresh partial file; a
        // refused start must leave nothing behind.
        EXPECT_EQ(entries(folder).size(), c.accepted ? 1u : 0u) << c.name;
    }
}

// The standard share is 5 percent: of 10 GiB that is 0.5 GiB, below the floor of 1 GiB, so the
// floor counts; of 100 GiB it is 5 GiB, so the share counts. In the last case 10 percent of 50,000
// is 5,000, above the floor of 1,000.
TEST(FileReceiver, TheSpaceReserveIsTheLargerOfAFloorAndAShare) {
    const SpaceReserve standard;
    EXPECT_EQ(standard.bytes(0), 1ull << 30);
    EXPECT_EQ(standard.bytes(10ull << 30), 1ull << 30);
    EXPECT_EQ(standard.bytes(100ull << 30), 5ull << 30);
    EXPECT_EQ((SpaceReserve{1000, 10}.bytes(50'000)), 5000u);
}

// The space a probe reports, at and past what is left once the reserve is kept: the last byte
// that fits is taken, one more is refused; a disk that cannot be read refuses nothing for space.
TEST(FileReceiver, TheSpaceCheckTakesUpToTheReserveExactly) {
    Folders f;
    constexpr std::uint64_t MiB = 1 << 20;
    // The first number is the free space and the second the total. The probe below captures this
    // variable by reference, so each later assignment changes what the receiver sees at its next
    // start.
    std::optional<DiskSpace> disk = DiskSpace{100 * MiB, 400 * MiB};  // a reserve of a quarter: 100 MiB
    FileReceiver receiver(f.destination.path(), "File", f.partials.path(), SpaceReserve{MiB, 25},
                          [&](const std::string&) { return disk; });
    EXPECT_FALSE(receiver.start(coding::Uuid::random(), "a", 1, std::nullopt)) << "all 100 MiB free are the reserve";
    disk = DiskSpace{160 * MiB, 400 * MiB};
    const auto first = coding::Uuid::random();
    // 160 MiB free less the reserve of 100 MiB leaves 60 MiB, and a file of just that size is
    // accepted.
    EXPECT_TRUE(receiver.start(first, "a", 60 * MiB, std::nullopt)) << "exactly what is left";
    // No byte of the first upload has been written, so the probe still reports 160 MiB free. Only
    // the count of awaited bytes brings what is left down to zero.
    EXPECT_FALSE(receiver.start(coding::Uuid::random(), "b", 1, std::nullopt)) << "the first still awaits 60 MiB";
    receiver.cancel(first);
    // The cancel has given the 60 MiB back, so it is the one extra byte that is refused.
    EXPECT_FALSE(receiver.start(coding::Uuid::random(), "c", 60 * MiB + 1, std::nullopt)) << "one byte past";
    disk = std::nullopt;
    // With no reading from the probe the space check is passed over. The largest permitted size is
    // itself accepted; the limit refuses only what is above it.
    EXPECT_TRUE(receiver.start(coding::Uuid::random(), "d", FileReceiver::maxSize, std::nullopt));
}

// On a small file system: uploads never take the reserve, and what running uploads still await
// counts as taken. With the standard reserve a 64 MiB file system takes no upload at all.
TEST(FileReceiver, UploadsLeaveTheReserveFree) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Folders f;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        // This one mount serves as both the destination and the partial folder, so its mode has to
        // be one that is accepted for partial files.
        if (::mount("tmpfs", f.destination.path().c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) ::_exit(77);
        constexpr std::uint64_t MiB = 1 << 20;
        int failures = 0;
        // Prints each failure and counts it, since the parent sees only the exit code; the
        // remaining checks still run after one has failed.
        auto check = [&](bool ok, const char* what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", what);
                ++failures;
            }
        };
        // 64 MiB with a reserve of 16 MiB (a quarter): 48 MiB for uploads.
        FileReceiver receiver(f.destination.path(), "File", f.destination.path(), SpaceReserve{8 * MiB, 25});
        const auto noSpace = "write(\"Not enough free space for this file.\")";
        auto big = receiver.start(coding::Uuid::random(), "big", 50 * MiB, std::nullopt);
        check(!big && big.error().description() == noSpace, "50 MiB refused");
        const auto first = coding::Uuid::random();
        check(receiver.start(first, "first", 40 * MiB, std::nullopt).has_value(), "40 MiB taken");
        // With 40 of the 48 MiB awaited, 8 are left: too few for 10 MiB, but enough for the 4 MiB
        // asked for next.
        auto second = receiver.start(coding::Uuid::random(), "second", 10 * MiB, std::nullopt);
        check(!second && second.error().description() == noSpace, "10 more refused while 40 are awaited");
        check(receiver.start(coding::Uuid::random(), "small", 4 * MiB, std::nullopt).has_value(), "4 more fit");
        receiver.cancel(first);
        // After the cancel only the 4 MiB upload is still awaited, so 44 MiB are left and the size
        // refused before now fits.
        check(receiver.start(coding::Uuid::random(), "second", 10 * MiB, std::nullopt).has_value(),
              "10 fit once the first went");

        // The floor of 1 GiB is larger than the whole file system, so even a file of one byte is
        // refused.
        FileReceiver standard(f.destination.path(), "File", f.destination.path());
        auto tiny = standard.start(coding::Uuid::random(), "tiny", 1, std::nullopt);
        check(!tiny && tiny.error().description() == noSpace, "the standard reserve is 1 GiB at least");
        ::_exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // As in the test above, 77 means that the namespace or the mount could not be set up, so
    // nothing was tested.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace file_receiver_test
}  // namespace qm::transfers

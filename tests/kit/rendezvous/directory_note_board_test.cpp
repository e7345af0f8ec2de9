/*
 * Covers a note board that keeps each note as a file in a folder, together with the in-memory
 * board and the stores for the secrets. Sealed presences and knocks are ordinary notes whose names
 * are derived from a secret, so holders of the same secret find them without a list. Several tests
 * open separate board objects on one folder, because the files are what real users of a board have
 * in common. Others plant links, FIFOs and folders among the notes, run a Python peer, or kill a
 * forked child in the middle of a save.
 */
#include "kit/rendezvous/directory_note_board.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/rendezvous/in_memory_rendezvous.h"
#include "kit/rendezvous/secret_stores.h"
#include "kit/runtime/manual_executor.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/secret_store/memory_secret_store.h"
#include "tests/kit/rendezvous/board_test_support.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rendezvous {
namespace {

using board_test::await;
using board_test::toHex;

namespace fs = std::filesystem;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs a task of the board to its end on a private executor.
struct BoardFolder {
    test::TempDir dir;
    // The board sits one level below the temporary directory, so a note that escaped it would land
    // in dir, where tests can look for it. It is initialised from dir and must stay below it.
    std::string folder = dir.file("board");
    BoardFolder() { fs::create_directory(folder); }
    // Sorted, because directory_iterator promises no order.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(DirectoryNoteBoard, NoteNamesBecomeSafeFileNames) {
    const std::string record(40, 'a');
    struct Case {
        std::string name;
        std::optional<std::string> file;
    } cases[] = {
        {record, record},
        {"quillmere-account-network", "x-7175696c6c6d6572652d6163636f756e742d6e6574776f726b"},
        {std::string(40, 'A'), std::nullopt},  // upper case is no record name: encoded (checked below)
        {"../etc", std::nullopt},
        {"a/b", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {".hidden", std::nullopt},
        {"", std::nullopt},
        {"tab\there", std::nullopt},
        {std::string(201, 'n'), std::nullopt},
    };
    // A record name of 40 lower-case characters is kept as it is. Other accepted names become "x-"
    // and two hexadecimal digits a byte: "quillmere-account-network" begins 71 75 for "q" and "u".
    // The slashes, leading dots, tab, empty name and 201 characters are refused outright.
    for (const auto& c : cases) {
        const auto file = DirectoryNoteBoard::fileName(c.name);
        if (c.name == std::string(40, 'A')) {
            ASSERT_TRUE(file);
            EXPECT_TRUE(file->starts_with("x-"));
        } else {
            EXPECT_EQ(file, c.file) << c.name;
        }
        // Listing a folder relies on this reverse mapping, so it has to be exact and each note may
        // have one spelling only. That is why "x-4A" is rejected below although it decodes to a
        // letter, and "x-2e2e2f" because it decodes to "../".
        if (file) {
            EXPECT_EQ(DirectoryNoteBoard::noteName(*file), c.name);
        }
    }
    // Files that are no note: temporary files, a second spelling, bad hexadecimal.
    for (const std::string& file : std::vector<std::string>{".tmp-01", "x-", "x-4", "x-zz", "x-2e2e2f", "x-414", "x-4A", std::string(39, 'a'), "notes.txt"})
        EXPECT_EQ(DirectoryNoteBoard::noteName(file), std::nullopt) << file;
}

TEST(DirectoryNoteBoard, StoresReplacesCreatesOnceAndRemoves) {
    BoardFolder board;
    DirectoryNoteBoard notes(board.folder);
    EXPECT_TRUE(await(notes.write({})));
    EXPECT_FALSE(notes.folderReady());  // an empty write touches nothing

    // One note of each file naming: "alpha" is encoded, and the 40-character name is used
    // directly.
    ASSERT_TRUE(await(notes.write({{"alpha", bytes("one")}, {std::string(40, 'b'), bytes("two")}})));
    ASSERT_TRUE(await(notes.write({{"alpha", bytes("three")}})));
    auto all = await(notes.allNotes());
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::map<std::string, Bytes>{{"alpha", bytes("three")}, {std::string(40, 'b'), bytes("two")}}));
    for (const auto& file : board.files()) {
        struct stat st {};
        ASSERT_EQ(::stat((board.folder + "/" + file).c_str(), &st), 0);
        // The mask drops the file-type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    struct stat folder {};
    ::stat(board.folder.c_str(), &folder);
    // The fixture made the folder with default permissions, so under a usual umask this shows the
    // board narrowing it to the owner.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Losing to an existing note is a normal answer, false, and not an error. The stored bytes
    // stay as they were.
    EXPECT_EQ(await(notes.create("alpha", bytes("other"))).value(), false);
    EXPECT_EQ(await(notes.allNotes())->at("alpha"), bytes("three"));
    EXPECT_EQ(await(notes.create("beta", bytes("b"))).value(), true);

    // Removing a note that isn't there counts as success, so a removal can be repeated.
    ASSERT_TRUE(await(notes.remove({"alpha", "missing"})));
    EXPECT_EQ(await(notes.allNotes())->count("alpha"), 0u);
    // A note that cannot be removed (here a folder in its place) is reported, not passed over.
    fs::create_directory(board.folder + "/" + *DirectoryNoteBoard::fileName("stuck"));
    auto removed = await(notes.remove({"stuck", "beta"}));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, RendezvousError::Kind::unavailable);
    // Nor is a note that cannot be written: its place is taken by a folder.
    EXPECT_FALSE(await(notes.write({{"stuck", bytes("x")}})));
    // Clears the obstacle, so that the listing at the end sees plain notes.
    fs::remove(board.folder + "/" + *DirectoryNoteBoard::fileName("stuck"));

    // Names that would leave the folder are refused and write nothing.
    EXPECT_EQ(await(notes.write({{"../escape", bytes("x")}})).error(), RendezvousError::badRecord());
    EXPECT_EQ(await(notes.create("../escape", bytes("x"))).error(), RendezvousError::badRecord());
    EXPECT_EQ(await(notes.remove({"../escape"})).error(), RendezvousError::badRecord());
    // The folder's parent is dir, so "../escape" would have appeared exactly here.
    EXPECT_FALSE(fs::exists(board.dir.file("escape")));
    for (const auto& file : board.files()) EXPECT_NE(file.front(), '.') << "temporary file left: " << file;
}

TEST(DirectoryNoteBoard, ExactlyOneOfManyConcurrentCreatorsWins) {
    BoardFolder board;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        const std::string name = "marker-" + std::to_string(round);
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                // Each thread has its own board object, so no lock inside one object could pick
                // the winner. The decision has to come from the file system.
                DirectoryNoteBoard own(board.folder);
                auto created = own.createNote(name, bytes("creator " + std::to_string(i)));
                // An error and a lost race both add nothing. The total is therefore 1 only if one
                // creator succeeded and no other believed it had.
                if (created && *created) ++winners;
            });
        }
        for (auto& t : threads) t.join();
        // All threads are joined by now, so the count is final.
        EXPECT_EQ(winners.load(), 1) << name;
    }
}

TEST(DirectoryNoteBoard, ReadingSkipsLinksFifosAndBrokenNotes) {
    BoardFolder board;
    DirectoryNoteBoard notes(board.folder);
    const auto secret = PresenceSecret::random();
    Knock knock{{"192.168.1.9:47021"}, coding::Uuid::random(), coding::Date::now(), std::nullopt};
    ASSERT_TRUE(await(notes.knock(knock, secret)));

    // A secret whose knock slot is a FIFO (a reader that opened it blocking would hang), one
    // whose slot links to a real knock elsewhere, and one with a truncated note.
    const auto fifoSecret = PresenceSecret::random(), linkSecret = PresenceSecret::random(),
               shortSecret = PresenceSecret::random();
    // The FIFO takes the very name the board looks up for this secret, so the reader can't avoid
    // meeting it.
    ASSERT_EQ(::mkfifo((board.folder + "/" + fifoSecret.recordName(knockKind)).c_str(), 0600), 0);
    {
        // A second board on the parent folder writes a genuine knock for linkSecret. The link's
        // target would open without trouble, so the knock can be missing only because links aren't
        // followed.
        DirectoryNoteBoard elsewhere(board.dir.path());
        ASSERT_TRUE(await(elsewhere.knock(knock, linkSecret)));
        fs::create_symlink(board.dir.file(linkSecret.recordName(knockKind)),
                           board.folder + "/" + linkSecret.recordName(knockKind));
    }
    {
        const auto full = *shortSecret.seal(knock, knockKind);
        // Keeps the first 20 bytes of a sealed knock, so the file is regular and readable but
        // can't be opened with the secret.
        std::ofstream(board.folder + "/" + shortSecret.recordName(knockKind), std::ios::binary)
            .write(reinterpret_cast<const char*>(full.data()), 20);
    }
    auto found = await(notes.knocks({fifoSecret, secret, linkSecret, shortSecret}));
    ASSERT_TRUE(found);
    // One bad slot must not spoil the others: of four secrets, the intact one still gives its
    // knock.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().second, knock);

    auto all = await(notes.allNotes());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->count(fifoSecret.recordName(knockKind)), 0u);
    EXPECT_EQ(all->count(linkSecret.recordName(knockKind)), 0u);
    EXPECT_EQ(all->count(secret.recordName(knockKind)), 1u);

    // A presence note that does not open is an error, not an absent note.
    std::ofstream(board.folder + "/" + shortSecret.recordName(presenceKind)) << "garbage that is long enough to try";
    // presence is stricter than knocks, which passes over a broken note. A secret without any
    // note, checked next, is a success holding nothing.
    EXPECT_EQ(await(notes.presence(shortSecret)).error(), RendezvousError::badRecord());
    EXPECT_EQ(await(notes.presence(PresenceSecret::random())).value(), std::nullopt);
}

TEST(DirectoryNoteBoard, AFolderRemovedUnderneathIsReportedAfterOneRetry) {
    BoardFolder board;
    DirectoryNoteBoard notes(board.folder);
    ASSERT_TRUE(await(notes.write({{"one", bytes("1")}})));
    // The board now counts its folder as prepared, which is the state the removal below makes
    // untrue.
    EXPECT_TRUE(notes.folderReady());
    const auto before = board.dir.file("sibling");
    std::ofstream(before) << "untouched";

    fs::remove_all(board.folder);
    auto written = await(notes.write({{"two", bytes("2")}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, RendezvousError::Kind::unavailable);
    // The system's reason is kept in the error text, so a person can see that the folder is
    // missing.
    EXPECT_NE(written.error().text.find("No such file or directory"), std::string::npos) << written.error().text;
    // The flag is dropped again, so the board has to look at the folder anew. The writes at the
    // end succeed through this same object.
    EXPECT_FALSE(notes.folderReady());
    EXPECT_FALSE(fs::exists(board.folder));  // not silently made again
    // Lists the parent directory: just the sibling is left, so the failed write made neither a
    // board nor a stray file there. With one name expected, order doesn't matter.
    EXPECT_EQ(std::vector<std::string>({"sibling"}), [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(board.dir.path())) names.push_back(e.path().filename());
        return names;
    }());
    // Reading a missing folder is an empty board; a folder put back is used again.
    EXPECT_TRUE(await(notes.allNotes())->empty());
    fs::create_directory(board.folder);
    EXPECT_TRUE(await(notes.write({{"two", bytes("2")}})));
    EXPECT_TRUE(await(notes.create("three", bytes("3"))).value());
}

TEST(DirectoryNoteBoard, WithoutAFolderNothingIsWrittenAndTheCheckFails) {
    DirectoryNoteBoard notes(std::nullopt);
    const auto signedOut = RendezvousError::unavailable("No note board is set up.");
    // Every operation that needs the folder gives this same error, so a caller can treat an unset
    // board alike wherever it meets it.
    EXPECT_EQ(notes.availability().error(), signedOut);
    EXPECT_EQ(await(selfCheck(notes)).error(), signedOut);
    EXPECT_EQ(await(notes.publish({}, {PresenceSecret::random()})).error(), signedOut);
    EXPECT_EQ(await(notes.allNotes()).error(), signedOut);
    // Asking for no secrets needs no lookup, so it succeeds with an empty list even without a
    // folder.
    EXPECT_TRUE(await(notes.knocks({})).value().empty());
}

TEST(DirectoryNoteBoard, SelfCheckPassesAndLeavesNoTestNote) {
    BoardFolder board;
    DirectoryNoteBoard notes(board.folder);
    auto lines = await(selfCheck(notes));
    ASSERT_TRUE(lines);
    // Pins the report line by line, in the order in which the steps run.
    EXPECT_EQ(*lines, (std::vector<std::string>{"note board: available", "presence: written",
                                                "presence: read back and opened",
                                                "knock: written, read back and opened", "push subscription: saved",
                                                "test notes: deleted"}));
    // The check writes real notes to the board, so it has to take them away again or later readers
    // would find them.
    EXPECT_TRUE(board.files().empty());
}

TEST(DirectoryNoteBoard, ConfiguredFolderComesFromTheEnvironmentThenTheFile) {
    test::TempDir home;
    fs::create_directories(home.file("quillmere"));
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before it is read. The space after /srv/board is deliberate: the value must come back
    // trimmed.
    std::ofstream(home.file("quillmere/host.conf")) << "relay_base = https://relay.example\nnote_board = /srv/board \n";
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    ::unsetenv("QUILLMERE_NOTE_BOARD");
    EXPECT_EQ(DirectoryNoteBoard::configuredFolder(), "/srv/board");
    ::setenv("QUILLMERE_NOTE_BOARD", "/tmp/other", 1);
    // The file still says /srv/board at this point, so the variable wins over it.
    EXPECT_EQ(DirectoryNoteBoard::configuredFolder(), "/tmp/other");
    ::unsetenv("QUILLMERE_NOTE_BOARD");
    // Opening the stream truncates the file, so the note_board line is gone and neither source
    // names a folder.
    std::ofstream(home.file("quillmere/host.conf")) << "relay_base = https://relay.example\n";
    EXPECT_EQ(DirectoryNoteBoard::configuredFolder(), std::nullopt);
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(DirectoryNoteBoard, APhoneReadsOurPresenceNotesAndWritesKnocksWeRead) {
    QM_REQUIRE_PROGRAM("python3");
    BoardFolder board;
    DirectoryNoteBoard notes(board.folder);
    const auto secret = PresenceSecret::random();
    Presence presence;
    presence.endpoints = {{"192.168.1.20", 47020, reach::ReachableEndpoint::Kind::lan}};
    presence.meshCandidates = {"192.168.1.20:47200"};
    presence.updated = coding::Date::now();
    ASSERT_TRUE(await(notes.publish(presence, {secret})));

    const std::string peer = qm::test::sourcePath("tests/kit/rendezvous/oracles/board_peer.py");
    // The peer is a separate program that gets the raw secret as hexadecimal, with the kinds and
    // the name prefix as arguments. It reads the note from the folder alone, so both sides must
    // agree on the stored format.
    auto check = test::run({"python3", peer, "check", board.folder, toHex(secret.raw()), std::string(presenceKind),
                            std::string(knockKind), std::string(recordNamePrefix)});
    // Status 3 is how the peer says it can't run here. Any other non-zero status is a failure.
    if (check.exit_status == 3) GTEST_SKIP() << check.output;
    ASSERT_EQ(check.exit_status, 0) << check.output;
    EXPECT_NE(check.output.find(R"("asleep":false)"), std::string::npos) << check.output;

    const auto nonce = coding::Uuid::random();
    auto knock = test::run({"python3", peer, "knock", board.folder, toHex(secret.raw()), std::string(knockKind),
                            std::string(recordNamePrefix), nonce.text(), "800000000.5"});
    ASSERT_EQ(knock.exit_status, 0) << knock.output;
    // The random secret has no knock in the folder and must add nothing, so the single result
    // belongs to the second secret.
    auto found = await(notes.knocks({PresenceSecret::random(), secret}));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().second.nonce, nonce);
    // The half second has to survive the trip. It is exact in binary floating point, so plain
    // equality holds.
    EXPECT_EQ(found->front().second.sent, coding::Date{800000000.5});
    EXPECT_EQ(found->front().second.vpnCandidates, std::vector<std::string>{"10.77.0.9:47200"});
}

TEST(DirectoryNoteBoard, TheWatchReportsOthersNotesOnce) {
    BoardFolder board;
    DirectoryNoteBoard watched(board.folder);
    // Atomic because the callback may run on a thread other than this one.
    std::atomic<int> calls{0};
    ASSERT_TRUE(watched.subscribeToChanges([&] { ++calls; }));
    DirectoryNoteBoard writer(board.folder);
    ASSERT_TRUE(writer.save({{"a", bytes("1")}, {"b", bytes("2")}}));
    // Polls for at most 50 x 20 ms, one second, and stops at the first call. The fixed pause that
    // follows gives a second call time to show up.
    for (int i = 0; i < 50 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.load(), 1);  // one burst, one call
    watched.stopWatching();
    ASSERT_TRUE(writer.save({{"c", bytes("3")}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Written after stopWatching, so the count must not move.
    EXPECT_EQ(calls.load(), 1);
}

TEST(InMemoryRendezvous, SharesTheBoardsNamingAndWaitsOnlyOnRendezvousOperations) {
    runtime::ManualExecutor executor;
    InMemoryRendezvous board(std::chrono::milliseconds(500));
    const auto a = PresenceSecret::random(), b = PresenceSecret::random();
    std::optional<Result<std::optional<Presence>>> read;
    std::optional<Result<std::map<std::string, Bytes>>> all;
    // The coroutine takes everything as parameters and captures nothing. Parameters are kept in
    // its frame, while captures would live in the lambda object, which is gone at the end of this
    // statement, before the coroutine resumes.
    runtime::spawn(executor, [](InMemoryRendezvous& board, PresenceSecret a, PresenceSecret b, auto& read,
                                auto& all) -> runtime::Task<void> {
        Presence p;
        p.meshCandidates = {"10.0.0.1:1"};
        std::vector<PresenceSecret> both{a, b};
        (void)co_await board.publish(p, both);
        read.emplace(co_await board.presence(a));
        all.emplace(co_await board.allNotes());
    }(board, a, b, read, all));
    executor.runReady();
    EXPECT_FALSE(read);
    // publish and presence wait 500 ms each, one after the other, so 999 ms is one short of both
    // ending.
    executor.advance(std::chrono::milliseconds(999));
    executor.runReady();
    EXPECT_FALSE(read);  // two delayed operations: a second and no less
    executor.advance(std::chrono::milliseconds(1));
    executor.runReady();
    // Checks three layers in turn: the read has finished, it succeeded, and it found a presence.
    ASSERT_TRUE(read && *read && **read);
    ASSERT_TRUE(all);  // the board operation answers without the delay
    // publish was given two secrets and wrote one note for each, under names of their own.
    EXPECT_EQ(all->value().size(), 2u);
    EXPECT_EQ(all->value().count(b.recordName(presenceKind)), 1u);
    // await runs this on a fresh executor.
    EXPECT_TRUE(await(board.create("m", bytes("1"))).value());
    EXPECT_FALSE(await(board.create("m", bytes("2"))).value());
    EXPECT_EQ(board.storedRecords().at("m"), bytes("1"));
}

TEST(SecretStores, PresenceSecretsReplaceInOneStepAndTheAccountKeyIsOnlyAdded) {
    auto memory = std::make_shared<secret_store::MemorySecretStore>();
    PresenceSecretStore presence(std::string(PresenceSecretStore::hostService), memory);
    const auto first = PresenceSecret::random(), second = PresenceSecret::random();
    EXPECT_EQ(presence.save(first, "phone"), 0);
    EXPECT_EQ(presence.save(second, "phone"), 0);
    EXPECT_EQ(presence.load("phone"), second);
    // Two saves under one account leave a single entry, so the second replaced the first instead
    // of standing beside it.
    EXPECT_EQ(memory->list(PresenceSecretStore::hostService).accounts, std::vector<std::string>{"phone"});
    presence.remove("phone");
    EXPECT_EQ(presence.load("phone"), std::nullopt);
    // Writes through the underlying store, past the checks in PresenceSecretStore. A value of 31
    // bytes is one short of a secret and is read as none.
    memory->write({std::string(PresenceSecretStore::hostService), "short", {}}, Bytes(31, 1));
    EXPECT_EQ(presence.load("short"), std::nullopt);

    SyncedKeyStore keys(std::string(SyncedKeyStore::accountNetworkService), memory);
    EXPECT_EQ(keys.load(), std::nullopt);
    EXPECT_EQ(keys.save(first), 0);
    // Unlike a presence secret, the account key isn't replaced: the second save reports a
    // duplicate and the first key stays.
    EXPECT_EQ(keys.save(second), secret_store::status_duplicate_item);
    EXPECT_EQ(keys.load(), first);
    // Overwrites the entry that keys reads, showing that its account name is "v1". A value of the
    // wrong length again counts as no key.
    memory->write({std::string(SyncedKeyStore::accountNetworkService), "v1", {}}, Bytes(16, 1));
    EXPECT_EQ(keys.load(), std::nullopt);
}

// A process killed at any moment while saving a phone's secret leaves the old or the new one.
TEST(SecretStores, AKilledSaveLeavesTheOldOrTheNewSecret) {
    test::TempDir dir;
    // Each secret is a single repeated byte, so a mixture of the two would equal neither.
    const auto oldSecret = *PresenceSecret::make(Bytes(32, 0x11));
    const auto newSecret = *PresenceSecret::make(Bytes(32, 0x22));
    auto store = std::make_shared<secret_store::FileSecretStore>(dir.file("secrets"));
    PresenceSecretStore presence(std::string(PresenceSecretStore::hostService), store);
    ASSERT_EQ(presence.save(oldSecret, "phone"), 0);
    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child alternates the two secrets until it is killed and never leaves this loop,
            // so it can't carry on with the parent's tests.
            for (;;) {
                presence.save(newSecret, "phone");
                presence.save(oldSecret, "phone");
            }
        }
        // The delay grows from 200 to 5543 microseconds over the 40 rounds, so the kill lands at
        // different points of a save. SIGKILL can't be caught, so the child gets no chance to tidy
        // up.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 137 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Read after waitpid has returned, when the child can no longer write. What is found also
        // serves as the starting state of the next round.
        const auto left = presence.load("phone");
        ASSERT_TRUE(left) << "round " << round;
        EXPECT_TRUE(*left == oldSecret || *left == newSecret) << "round " << round;
    }
}

}  // namespace
}  // namespace qm::rendezvous

// The note board as a folder that the person's computers share: one private file per note in a
// private folder, created exclusively (of two creators of one name exactly one wins), replaced by
// rename, removed by unlink, and watched with inotify so that a new note wakes the host at once.
// The folder comes from the "note_board" line of the host's configuration file or, for tests,
// QUILLMERE_NOTE_BOARD; without one the board is unavailable ("No note board is set up.").
//
// File names: a note named by 40 lower-case hexadecimal characters (every record name) is the
// file of that name; any other valid name is "x-" followed by its bytes in hexadecimal. Names
// that are empty, longer than 200 bytes, hold '/', a control character, or are "." / ".." or
// begin with '.' are refused (badRecord). Reading skips files of other names (temporary files
// begin with '.'), links, FIFOs and anything else that is not a regular file, and notes larger
// than `noteLimit`.
//
// Operations run on the caller's executor and touch only the folder; the readiness flag is
// behind a mutex. The watch runs on a thread of its own and calls its handler there.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kit/rendezvous/shared_note_board.h"

namespace qm::rendezvous {

class DirectoryNoteBoard final : public SharedNoteBoard {
public:
    static constexpr std::string_view environmentVariable = "QUILLMERE_NOTE_BOARD";
    static constexpr std::string_view fileKey = "note_board";
    static constexpr std::string_view notSignedInText = "No note board is set up.";
    static constexpr std::size_t noteLimit = 256 * 1024;
    static constexpr std::size_t nameLimit = 200;

    // A board on `folder`; none makes an unavailable board. Touches nothing.
    explicit DirectoryNoteBoard(std::optional<std::string> folder);
    ~DirectoryNoteBoard() override;
    DirectoryNoteBoard(const DirectoryNoteBoard&) = delete;
    DirectoryNoteBoard& operator=(const DirectoryNoteBoard&) = delete;

    // The folder this process is configured with: the environment's value, else the file's.
    static std::optional<std::string> configuredFolder();

    const std::optional<std::string>& folder() const { return folder_; }

    // The file name of a note, or none when the name is refused.
    static std::optional<std::string> fileName(std::string_view noteName);
    // The note name a file stands for, or none for files that are no note.
    static std::optional<std::string> noteName(std::string_view fileName);

    // Success, or unavailable with the reason.
    Result<Done> availability() const override;
    runtime::Task<Result<Done>> checkAvailability() override;
    // A folder only the person's computers share.
    bool reachesPhones() const override { return false; }

    runtime::Task<Result<Done>> publish(Presence presence, std::vector<PresenceSecret> secrets) override;
    runtime::Task<Result<std::optional<Presence>>> presence(PresenceSecret secret) override;
    runtime::Task<Result<Done>> knock(Knock knock, PresenceSecret secret) override;
    runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> knocks(
        std::vector<PresenceSecret> secrets) override;

    runtime::Task<Result<std::map<std::string, Bytes>>> allNotes() override;
    runtime::Task<Result<Done>> write(std::map<std::string, Bytes> notes) override;
    runtime::Task<Result<bool>> create(std::string name, Bytes note) override;
    runtime::Task<Result<Done>> remove(std::vector<std::string> names) override;

    // Starts (or restarts) the folder watch: `onChange` runs on the watch's thread once per burst
    // of new or replaced notes. Fails when the folder cannot be prepared or watched.
    Result<Done> subscribeToChanges(std::function<void()> onChange) override;
    void stopWatching() override;
    runtime::Task<Result<Done>> proveWatch() override;
    runtime::Task<Result<Done>> removeRendezvousNotes(PresenceSecret secret) override;

    // Whether this instance has prepared the folder; exposed for tests.
    bool folderReady() const;

    // The synchronous steps under the operations, for tools and the fuzz target.
    Result<std::map<std::string, Bytes>> readAll() const;
    Result<std::optional<Bytes>> readNote(std::string_view name) const;
    Result<Done> save(const std::map<std::string, Bytes>& notes);
    Result<bool> createNote(const std::string& name, const Bytes& note);
    Result<Done> removeNotes(const std::vector<std::string>& names);

private:
    Result<Done> prepareFolder();
    Result<Done> saveOnce(const std::map<std::string, Bytes>& notes, bool& folderVanished);
    std::string path(const std::string& file) const { return *folder_ + "/" + file; }

    std::optional<std::string> folder_;
    mutable std::mutex mutex_;
    bool ready_ = false;

    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace qm::rendezvous

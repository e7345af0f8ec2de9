// The private request folder through which the command line's request mode and the running host
// of the same user meet: one ".request" file holding a signed administrator invite, answered by
// one ".answer" file. Owner-only files written whole under a fresh name and linked into place,
// read bounded and only when private. Plain functions; any thread; no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/pairing/administrator_invite.h"

namespace qm::host::invite_requests {

inline constexpr std::size_t messageLimit = 8192;
inline constexpr std::size_t listingLimit = 16;
inline constexpr std::chrono::seconds staleAfter{120};

inline constexpr std::string_view refusalText =
    "Request refused. Check enrollment, sharing and the request deadline.";
inline constexpr std::string_view notPrivateText = "Invite request directory must be private to its owner.";
inline constexpr std::string_view fileExistsText = "Could not create a new private file.";
inline constexpr std::string_view invalidFileText = "Invalid private file.";
inline constexpr std::string_view tooLargeText = "Invite message is too large.";

// A failure's text, exactly as the user is shown it.
struct Failure {
    std::string message;
};

// Bytes, or why there are none.
struct Read {
    std::string bytes;
    std::optional<Failure> failure;
};

// The host's answer to one request; unset members are left out of its JSON.
struct Answer {
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> addresses;
    std::optional<std::vector<std::string>> enrollmentCandidates;
    std::optional<std::string> error;

    static Answer refusal() { return {std::nullopt, std::nullopt, std::nullopt, std::string(refusalText)}; }
    // Compact JSON with the set members in the order name, addresses, enrollmentCandidates, error.
    std::string json() const;
    // Missing keys and nulls are unset, other keys ignored, a key of the wrong type refuses the
    // whole answer.
    static std::optional<Answer> fromJson(std::string_view text);
    friend bool operator==(const Answer&, const Answer&) = default;
};

// One request the listing took: its invite (none when unreadable) and where its answer goes.
struct Queued {
    std::optional<pairing::AdministratorInvite> message;
    std::filesystem::path answerFile;
};

// "<home>/.local/share/Quillmere Host/Invite Requests".
std::filesystem::path folderIn(const std::filesystem::path& home);
// The folder of the effective user's home (from the password database, or $HOME when it names
// an absolute folder, as for a test's own home).
std::filesystem::path defaultFolder();

// Creates the folder and its missing parents (0700) and checks it is a directory of the
// effective user with no group or other permission bits, not a symbolic link.
std::optional<Failure> requestFolder(const std::filesystem::path& folder);
// Creates `destination` as a new 0600 file holding exactly `bytes`; never replaces a file.
std::optional<Failure> writePrivateFile(std::string_view bytes, const std::filesystem::path& destination);
// The bytes of an owner-only regular file of at most 8,192 bytes.
Read readPrivateFile(const std::filesystem::path& path);
// Everything up to the end of input of `fd`, at most 8,192 bytes.
Read readAll(int fd);
void removeFiles(const std::filesystem::path& request, const std::filesystem::path& answer);
// The requests waiting now (at most 16), each removed as it is taken; stale files (older than
// 120 s) are removed; anything not named by a UUID with a known extension is left alone.
std::vector<Queued> pending(const std::filesystem::path& folder);

}  // namespace qm::host::invite_requests

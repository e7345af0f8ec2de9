// One Quillmere Host per user: the first instance listens on a socket of the user's own, and a
// later launch hands it one line ("reopen", or a URL to open) and exits. The socket lives in
// $XDG_RUNTIME_DIR, or where that is unset in a 0700 folder of the user's own state folder
// ($XDG_STATE_HOME, else ~/.local/state: quillmere/instance) that is this user's and no link;
// every connection's peer must be the same user (SO_PEERCRED), anything else is refused unread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm::host::app {

class SingleInstance {
public:
    // The socket's path for this user, making and checking its private folder when needed;
    // nothing (and `problem` set) when no safe place exists.
    static std::optional<std::filesystem::path> socketPath(std::string* problem = nullptr);

    // Becomes the running instance at `path`, or finds that another instance runs there
    // (then `running()` is false and `handOff` delivers to it).
    explicit SingleInstance(std::filesystem::path path);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool running() const { return listener_ >= 0; }
    const std::string& problem() const { return problem_; }
    // The listening descriptor, for the event loop to watch for readability.
    int descriptor() const { return listener_; }

    // Takes every waiting connection: each sends one line of at most 64 KiB, handed to
    // `onLine` when the peer is this user. Called when the descriptor is readable.
    void acceptPending(const std::function<void(const std::string& line)>& onLine);

    // A later launch: delivers one line to the running instance. False when none answers.
    static bool handOff(const std::filesystem::path& path, const std::string& line);

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::string problem_;
};

}  // namespace qm::host::app

// One login shell of this computer's user on a pseudo-terminal, for one device. It keeps the
// last 512 KiB of output with offsets, streams new output to the attached channel, replays what
// a reattaching device missed, writes input, follows window sizes, slows down when the channel
// falls behind, and reports its end. Hanging up reaches the shell, its foreground group and
// every process left in its session. The process is only signalled through a pidfd or while it
// is unreaped, and the terminal is only written while it is open, so neither a reused process
// id nor a reused descriptor is ever touched.
// Threads: a thread of its own reads and writes the terminal, watches the process and runs the
// delayed SIGKILL; a second one, started and joined by the first, keeps and sends what was read,
// in order, so that the terminal is read on while a message is made and sent. Every public
// member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/services/console/console_channel.h"
#include "kit/coding/uuid.h"
#include "kit/console_history/scrollback.h"

namespace qm::host::console {

inline constexpr std::int64_t scrollbackBytes = 524288;
inline constexpr std::size_t replayPieceBytes = 262144;

struct ShellSettings {
    std::string fallbackShell = "/bin/sh";
    // The shell's HOME and working folder; empty: the password entry's (tests give their own).
    std::string home;
    std::chrono::milliseconds killGrace{3000};
};

class ConsoleShell : public std::enable_shared_from_this<ConsoleShell> {
public:
    using OnExit = std::function<void(ConsoleShell&, std::optional<std::int32_t> status)>;

    // Starts the shell; on failure nothing runs and the answer is the error's description
    // ("couldn't open a terminal (...)").
    static std::shared_ptr<ConsoleShell> start(const coding::Uuid& id, std::string owner, std::int64_t cols,
                                               std::int64_t rows, OnExit onExit, std::string& error,
                                               const ShellSettings& settings = {});
    ~ConsoleShell();
    ConsoleShell(const ConsoleShell&) = delete;
    ConsoleShell& operator=(const ConsoleShell&) = delete;

    const coding::Uuid& id() const { return id_; }
    const std::string& owner() const { return owner_; }
    std::chrono::system_clock::time_point started() const { return started_; }
    int pid() const { return pid_; }
    const std::string& shellPath() const { return shellPath_; }

    // Makes `channel` the shell's channel and replays the kept output from `received`, in
    // pieces of at most 256 KiB; a finished shell then reports its end.
    void attach(const std::shared_ptr<ConsoleChannel>& channel, std::uint64_t received);
    // Drops the channel if it is this one or is gone; the shell keeps running, detached.
    void detach(const ConsoleChannel* channel);
    void write(std::vector<std::uint8_t> bytes);
    void resize(std::int64_t cols, std::int64_t rows);
    // Ends the shell: SIGHUP to it, its foreground group and its session, the terminal closed,
    // SIGKILL after the grace if it still runs. The first non-empty reason is reported.
    void hangUp(std::optional<std::string> reason);
    std::string title() const;

    bool finished() const;
    std::optional<std::chrono::steady_clock::time_point> detachedSince() const;
    // For tests: the history's total and start.
    std::pair<std::uint64_t, std::uint64_t> historyBounds() const;

    static std::pair<std::uint16_t, std::uint16_t> clampedSize(std::int64_t cols, std::int64_t rows);

private:
    ConsoleShell(const coding::Uuid& id, std::string owner, OnExit onExit, const ShellSettings& settings);
    void run();
    // Reads what the terminal holds into `buffer`, up to its size: the bytes read, and whether
    // the output has ended.
    std::pair<std::size_t, bool> readAvailable(std::vector<std::uint8_t>& buffer);
    // Keeps terminal output in the scrollback and sends it to the attached device, if any (the
    // caller holds ioLock_).
    void deliver(std::span<const std::uint8_t> output);
    // Hands output read from the terminal to the sending thread.
    void queueOutput(std::span<const std::uint8_t> output);
    // The attached device's channel, if any.
    std::shared_ptr<ConsoleChannel> attached() const;
    // Output read but not yet kept and sent, with what `channel` still holds, in bytes: reading
    // stops while either falls behind.
    std::size_t backlog(const std::shared_ptr<ConsoleChannel>& channel) const;
    // The sending thread: delivers queued output in order, consecutive pieces together up to
    // 64 KiB, until stopSending().
    void sendQueued();
    // Returns once everything queued has been delivered.
    void drainOutput();
    void stopSending();
    void writePending();
    void endOfOutput();
    void signalSession(int signal);
    void wake();

    const coding::Uuid id_;
    const std::string owner_;
    const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    const ShellSettings settings_;
    OnExit onExit_;
    int pid_ = -1;
    int pidfd_ = -1;
    int wakeFd_ = -1;
    std::string shellPath_;

    // Guards the terminal descriptor and `reaped_`: closing and writing, reaping and signalling
    // the session never overlap.
    mutable std::mutex fdLock_;
    int fd_ = -1;
    bool reaped_ = false;

    // Orders live output and replays to a channel.
    std::mutex ioLock_;

    mutable std::mutex lock_;  // everything below
    console_history::ConsoleScrollback scrollback_{scrollbackBytes};
    std::weak_ptr<ConsoleChannel> channel_;
    std::optional<std::chrono::steady_clock::time_point> detachedSince_;
    bool finished_ = false;
    std::optional<std::string> hangUpReason_;
    bool hangUpRequested_ = false;
    std::optional<std::chrono::steady_clock::time_point> killAt_;
    std::deque<std::vector<std::uint8_t>> input_;
    std::optional<std::chrono::steady_clock::time_point> inputDeadline_;

    // Output between the reading and the sending thread.
    mutable std::mutex outLock_;
    std::condition_variable outChanged_;
    std::deque<std::vector<std::uint8_t>> outgoing_;
    std::size_t outgoingBytes_ = 0;
    bool delivering_ = false;
    bool stopSending_ = false;
    std::thread sender_;

    std::thread thread_;
};

}  // namespace qm::host::console

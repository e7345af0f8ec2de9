// Files this computer sends to the person's phones: the list of outgoing transfers the popover
// shows (kept as "outgoingTransferHistory" in the settings), the phones that can take files now,
// one sending job per phone that sends its transfers one after another, the phones' answers
// (fileOffset, fileResult, fileCancel) and what a lost connection or a removed phone does.
//
// One transfer's run: the item is prepared (a folder packed into a zip; for a phone that can
// resume, a copy staged in the transfer's own "Outbox" folder), announced with fileStart, or with
// fileOffer and then streamed from the offset the phone asks for, closed with fileEnd carrying
// the SHA-256 of the whole file, and finished by the phone's fileResult.
//
// Everything here runs on the main executor; preparation and streaming run on threads of their
// own and report back through it. The waits (120 s for an offset, 60 s for the verdict) count
// the executor's continuous time.
#pragma once

#include "kit/coding/uuid.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/owned_threads.h"
#include "kit/runtime/task.h"
#include "kit/transfers/outgoing_file.h"
#include "kit/transfers/prepared_file.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::settings {
class SettingsStore;
}
namespace qm::wire {
class WireMessage;
}

namespace qm::transfers {

// A phone's channel as the transfers use it. `key` names the channel: answers that come over
// another one are ignored. `send` runs on the main executor; the sink from any thread.
struct FileLink {
    const void* key = nullptr;
    std::function<void(const wire::WireMessage&)> send;
    ChunkSink sink;
};

// A connected phone that can receive files.
struct FileReceivingPhone {
    std::string id;    // the device (its key's fingerprint)
    std::string name;  // shown and used in messages
    std::shared_ptr<const FileLink> link;
    bool supportsResume = false;
};

struct OutgoingTransfer {
    enum class State { preparing, sending, checking, paused, delivered, cancelled, failed };

    coding::Uuid id;
    std::string device;
    std::string name;   // the item's last path component; a folder's with ".zip"
    std::string phone;  // the phone's name when the transfer was made
    std::optional<std::uint64_t> size;
    std::uint64_t sent = 0;
    State state = State::preparing;
    std::string reason;  // why it failed (failed only)

    bool finished() const { return state == State::delivered || state == State::cancelled || state == State::failed; }
    friend bool operator==(const OutgoingTransfer&, const OutgoingTransfer&) = default;
};

// "preparing", "sending", … as the history stores them.
std::string_view stateName(OutgoingTransfer::State state);

// Why preparing, staging, opening or streaming a file failed.
struct SendProblem {
    enum class Kind { tooLarge, changedWhileSending, notAllowed, unreadable };
    Kind kind = Kind::unreadable;
    std::string description;  // the system's words, for `unreadable`
};

class OutgoingTransfers : public std::enable_shared_from_this<OutgoingTransfers> {
public:
    static constexpr std::string_view historyKey = "outgoingTransferHistory";
    static constexpr std::size_t finishedKept = 100;
    static constexpr std::int64_t window = 393'216;
    static constexpr runtime::Duration offsetWait = std::chrono::seconds(120);
    static constexpr runtime::Duration verdictWait = std::chrono::seconds(60);
    static constexpr std::string_view problemTitle = "Couldn't send the file";

    struct Environment {
        runtime::Executor* executor = nullptr;
        settings::SettingsStore* settings = nullptr;
        std::function<void(std::string_view)> log;
        std::string outbox;         // staged copies, one folder per transfer
        std::string temporaryRoot;  // where folders are packed
    };

    // Reads the history, expires old staged copies and restores unfinished transfers: paused
    // where the staged copy is still there, failed where it is not.
    static std::shared_ptr<OutgoingTransfers> create(Environment env);
    ~OutgoingTransfers();

    // For quitting: streams stop at their next check and packing between two entries, nothing
    // they would still report reaches the executor, and every such thread has ended on return.
    // Unfinished transfers stay as they are stored. Nothing is sent afterwards. The destructor
    // closes too, and cancels the jobs: each ends at its next turn on the executor.
    void close();

    // Told when a transfer fails through fail() (title, message), after the state changed.
    std::function<void(const std::string&, const std::string&)> onProblem;
    // Told after the list or a transfer in it changed.
    std::function<void()> onChange;

    const std::vector<OutgoingTransfer>& transfers() const { return transfers_; }
    std::optional<OutgoingTransfer::State> state(const coding::Uuid& id) const;

    // New transfers of the items at `paths` to the phone, in order. A phone that is no longer
    // connected gets them once it announces itself again; until then they wait as preparing.
    void enqueue(const std::vector<std::string>& paths, const FileReceivingPhone& phone, bool connected = true);
    void addPhone(FileReceivingPhone phone);
    void removePhone(const std::string& device);
    void connectionLost(const void* channel);

    void handleOffset(const coding::Uuid& id, std::uint64_t offset, const void* channel);
    void handleCancel(const coding::Uuid& id, const void* channel);
    void handleResult(const coding::Uuid& id, const std::optional<std::string>& error, const void* channel);

    void cancel(const coding::Uuid& id);
    bool canRetry(const coding::Uuid& id) const;
    void retry(const coding::Uuid& id);
    void clearFinished();

    // The history as stored: unfinished first, then the newest finished ones; none when the
    // bytes do not read as a history.
    static std::string encodeHistory(const std::vector<OutgoingTransfer>& transfers);
    static std::optional<std::vector<OutgoingTransfer>> decodeHistory(std::string_view json);
    static std::string sendErrorMessage(const SendProblem& problem, std::string_view name);
    std::string outboxFolder(const coding::Uuid& id) const;

private:
    struct Job {
        runtime::TaskHandle task;
        FileReceivingPhone phone;
        std::shared_ptr<std::atomic<bool>> stop;  // streams of this job end
    };
    enum class Step { go, quiet, cancelled };

    explicit OutgoingTransfers(Environment env);
    void restore();
    OutgoingTransfer* find(const coding::Uuid& id);
    const OutgoingTransfer* find(const coding::Uuid& id) const;
    void setState(OutgoingTransfer& transfer, OutgoingTransfer::State state, std::string reason = {});
    void fail(const coding::Uuid& id, const std::string& message);
    void deliver(OutgoingTransfer& transfer);
    void discard(const coding::Uuid& id);
    void save();
    void changed();
    void startJob(const std::string& device);
    void wake(const coding::Uuid& id);
    bool answerFromAttempt(const coding::Uuid& id, const void* channel) const;
    void recordProgress(const coding::Uuid& id, std::uint64_t sent);

    static runtime::Task<void> runJob(std::weak_ptr<OutgoingTransfers> weak, std::string device);
    runtime::Task<void> send(coding::Uuid id, std::string name, FileReceivingPhone phone, std::shared_ptr<std::atomic<bool>> stop);
    // Until the transfer's state or offset changes or `deadline` passes; false when cancelled.
    runtime::Task<bool> waitForChange(coding::Uuid id, runtime::ContinuousTime deadline);
    void cleanUp(const coding::Uuid& id);
    void failRun(const coding::Uuid& id, const std::string& name, const FileReceivingPhone& phone, const SendProblem& problem,
                 bool jobCancelled);
    void preparationDone(const coding::Uuid& id, bool staged, Expected<PreparedFile, SendProblem> result,
                         std::function<void(std::optional<PreparedFile>)> answer);

    Environment env_;
    std::vector<OutgoingTransfer> transfers_;
    std::map<coding::Uuid, std::string> sources_;
    std::map<coding::Uuid, PreparedFile> prepared_;
    std::map<std::string, FileReceivingPhone> phones_;
    std::map<std::string, Job> jobs_;
    std::map<coding::Uuid, std::shared_ptr<const FileLink>> attempts_;
    std::map<coding::Uuid, std::uint64_t> offsets_;
    std::map<coding::Uuid, std::function<void()>> wakers_;
    std::map<coding::Uuid, std::shared_ptr<std::atomic<bool>>> streamStops_;
    // Preparation and streaming threads: joined when this goes, their reports dropped from then on.
    std::unique_ptr<runtime::OwnedThreads> threads_;
};

// Prepares `source` for sending: packs a folder; when `stage`, copies the result into `outbox`
// (unless the source already lies there, as a restored copy does). Blocking; packing ends early
// once `stop` is raised.
Expected<PreparedFile, SendProblem> prepareSource(const std::string& source, const std::string& outbox, bool stage,
                                                  const std::string& temporaryRoot, const std::atomic<bool>* stop = nullptr);

}  // namespace qm::transfers

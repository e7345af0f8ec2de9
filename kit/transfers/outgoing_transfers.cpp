/*
 * Carries queued files to phones, with one job coroutine per device that takes its `preparing`
 * transfers in list order. send() leads a transfer through preparation, opening, the offset
 * answer, streaming and the phone's verdict. Answers from the phone and actions of the person
 * change the state in transfers_, and setState() wakes the send() that waits on it and stops its
 * stream. Disk work runs on the owned threads, which post their results back, so the maps are
 * touched on the executor alone. After a wait, code checks that the owner still exists and finds
 * the transfer again by id.
 */
#include "kit/transfers/outgoing_transfers.h"

#include "kit/coding/date.h"
#include "kit/transfers/file_receiver.h"
#include "kit/transfers/transfer_storage.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace qm::transfers {

namespace {

using State = OutgoingTransfer::State;

// A path with a trailing slash has an empty last component, so "/a/b/" is cut to "/a/b" first and
// gives "b".
std::string lastComponent(const std::string& path) {
    fs::path p(path);
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

// The system's words as a sentence: capital first letter, full stop at the end.
std::string sentence(std::string text) {
    // back() and text[0] need at least one character.
    if (text.empty()) return text;
    text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    if (text.back() != '.') text.push_back('.');
    return text;
}

// Only an io failure carries a system code, so it alone goes on past the switch; refused access
// then gets a kind, and so a message, of its own.
SendProblem problemOf(const SendFailure& failure) {
    switch (failure.error) {
    case SendError::tooLarge: return {SendProblem::Kind::tooLarge, {}};
    case SendError::changedWhileSending: return {SendProblem::Kind::changedWhileSending, {}};
    case SendError::isFolder: return {SendProblem::Kind::unreadable, "It is a folder."};
    case SendError::notRegularFile: return {SendProblem::Kind::unreadable, "It is not a regular file."};
    case SendError::cancelled: return {SendProblem::Kind::unreadable, "Sending was stopped."};
    case SendError::io: break;
    }
    if (failure.code == std::errc::permission_denied || failure.code == std::errc::operation_not_permitted) {
        return {SendProblem::Kind::notAllowed, {}};
    }
    return {SendProblem::Kind::unreadable, sentence(failure.code.message())};
}

SendProblem problemOf(const PrepareError& error) {
    if (error.permissionDenied) return {SendProblem::Kind::notAllowed, {}};
    return {SendProblem::Kind::unreadable, sentence(error.text)};
}

// A refusal takes the same mapping as a failed send. Otherwise the error has only text, and denied
// access is recognised by the system's own wording for EACCES inside it.
SendProblem problemOf(const StorageError& error) {
    if (error.refusal) return problemOf(SendFailure{*error.refusal, {}});
    if (error.text.find(std::strerror(EACCES)) != std::string::npos) return {SendProblem::Kind::notAllowed, {}};
    return {SendProblem::Kind::unreadable, sentence(error.text)};
}

}  // namespace

// The description is used for `unreadable` alone; the other kinds have fixed sentences.
std::string OutgoingTransfers::sendErrorMessage(const SendProblem& problem, std::string_view name) {
    const std::string quoted = "\u201C" + std::string(name) + "\u201D";
    switch (problem.kind) {
    case SendProblem::Kind::tooLarge: return quoted + " is larger than 8 GB.";
    case SendProblem::Kind::changedWhileSending:
        return quoted + " changed while it was being sent. Try again once it's saved.";
    case SendProblem::Kind::notAllowed: return "Quillmere Host isn't allowed to read " + quoted + ".";
    case SendProblem::Kind::unreadable: break;
    }
    return quoted + " couldn't be read. " + problem.description;
}

// Runs on a worker thread and touches nothing but its arguments. With `stage` the result describes
// a copy in the outbox, so a transfer resumed later reads the same bytes even if the person has
// since changed or deleted the original.
Expected<PreparedFile, SendProblem> prepareSource(const std::string& source, const std::string& outbox, bool stage,
                                                  const std::string& temporaryRoot, const std::atomic<bool>* stop) {
    auto first = PreparedFile::prepare(source, temporaryRoot, stop);
    if (!first) return unexpected(problemOf(first.error()));
    // Without staging, the file is sent from wherever the first preparation left it.
    if (!stage) return *first;
    // A copy staged by an earlier run (or restored after a restart) is sent in place.
    if (fs::path(source).parent_path().lexically_normal() == fs::path(outbox).lexically_normal()) return *first;
    auto staged = TransferStorage::stage(first->path, outbox, first->name);
    if (!staged) {
        // Nobody else knows of the first preparation's temporary copy yet, so each way out that
        // does not return it has to discard it.
        first->discard();
        return unexpected(problemOf(staged.error()));
    }
    auto second = PreparedFile::prepare(*staged, temporaryRoot, stop);
    // The staged copy has replaced the first preparation, so that one goes whether or not the
    // second succeeded.
    first->discard();
    if (!second) return unexpected(problemOf(second.error()));
    return *second;
}

// The jobs rely on weak_from_this(), which is empty unless a shared_ptr owns the object, so
// instances are made here.
std::shared_ptr<OutgoingTransfers> OutgoingTransfers::create(Environment env) {
    std::shared_ptr<OutgoingTransfers> made(new OutgoingTransfers(std::move(env)));
    made->restore();
    return made;
}

OutgoingTransfers::OutgoingTransfers(Environment env) : env_(std::move(env)) {
    if (env_.outbox.empty()) env_.outbox = TransferStorage::directory(transfer_folder::outbox);
    if (env_.temporaryRoot.empty()) env_.temporaryRoot = PreparedFile::defaultTemporaryRoot();
    threads_ = std::make_unique<runtime::OwnedThreads>(*env_.executor);
}

// Jobs hold this object only while they run a step: cancelled here, each ends at its next
// turn on the executor without touching what is gone.
OutgoingTransfers::~OutgoingTransfers() {
    close();
    for (auto& [device, job] : jobs_) job.task.cancel();
}

// Raises the stop flags before closing the threads, so that a running stream ends at its next
// check and does not go on to the end of its file.
void OutgoingTransfers::close() {
    for (auto& [device, job] : jobs_) job.stop->store(true);
    for (auto& [id, stop] : streamStops_) stop->store(true);
    threads_->close();
}

// Rebuilds the list after a restart. No job survives one, so each unfinished transfer becomes
// `paused` when its staged copy is still there and `failed` when it is not. A history that cannot
// be decoded leaves the list empty.
void OutgoingTransfers::restore() {
    if (env_.settings) {
        if (const auto data = env_.settings->data(historyKey)) {
            if (auto history = decodeHistory(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
                transfers_ = std::move(*history);
            }
        }
    }
    // Comes before the search for staged copies, so that a copy removed here counts as missing
    // below.
    TransferStorage::expireSnapshots(env_.outbox, {}, coding::Date::fromSystemClock(env_.executor->wallNow()));
    for (auto& t : transfers_) {
        if (t.finished()) continue;
        // sources_ is not saved, so the path is worked out again: the outbox, the transfer's id,
        // then the name made safe. It has to match where staging put the file, or the transfer
        // fails.
        const std::string staged = outboxFolder(t.id) + "/" +
                                   FileReceiver::safeName(t.name, TransferStorage::stagedFallbackName);
        struct stat info {};
        if (::stat(staged.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            sources_[t.id] = staged;
            t.state = State::paused;
        } else {
            t.state = State::failed;
            t.reason = "Choose this file again to send it.";
        }
    }
}

std::string OutgoingTransfers::outboxFolder(const coding::Uuid& id) const {
    return env_.outbox + "/" + id.text();
}

// The pointer leads into a vector: enqueue() and clearFinished() can invalidate it, so it must not
// be kept across a co_await.
OutgoingTransfer* OutgoingTransfers::find(const coding::Uuid& id) {
    auto found = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& t) { return t.id == id; });
    return found == transfers_.end() ? nullptr : &*found;
}

const OutgoingTransfer* OutgoingTransfers::find(const coding::Uuid& id) const {
    return const_cast<OutgoingTransfers*>(this)->find(id);
}

std::optional<State> OutgoingTransfers::state(const coding::Uuid& id) const {
    const auto* t = find(id);
    return t ? std::optional(t->state) : std::nullopt;
}

void OutgoingTransfers::changed() {
    if (onChange) onChange();
}

// The one way a live transfer changes state. Leaving `sending` raises the stream's stop flag, the
// wake lets a waiting send() look again, and onChange comes last. It does not save; callers whose
// change must outlast a restart call save() themselves.
void OutgoingTransfers::setState(OutgoingTransfer& t, State state, std::string reason) {
    t.state = state;
    t.reason = state == State::failed ? std::move(reason) : std::string();
    if (state != State::sending) {
        if (auto stop = streamStops_.find(t.id); stop != streamStops_.end()) stop->second->store(true);
    }
    const auto id = t.id;
    wake(id);
    changed();
}

// Each waker fires once. It is taken out of the map before the call, so that whatever the call
// sets off may register a new one for the same id.
void OutgoingTransfers::wake(const coding::Uuid& id) {
    auto found = wakers_.find(id);
    if (found == wakers_.end()) return;
    auto waker = std::move(found->second);
    wakers_.erase(found);
    waker();
}

void OutgoingTransfers::save() {
    if (!env_.settings) return;
    const std::string text = encodeHistory(transfers_);
    env_.settings->set(historyKey, settings::Data(text.begin(), text.end()));
}

// An unreadable path is queued all the same, without a size, and its failure shows when the
// preparation runs. A folder "Photos" is listed as "Photos.zip", also without a size, since that
// is known only once it is packed. With `connected` false the transfers stay `preparing` until
// addPhone().
void OutgoingTransfers::enqueue(const std::vector<std::string>& paths, const FileReceivingPhone& phone, bool connected) {
    for (const auto& path : paths) {
        OutgoingTransfer t;
        t.id = coding::Uuid::random();
        t.device = phone.id;
        t.phone = phone.name;
        t.name = lastComponent(path);
        struct stat info {};
        const bool read = ::stat(path.c_str(), &info) == 0;
        if (read && S_ISDIR(info.st_mode)) t.name += ".zip";
        else if (read) t.size = std::uint64_t(info.st_size);
        sources_[t.id] = path;
        transfers_.push_back(std::move(t));
    }
    save();
    changed();
    if (connected) addPhone(phone);
    if (env_.log) env_.log("sending " + std::to_string(paths.size()) + " item(s) to " + phone.name);
}

// Replaces an earlier entry for the same device, but a running job keeps the connection it started
// with. Paused transfers restart on their own only for a phone that can resume; otherwise they
// wait for retry().
void OutgoingTransfers::addPhone(FileReceivingPhone phone) {
    const std::string device = phone.id;
    const bool resume = phone.supportsResume;
    phones_[device] = std::move(phone);
    if (resume) {
        for (auto& t : transfers_) {
            if (t.device == device && t.state == State::paused) setState(t, State::preparing);
        }
    }
    startJob(device);
}

// Does nothing when the device has a job, no phone or nothing to prepare, so callers need not
// check first. One job per device means its files go one after another.
void OutgoingTransfers::startJob(const std::string& device) {
    if (jobs_.contains(device)) return;
    const auto phone = phones_.find(device);
    if (phone == phones_.end()) return;
    if (std::none_of(transfers_.begin(), transfers_.end(),
                     [&](const auto& t) { return t.device == device && t.state == State::preparing; })) {
        return;
    }
    // The entry is complete before the spawn, because runJob() reads its phone and stop flag from
    // it.
    Job& job = jobs_[device];
    job.phone = phone->second;
    job.stop = std::make_shared<std::atomic<bool>>(false);
    job.task = runtime::spawn(*env_.executor, runJob(weak_from_this(), device));
}

runtime::Task<void> OutgoingTransfers::runJob(std::weak_ptr<OutgoingTransfers> weak, std::string device) {
    for (;;) {
        const bool cancelled = co_await runtime::isCancelled();
        if (cancelled) break;
        // Filled inside the scope below but awaited after it, so that no strong reference is held
        // while send() is suspended.
        std::optional<runtime::Task<void>> run;
        {
            // Held for this step only: a job waiting for a phone never keeps its owner.
            const auto self = weak.lock();
            if (!self) co_return;
            const auto job = self->jobs_.find(device);
            if (job == self->jobs_.end()) break;
            // Searched afresh on each pass, so files queued during a send are taken by the same
            // job.
            const auto next = std::find_if(self->transfers_.begin(), self->transfers_.end(), [&](const auto& t) {
                return t.device == device && t.state == State::preparing;
            });
            if (next == self->transfers_.end()) break;
            run.emplace(self->send(next->id, next->name, job->second.phone, job->second.stop));
        }
        co_await std::move(*run);
    }
    const auto self = weak.lock();
    if (!self) co_return;
    // The entry has to go first, since startJob() refuses while one exists. The call then picks up
    // transfers that became `preparing` while this job was ending, such as after a reconnect.
    self->jobs_.erase(device);
    self->save();
    self->startJob(device);
}

namespace {

struct PreparationOutcome {
    std::optional<PreparedFile> prepared;  // none: the transfer finished meanwhile
    std::optional<SendProblem> problem;
};

// `end` is set only when the whole file went out, so send() tests the other outcomes before it
// reads it.
struct StreamOutcome {
    bool stopped = false;  // cancelled, or the transfer is no longer sending
    std::optional<SendProblem> problem;
    std::optional<wire::msg::FileEnd> end;
};

}  // namespace

// Moves a finished preparation into prepared_, where a later attempt finds it instead of packing
// or copying again, and from where discard() removes it.
void OutgoingTransfers::preparationDone(const coding::Uuid& id, bool staged, Expected<PreparedFile, SendProblem> result,
                                        std::function<void(std::optional<PreparedFile>)> answer) {
    if (!result) return;
    const auto* t = find(id);
    // The transfer may have been cancelled while the thread worked. discard() may have run before
    // the staged copy existed, so the outbox folder is removed here as well.
    if (!t || t->finished()) {
        result->discard();
        if (staged) {
            std::error_code ignored;
            fs::remove_all(outboxFolder(id), ignored);
        }
        answer(std::nullopt);
        return;
    }
    // A run cut short may have left its preparation here first; the first one stays.
    auto [kept, inserted] = prepared_.emplace(id, *result);
    if (!inserted) result->discard();
    if (staged) {
        // A later preparation starts from the staged copy, which prepareSource() recognises by its
        // folder and does not stage again.
        sources_[id] = kept->second.path;
        save();
    }
    answer(kept->second);
}

// Gives true when woken or when the time is up, and false when the wait was cancelled or the owner
// is gone. True does not say what changed: callers loop and look at the state, the offset and the
// clock themselves.
runtime::Task<bool> OutgoingTransfers::waitForChange(coding::Uuid id, runtime::ContinuousTime deadline) {
    const auto remaining = deadline - env_.executor->now();
    if (remaining <= runtime::Duration::zero()) co_return true;
    const std::weak_ptr<OutgoingTransfers> weak = weak_from_this();
    auto timer = std::make_shared<runtime::TimerHandle>();
    auto waiting = runtime::awaitCallback<bool>([this, id, remaining, timer](std::function<void(bool)> done) {
        wakers_[id] = [done] { done(true); };
        *timer = env_.executor->postAfter(remaining, [done] { done(false); });
    });
    const auto answer = co_await waiting;
    timer->cancel();
    // Tested before wakers_ is touched, because the map went with the owner.
    if (weak.expired()) co_return false;
    // After a timeout the waker is still registered; left there, it would later call into a wait
    // that is over.
    wakers_.erase(id);
    co_return answer.has_value();
}

// Forgets one attempt but keeps sources_ and prepared_, which a retry needs. With the attempts_
// entry gone, late answers from the phone no longer match and are ignored.
void OutgoingTransfers::cleanUp(const coding::Uuid& id) {
    attempts_.erase(id);
    offsets_.erase(id);
    wakers_.erase(id);
    streamStops_.erase(id);
}

// A phone without resume support is told that the file will not come; one that can resume is told
// nothing.
void OutgoingTransfers::failRun(const coding::Uuid& id, const std::string& name, const FileReceivingPhone& phone,
                                const SendProblem& problem, bool jobCancelled) {
    if (jobCancelled) return;
    if (!phone.supportsResume && phone.link) phone.link->send(wire::WireMessage(wire::msg::FileCancel{id}));
    fail(id, sendErrorMessage(problem, name));
}

// Takes its arguments by value because it outlives the call that made it. Once an attempt is
// registered, each exit calls cleanUp(), except where the owner is gone and there is nothing left
// to clean.
runtime::Task<void> OutgoingTransfers::send(coding::Uuid id, std::string name, FileReceivingPhone phone,
                                            std::shared_ptr<std::atomic<bool>> jobStop) {
    if (!sources_.contains(id)) {
        fail(id, "Choose this file again to retry.");
        co_return;
    }
    // From here on only this connection may answer for the transfer. An offset left from an
    // earlier attempt would end the wait below at once and make handleOffset() ignore the new one.
    attempts_[id] = phone.link;
    offsets_.erase(id);
    // Copied out so that the closures run on other threads need not go through `this`.
    auto* executor = env_.executor;
    auto* threads = threads_.get();
    std::weak_ptr<OutgoingTransfers> weak = weak_from_this();

    PreparedFile prepared;
    if (const auto kept = prepared_.find(id); kept != prepared_.end()) {
        prepared = kept->second;
    } else {
        // The preparation runs to its end even when the job is cancelled meanwhile, and is kept.
        auto preparing = runtime::awaitCallback<PreparationOutcome>(
            [=, source = sources_[id], outbox = outboxFolder(id), stage = phone.supportsResume,
             root = env_.temporaryRoot](std::function<void(PreparationOutcome)> done) {
                threads->start([=] {
                    auto result = prepareSource(source, outbox, stage, root, &threads->stopFlag());
                    // A packed copy nobody will take (the transfers are gone) is removed here.
                    const auto packed = result ? result->temporary : std::nullopt;
                    const bool reported = threads->post([weak, id, stage, result = std::move(result), done]() mutable {
                        auto self = weak.lock();
                        // The closure was accepted, but the owner went before it ran, so nobody
                        // else would remove the packed copy.
                        if (!self) {
                            if (result) result->discard();
                            return;
                        }
                        if (!result) {
                            done(PreparationOutcome{std::nullopt, result.error()});
                            return;
                        }
                        self->preparationDone(id, stage, std::move(result),
                                              [done](std::optional<PreparedFile> p) { done({std::move(p), {}}); });
                    });
                    // `packed` was copied before the result moved into the closure, so the
                    // temporary file can still be removed when the post is refused.
                    if (!reported && packed) PreparedFile{{}, {}, true, packed}.discard();
                });
            });
        auto outcome = co_await preparing;
        if (weak.expired()) co_return;
        const bool cancelled = co_await runtime::isCancelled();
        // A cancelled job reports no problem: whoever cancelled it has already set the transfer's
        // state.
        if (!outcome || (outcome->problem && cancelled)) {
            cleanUp(id);
            co_return;
        }
        if (outcome->problem) {
            failRun(id, name, phone, *outcome->problem, false);
            cleanUp(id);
            co_return;
        }
        // When only the job was cancelled, the preparation stays in prepared_ for the next
        // attempt.
        if (!outcome->prepared || cancelled) {
            cleanUp(id);
            co_return;
        }
        prepared = *outcome->prepared;
    }
    if (const bool cancelled = co_await runtime::isCancelled(); cancelled) {
        cleanUp(id);
        co_return;
    }

    // Opening.
    auto opened = OutgoingFile::open(prepared.path, prepared.name, id);
    if (!opened) {
        failRun(id, name, phone, problemOf(opened.error()), false);
        cleanUp(id);
        co_return;
    }
    // Shared because the streaming closure holds the file too, and may still be reading when this
    // coroutine has ended.
    std::shared_ptr<OutgoingFile> file = std::move(*opened);
    auto* t = find(id);
    if (!t || t->finished()) {
        cleanUp(id);
        co_return;
    }
    // Size and state are both set before the offer goes out, since handleOffset() ignores an
    // answer without them. For a packed folder this is the first time the size is known.
    t->size = file->size();
    setState(*t, State::sending);
    std::uint64_t offset = 0;
    if (!phone.supportsResume) {
        phone.link->send(wire::WireMessage(file->startMessage()));
    } else {
        phone.link->send(wire::WireMessage(file->offerMessage()));
        const auto deadline = executor->now() + offsetWait;
        for (;;) {
            // The offset is looked for before each wait, so one that arrived earlier is not
            // missed. A state other than `sending` ends the loop too, as when the phone cancels.
            if (offsets_.contains(id) || state(id) != State::sending || executor->now() >= deadline) break;
            auto waiting = waitForChange(id, deadline);
            const bool going = co_await std::move(waiting);
            if (weak.expired()) co_return;
            if (!going) {
                cleanUp(id);
                co_return;
            }
        }
        // The transfer was settled during the wait, for example delivered because the phone
        // already had the whole file, so that state stands.
        if (state(id) != State::sending) {
            cleanUp(id);
            co_return;
        }
        const auto answered = offsets_.find(id);
        if (answered == offsets_.end()) {
            fail(id, "The phone didn\u2019t respond to this transfer.");
            cleanUp(id);
            co_return;
        }
        offset = answered->second;
    }

    // Streaming, on a thread of its own; it stops at its next check once the transfer leaves
    // `sending` or the job is cancelled.
    if (auto* live = find(id)) {
        // With a size of 1,000,000 and an answer of 400,000, the count starts at 400,000 and the
        // stream sends the remaining 600,000 bytes.
        live->sent = offset;
        changed();
    }
    // A new flag for each attempt: a flag raised for an earlier one stays raised and would stop
    // this stream at once.
    auto streamStop = std::make_shared<std::atomic<bool>>(false);
    streamStops_[id] = streamStop;
    auto streaming = runtime::awaitCallback<StreamOutcome>([=, link = phone.link](std::function<void(StreamOutcome)> done) {
        // Answers travel through the owner, so none reaches an executor that is gone.
        const auto answer = [threads, done](StreamOutcome outcome) {
            threads->post([done, outcome = std::move(outcome)] { done(outcome); });
        };
        threads->start([=] {
            // The skipped bytes are still read, because the closing hash covers the whole file.
            // With offset 0 nothing is read here.
            if (auto resumed = file->resume(offset); !resumed) {
                answer(StreamOutcome{resumed.error().error == SendError::cancelled, problemOf(resumed.error()), {}});
                return;
            }
            const OutgoingFile::Check check = [jobStop, streamStop, threads]() -> std::optional<SendFailure> {
                // Three reasons to stop: the job lost its connection or phone, the transfer left
                // `sending`, or the owner is closing.
                if (jobStop->load() || streamStop->load() || threads->stopFlag().load()) {
                    return SendFailure{SendError::cancelled, {}};
                }
                return std::nullopt;
            };
            const OutgoingFile::Progress progress = [threads, weak, id](std::uint64_t sent) {
                // transfers_ belongs to the executor, so the count is handed over rather than
                // written from this thread.
                threads->post([weak, id, sent] {
                    if (auto self = weak.lock()) self->recordProgress(id, sent);
                });
            };
            auto sent = file->sendChunks(link->sink, window, check, progress);
            if (!sent) {
                // Being stopped is no problem to report; the transfer's state was changed by
                // whatever raised the flag.
                const bool stopped = sent.error().error == SendError::cancelled;
                answer(StreamOutcome{stopped, stopped ? std::nullopt : std::optional(problemOf(sent.error())), {}});
                return;
            }
            // Asked for after sendChunks() returned, when its hashing thread has been joined and
            // the digest covers each chunk.
            answer(StreamOutcome{false, std::nullopt, file->endMessage()});
        });
    });
    auto streamed = co_await streaming;
    if (weak.expired()) co_return;
    const bool cancelled = co_await runtime::isCancelled();
    if (!streamed || streamed->stopped || cancelled) {
        cleanUp(id);
        co_return;
    }
    if (streamed->problem) {
        failRun(id, name, phone, *streamed->problem, false);
        cleanUp(id);
        co_return;
    }
    // Found again because the list may have changed during the stream and the earlier pointer may
    // be stale.
    t = find(id);
    if (!t || t->state != State::sending) {
        cleanUp(id);
        co_return;
    }
    // Progress comes at most every 100 ms, so the last count may fall short of the size.
    t->sent = file->size();
    // Set before fileEnd goes out, so that the phone's verdict meets `checking`, the state in
    // which handleResult() accepts a plain success.
    setState(*t, State::checking);
    phone.link->send(wire::WireMessage(*streamed->end));

    const auto deadline = executor->now() + verdictWait;
    while (state(id) == State::checking && executor->now() < deadline) {
        auto waiting = waitForChange(id, deadline);
        const bool going = co_await std::move(waiting);
        if (weak.expired()) co_return;
        if (!going) {
            cleanUp(id);
            co_return;
        }
    }
    // Still `checking` means that no verdict came in time. A retry offers the file again, and a
    // phone that already has it can confirm at once.
    if (state(id) == State::checking) fail(id, "The phone didn\u2019t confirm receiving the file. Retry to check.");
    cleanUp(id);
}

// Counts are posted and can arrive late; one that comes after `sending` must not pull the final
// count back.
void OutgoingTransfers::recordProgress(const coding::Uuid& id, std::uint64_t sent) {
    auto* t = find(id);
    if (!t || t->state != State::sending) return;
    t->sent = sent;
    changed();
}

// The channel pointer serves only as an identity. An answer from an earlier connection does not
// count for an attempt made over a newer one.
bool OutgoingTransfers::answerFromAttempt(const coding::Uuid& id, const void* channel) const {
    const auto attempt = attempts_.find(id);
    return attempt != attempts_.end() && attempt->second && attempt->second->key == channel;
}

// The first answer counts and repeats are ignored. For a size of 100, an offset of 100 is accepted
// and leaves only fileEnd to send, while 101 is ignored and the wait runs on.
void OutgoingTransfers::handleOffset(const coding::Uuid& id, std::uint64_t offset, const void* channel) {
    if (!answerFromAttempt(id, channel) || offsets_.contains(id)) return;
    const auto* t = find(id);
    if (!t || t->state != State::sending || !t->size || offset > *t->size) return;
    offsets_[id] = offset;
    wake(id);
}

// The phone asked for this, so unlike cancel() nothing is sent back.
void OutgoingTransfers::handleCancel(const coding::Uuid& id, const void* channel) {
    if (!answerFromAttempt(id, channel)) return;
    auto* t = find(id);
    if (!t || t->finished()) return;
    setState(*t, State::cancelled);
    discard(id);
    save();
}

void OutgoingTransfers::handleResult(const coding::Uuid& id, const std::optional<std::string>& error,
                                     const void* channel) {
    if (!answerFromAttempt(id, channel)) return;
    auto* t = find(id);
    if (!t || t->finished()) return;
    if (error) {
        fail(id, t->phone + " couldn't take \u201C" + t->name + "\u201D. " + *error);
        return;
    }
    if (t->state == State::checking) {
        deliver(*t);
    } else if (t->state == State::sending) {
        const auto phone = phones_.find(t->device);
        // A success before fileEnd counts only as the reply to an offer: the phone can resume and
        // has named no offset, so it already holds the file. Otherwise it is ignored.
        if (!offsets_.contains(id) && phone != phones_.end() && phone->second.supportsResume) deliver(*t);
    }
}

void OutgoingTransfers::deliver(OutgoingTransfer& t) {
    if (t.size) t.sent = *t.size;
    // Copied so that nothing after setState() depends on `t`, as its callbacks may alter the list.
    const auto id = t.id;
    setState(t, State::delivered);
    discard(id);
    save();
}

// Keeps the source and the preparation, so that canRetry() can still say yes. A transfer already
// finished is left alone, and its problem is not shown twice.
void OutgoingTransfers::fail(const coding::Uuid& id, const std::string& message) {
    auto* t = find(id);
    if (!t || t->finished()) return;
    setState(*t, State::failed, message);
    std::weak_ptr<OutgoingTransfers> weak = weak_from_this();
    // Posted so that the notice runs on a turn of its own, not in the middle of the caller's step.
    env_.executor->post([weak, message] {
        auto self = weak.lock();
        if (self && self->onProblem) self->onProblem(std::string(problemTitle), message);
    });
    save();
}

void OutgoingTransfers::connectionLost(const void* channel) {
    // Entries are matched by connection, not by device, so a phone that has already reconnected
    // keeps its new entry.
    std::erase_if(phones_, [&](const auto& entry) { return entry.second.link && entry.second.link->key == channel; });
    for (auto& [device, job] : jobs_) {
        // Compares the connection the job started with, since phones_ may hold a newer one by now.
        if (!job.phone.link || job.phone.link->key != channel) continue;
        job.stop->store(true);
        job.task.cancel();
        const auto other = phones_.find(device);
        const bool resumeElsewhere = other != phones_.end() && other->second.supportsResume;
        for (auto& t : transfers_) {
            if (t.device != device || t.finished()) continue;
            // This covers the device's queued transfers as well as the running one. Those put back
            // to `preparing` need no startJob() here: runJob() calls it when the cancelled job
            // ends.
            if (job.phone.supportsResume) setState(t, resumeElsewhere ? State::preparing : State::paused);
            else setState(t, State::failed, "The connection to " + job.phone.name + " was lost.");
        }
    }
    save();
}

void OutgoingTransfers::removePhone(const std::string& device) {
    // Goes first, so that the ending job finds no phone to start again with.
    phones_.erase(device);
    if (auto job = jobs_.find(device); job != jobs_.end()) {
        job->second.stop->store(true);
        job->second.task.cancel();
    }
    // The ids are collected first because cancel() runs callbacks, which may change the list
    // during a loop over it.
    std::vector<coding::Uuid> doomed;
    for (const auto& t : transfers_) {
        if (t.device == device && !t.finished()) doomed.push_back(t.id);
    }
    for (const auto& id : doomed) cancel(id);
}

void OutgoingTransfers::cancel(const coding::Uuid& id) {
    auto* t = find(id);
    if (!t || t->finished()) return;
    // The phone is told only while an attempt is on record. This comes before setState(), whose
    // wake may let send() clear that record.
    if (const auto attempt = attempts_.find(id); attempt != attempts_.end() && attempt->second) {
        attempt->second->send(wire::WireMessage(wire::msg::FileCancel{id}));
    }
    setState(*t, State::cancelled);
    discard(id);
    save();
}

// Removes what was made for the transfer: the staged folder and the prepared copy. The source path
// is merely forgotten, after which canRetry() says no.
void OutgoingTransfers::discard(const coding::Uuid& id) {
    sources_.erase(id);
    // A transfer that was never staged has no such folder; the error code keeps a failed removal
    // from throwing.
    std::error_code ignored;
    fs::remove_all(outboxFolder(id), ignored);
    if (auto kept = prepared_.find(id); kept != prepared_.end()) {
        kept->second.discard();
        prepared_.erase(kept);
    }
}

// A retry needs a path to read and a connected phone. A transfer restored without its staged copy
// has no path, so the file has to be chosen again.
bool OutgoingTransfers::canRetry(const coding::Uuid& id) const {
    const auto* t = find(id);
    if (!t || !sources_.contains(id) || !phones_.contains(t->device)) return false;
    return t->state == State::paused || t->state == State::failed;
}

void OutgoingTransfers::retry(const coding::Uuid& id) {
    if (!canRetry(id)) return;
    auto* t = find(id);
    const std::string device = t->device;
    setState(*t, State::preparing);
    // If the device's job is still running this does nothing, and that job finds the transfer on
    // its next pass.
    startJob(device);
}

void OutgoingTransfers::clearFinished() {
    std::vector<coding::Uuid> finished;
    for (const auto& t : transfers_) {
        if (t.finished()) finished.push_back(t.id);
    }
    // The files go before the entries, since the ids name the outbox folders to remove.
    for (const auto& id : finished) discard(id);
    std::erase_if(transfers_, [](const auto& t) { return t.finished(); });
    save();
    changed();
}

}  // namespace qm::transfers

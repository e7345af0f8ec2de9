/*
 * Keeps a map of registered windows and turns it into two sets: the numbers wanted out of
 * captures, and the smaller set confirmed out. A change enters through refresh, which writes the
 * exclusion at once, then runs apply, whose answer comes back to applied. Each round has a
 * generation number, and an answer from an older round is dropped. Observers hear only of changes
 * to the confirmed set, which gains a window only after an application has succeeded.
 */
#include "host/sharing/privacy/capture_privacy.h"

#include <algorithm>
#include <chrono>

#include "kit/runtime/executor.h"

namespace qm::host::privacy {

// Both ends are cut off before the narrowing cast: 0 and 0x100000000 give nothing, while 1 and
// 0xFFFFFFFF pass. Without the upper test, 0x100000005 would be cut down to 5 and name another
// window.
std::optional<std::uint32_t> windowNumber(std::uint64_t raw) {
    if (raw == 0 || raw >= (std::uint64_t(1) << 32)) return std::nullopt;
    return std::uint32_t(raw);
}

CapturePrivacy::CapturePrivacy() : exclusion_(std::make_shared<platform_capture::WindowExclusion>()) {}

// Posted tasks and filter callbacks hold a weak pointer to this flag and test both the pointer and
// its value before using the registry.
CapturePrivacy::~CapturePrivacy() { *alive_ = false; }

CapturePrivacy& CapturePrivacy::shared() {
    static CapturePrivacy registry;
    return registry;
}

void CapturePrivacy::setExecutor(runtime::Executor* executor) { executor_ = executor; }

void CapturePrivacy::setApplyFilters(ApplyFilters apply) { applyFilters_ = std::move(apply); }

void CapturePrivacy::registerWindow(const void* identity, Window window) {
    // The readers given first stay in use for a known identity, but the refresh runs either way.
    if (!entries_.count(identity)) entries_.emplace(identity, std::move(window));
    refresh();
}

void CapturePrivacy::windowClosed(const void* identity) {
    if (entries_.erase(identity)) refresh();
}

CapturePrivacy::Windows CapturePrivacy::protectedWindowIDs() const {
    Windows out;
    for (const auto& [identity, window] : entries_) {
        // A skipped hidden window adds neither its own number nor its parent's.
        if (!countsHidden_ && window.shown && !window.shown()) continue;
        if (window.number)
            if (auto n = windowNumber(window.number())) out.insert(*n);
        // Two sheets of one parent add its number twice, and the set keeps it once.
        if (window.parentNumber)
            if (auto n = windowNumber(window.parentNumber())) out.insert(*n);
    }
    return out;
}

int CapturePrivacy::observe(std::function<void()> observer) {
    observers_.emplace(nextToken_, std::move(observer));
    // The token returned is the one just stored. Tokens start at 1 and are not reused, so 0 can
    // stand for no observer.
    return nextToken_++;
}

void CapturePrivacy::unobserve(int token) { observers_.erase(token); }

void CapturePrivacy::setProtected(Windows ids) {
    if (ids == protectedIDs_) return;
    protectedIDs_ = std::move(ids);
    // An observer may unobserve (its view closes) while we walk them.
    std::vector<int> tokens;
    for (const auto& [token, observer] : observers_) tokens.push_back(token);
    for (const int token : tokens) {
        auto found = observers_.find(token);
        if (found == observers_.end()) continue;
        // The copy keeps the function alive while it runs, even if it removes its own entry from
        // the map.
        auto observer = found->second;
        observer();
    }
}

void CapturePrivacy::refresh() {
    const Windows wanted = protectedWindowIDs();
    // Frames read from now on leave these windows out, before any of them is shown.
    exclusion_->setPrivate(wanted);
    // Skipped only when the last request was for this same set and all of it is confirmed. The
    // same set still awaiting confirmation is asked for again under a new generation.
    if (requested_ && *requested_ == wanted &&
        std::includes(protectedIDs_.begin(), protectedIDs_.end(), wanted.begin(), wanted.end()))
        return;
    requested_ = wanted;
    // Confirmations can only shrink here: with {5, 9} wanted and {5, 7} confirmed, 5 stays, 7
    // goes, and 9 waits for applied.
    Windows kept;
    std::set_intersection(wanted.begin(), wanted.end(), protectedIDs_.begin(), protectedIDs_.end(),
                          std::inserter(kept, kept.end()));
    // Taken before observers are told, because one of them may call refresh again. That inner
    // round gets a higher number, and the answer to this one is then ignored.
    const std::int64_t generation = ++generation_;
    setProtected(std::move(kept));
    if (!executor_) {
        apply(wanted, generation);
        return;
    }
    executor_->post([this, alive = std::weak_ptr<bool>(alive_), wanted, generation] {
        if (auto live = alive.lock(); live && *live) apply(wanted, generation);
    });
}

void CapturePrivacy::apply(const Windows& requested, std::int64_t generation) {
    if (!applyFilters_) {
        applied(generation, requested);
        return;
    }
    applyFilters_([this, alive = std::weak_ptr<bool>(alive_), generation](std::optional<Windows> result) {
        if (auto live = alive.lock(); live && *live) applied(generation, std::move(result));
    });
}

void CapturePrivacy::applied(std::int64_t generation, std::optional<Windows> result) {
    if (generation != generation_) return;  // a newer application supersedes this one
    if (result) {
        // The set is read again since windows may have closed or hidden meanwhile: a result of {5,
        // 9} with only {9, 12} wanted now confirms just 9.
        const Windows now = protectedWindowIDs();
        Windows confirmed;
        std::set_intersection(now.begin(), now.end(), result->begin(), result->end(),
                              std::inserter(confirmed, confirmed.end()));
        setProtected(std::move(confirmed));
        return;
    }
    // Forgetting the request keeps a later refresh from taking it as done. Emptying the confirmed
    // set tells observers at once that no window counts as left out.
    requested_.reset();
    setProtected({});
    const auto retry = [this, alive = std::weak_ptr<bool>(alive_), generation] {
        auto live = alive.lock();
        if (!live || !*live) return;
        // The retry gives way to any newer round and does nothing when no window is registered.
        if (generation == generation_ && !entries_.empty()) refresh();
    };
    // Without an executor no retry is timed, and the next refresh makes the new attempt.
    if (executor_)
        executor_->postAfter(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(retrySeconds)),
                             retry);
}

}  // namespace qm::host::privacy

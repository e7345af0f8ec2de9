// The one session of a kind (the screen cast, or remote control) that the program keeps with the
// desktop portal, and what the person answered about it. The session is started on a thread of
// the owner's ("quillmere.prt" and the kind) when the person asks for it (the system's dialog), or
// when a user needs it and may have it without the person: with a remembered answer, or for a kind
// the person is asked about at its first use. It lives until the portal ends it (the person stopped
// sharing) or, for a kind that lingers, some time after its last user let it go.
//
// Before anything is asked the owner reads once, on its thread, whether the desktop offers the
// kind at all (a portal that has no remote desktop, or no input devices for one): where it does
// not, the permission is `unavailable` for good, with the reason, and nothing is ever asked.
//
// Thread-safe; `changed` is called from the owner's thread (or the portal's) with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/portal/permission.h"
#include "platform/portal/portal_session.h"

namespace qm::platform_portal {

class PortalSessionOwner {
public:
    // A running session, shared by its users while they hold it.
    struct Live {
        std::unique_ptr<PortalSession> session;
        std::vector<PortalStream> streams;
        std::uint32_t devices = 0;
        std::atomic<bool> ended{false};
        // What a user keeps with the session (the screen cast's PipeWire connection), under `mutex`.
        std::mutex mutex;
        std::shared_ptr<void> attachment;
    };

    // What differs between the kinds of session.
    struct Kind {
        std::string name;        // "screen cast", "remote input": the log lines' area
        std::string threadName;  // "cast", "rdp": the owner's thread is quillmere.<it>
        // Why this desktop cannot give it at all; nothing when it can. Asked once, first.
        std::function<std::optional<std::string>()> probe;
        // The remembered answer (empty: none), with which a session starts without the person,
        // and where each new one is kept (called on the owner's thread; empty: forgotten).
        std::string token;
        std::function<void(const std::string&)> saveToken;
        // Whether a user may start a session without a remembered answer, the person not having
        // asked: the portal then asks in its dialog (remote control, asked at the first input).
        bool startsOnUse = false;
        std::function<PortalSession::Request(const std::string& token)> request;
        // On the owner's thread, before a granted session counts as running (warming it up); its
        // log line.
        std::function<std::string(Live&, const PortalSession::Started&)> granted;
        std::string refusedDetail;  // "the person did not allow screen sharing"
        // What stands once the portal ended a session; nothing: as before it started.
        std::optional<Permission> afterEnd;
        // Whether that end (the person stopped the sharing at the desktop) also forgets the
        // remembered answer, so that only the person starts it again, in the system's dialog.
        bool forgetsAnswerWhenEnded = false;
        std::string endedNote;  // added to the log line of that end
        // How long a session outlives its last user; nothing: until the portal ends it.
        std::optional<std::chrono::milliseconds> linger;
        // How long a start with a remembered answer may take before its dialog counts as open.
        std::chrono::milliseconds quietStart{1'000};
    };

    struct Environment {
        std::shared_ptr<PortalBus> bus;  // none: no portal here
        std::function<void(std::string_view)> log;
        std::function<void()> changed;
    };

    PortalSessionOwner(Environment environment, Kind kind);
    ~PortalSessionOwner();
    PortalSessionOwner(const PortalSessionOwner&) = delete;
    PortalSessionOwner& operator=(const PortalSessionOwner&) = delete;

    Permission permission() const;
    // The person asked: shows the system's dialog (unless a session runs or one is starting).
    void ask();
    // The running session, or none; `startIfAllowed`: a user needs one, so it is started where it
    // may be without the person having asked (this call still gives none).
    std::shared_ptr<Live> current(bool startIfAllowed);
    // The running session, started where allowed and waited for at most `limit`; none, with the
    // reason, when there is none by then.
    std::shared_ptr<Live> acquire(std::chrono::milliseconds limit, std::string* problem);
    // Whether a session runs now.
    bool running() const;
    // Whether the portal ended the last session (the person stopped it at the desktop) and
    // nothing was asked or started since.
    bool endedByDesktop() const;

private:
    enum class Start { none, wanted, running };
    void run();
    void startSession(const std::string& token);
    bool mayStartLocked() const;
    void log(const std::string& line) const;
    void notify() const;

    Environment env_;
    Kind kind_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable started_;
    bool stopping_ = false;
    std::optional<std::string> unavailable_;
    std::string token_;
    Start start_ = Start::none;
    bool dialogWanted_ = false;
    std::chrono::steady_clock::time_point startBegan_{};
    bool startHasToken_ = false;
    std::shared_ptr<Live> live_;
    std::chrono::steady_clock::time_point unusedSince_{};
    std::optional<Permission> lastOutcome_;  // refused or failed
    bool endedByDesktop_ = false;
    std::uint64_t attempts_ = 0;
    std::thread thread_;
};

}  // namespace qm::platform_portal

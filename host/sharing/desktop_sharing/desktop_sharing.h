// Computer-to-computer desktop sharing on the host: every viewer session of another computer
// (admission, code comparison, the person's consent, remembered computers, control and the
// shown display), the limits on how often a computer may put a question on this screen, and the
// one-time tickets of this computer's screen offers. The windows draw from it and call its
// operations; the host services wire it to the video, the host's one input road and the stores.
//
// Main executor only, like the host server; no locks. Work that outlives its session (reads,
// captures, timers) holds the model weakly and checks the session is still current.
#pragma once

#include "host/sharing/desktop_sharing/desktop_grants.h"
#include "kit/channel/desktop_prompt_throttle.h"
#include "kit/channel/device_identity.h"
#include "kit/input/geometry.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"
#include "kit/wire/screen_types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::channel {
class SecureChannel;
class OpenAttempt;
}
namespace qm::wire {
class WireMessage;
}

namespace qm::host::desktop {

using Channel = std::shared_ptr<channel::SecureChannel>;

// What a display capture gave: whether it runs on the screen, and the captured area in global
// display coordinates (empty: the main display's bounds stand in).
struct DisplayCapture {
    bool onScreen = false;
    input::Rect area;
};

// The video hub as the sessions use it. Every member may be empty (no video): nothing is shown.
struct SessionVideo {
    std::function<void(const Channel&, bool h264)> addViewer;  // paused until a display is shown
    // Calls `done` once, on the main executor.
    std::function<void(const Channel&, std::uint32_t display, std::function<void(DisplayCapture)> done)> attach;
    std::function<void(const Channel&)> removeViewer;
    std::function<void(const Channel&, bool paused)> setPaused;
    std::function<void(const Channel&)> requestKeyframe;
    std::function<bool(const Channel&)> isStreaming;
    std::function<void(const Channel&, std::uint64_t value)> recordPong;
};

// The host's input road as the sessions use it, under the viewing computer's input policy.
// Every member may be empty (no control here): nothing is posted.
struct SessionInput {
    // The channel's input maps onto `area` (global display coordinates) from now on; an earlier
    // mapping lets go of what it held first. `who` is the session's shown name, for the log.
    std::function<void(const Channel&, input::Rect area, const std::string& who)> start;
    // The channel's mapping goes, letting go of what it held.
    std::function<void(const Channel&)> end;
    // The channel lets go of what it holds; its mapping stays.
    std::function<void(const Channel&)> release;
    // One message of the session: whether it may control now (it holds control, nobody is asked
    // a question on this screen and this desktop takes input) and whether its video streams.
    std::function<void(const Channel&, const wire::WireMessage&, bool mayControl, bool streaming)> take;
};

struct DesktopSharingEnvironment {
    runtime::Executor* executor = nullptr;
    SessionVideo video;
    // The two stored values by name ("desktopSharingGrants", "desktopLinkedIdentities"): nothing
    // when none is stored or it cannot be trusted; `store` replaces one whole.
    std::function<std::optional<std::string>(std::string_view name)> load;
    std::function<bool(std::string_view name, std::string_view value)> store;
    std::function<void(std::string_view)> log;
    std::function<bool()> screenLocked;          // empty: never locked
    std::function<bool()> captureAllowed;        // empty: allowed
    std::function<bool()> accessibilityTrusted;  // this desktop takes remote input now; empty: never
    // The shareable displays (the host's private windows left out).
    std::function<std::vector<wire::DisplayInfo>()> displays;
    std::function<input::Rect()> mainBounds;
    std::function<std::string()> macName;
    SessionInput input;
    // Opens the channel of a screen offer; empty: a TCP connection (SecureChannel::connect).
    std::function<std::shared_ptr<channel::OpenAttempt>(const std::string& host, std::uint16_t port,
                                                        const channel::DeviceIdentity& identity)>
        connect;
};

class DesktopSharing : public std::enable_shared_from_this<DesktopSharing> {
public:
    static constexpr std::size_t otherComputersLimit = 7;
    static constexpr std::size_t unconfirmedPerAddress = 2;
    static constexpr runtime::Duration heardWithin = std::chrono::seconds(4);
    static constexpr runtime::Duration admissionDeadline = std::chrono::seconds(120);
    static constexpr runtime::Duration speakWithin = std::chrono::seconds(30);
    static constexpr runtime::Duration heartbeatTick = std::chrono::seconds(2);
    static constexpr runtime::Duration silenceLimit = std::chrono::seconds(10);
    static constexpr runtime::Duration lockPoll = std::chrono::seconds(2);
    static constexpr runtime::Duration controlDeadline = std::chrono::seconds(120);
    static constexpr runtime::Duration ticketLife = std::chrono::seconds(120);
    static constexpr std::size_t offeredNameLimit = 256;
    static constexpr std::size_t typedTextLimit = 16384;
    static constexpr double scrollLimit = 10000;

    struct Offered {
        std::string token;
        std::string display;
    };

    // One admitted viewer channel.
    struct Session {
        explicit Session(Channel channel);
        const Channel channel;
        const std::string peer;     // the viewer's key in Base64
        const std::string name;     // the name it gave, cleaned for showing, storing and logging
        const std::string address;  // its throttle key
        bool comparing = false;
        bool confirmed = false;
        bool spoke = false;  // sent "compare" or pairingConfirmed
        bool requestedControl = false;
        bool pending = false;
        bool viewing = false;
        bool control = false;
        bool h264 = false;
        std::vector<wire::DisplayInfo> displays;
        std::set<std::uint32_t> allowed;
        std::optional<std::uint32_t> source;
        std::optional<Offered> offered;
        std::optional<std::uint32_t> invitedDisplay;
        runtime::TimerHandle timeout;
        runtime::TimerHandle heartbeat;
        runtime::TimerHandle quietLimit;
        runtime::ContinuousTime lastHeard;
        std::optional<runtime::WallTime> until;  // the open question's deadline

        bool isAsking() const { return comparing || pending || offered.has_value(); }
        // The comparison code both sides compare ("123 456"), or empty.
        std::string code() const;
    };
    using SessionPtr = std::shared_ptr<Session>;

    struct Ticket {
        std::vector<std::uint8_t> peer;
        std::uint32_t display = 0;
        runtime::WallTime until;
    };

    // This computer's screen offer while its channel is open and no outcome is known.
    struct Outbound {
        Channel channel;
        wire::DisplayInfo display;
        std::string token;
        std::string name;  // the recipient's name, cleaned for showing
    };

    static std::shared_ptr<DesktopSharing> make(DesktopSharingEnvironment env);
    ~DesktopSharing();
    DesktopSharing(const DesktopSharing&) = delete;
    DesktopSharing& operator=(const DesktopSharing&) = delete;

    // Hooks the host installs; each may stay empty.
    std::function<void()> onConsent;          // a question waits on this screen
    std::function<void()> releasePhoneInput;  // the phones let go of what they hold
    // The private-network IPv4 address of the linked computer an address belongs to.
    std::function<std::optional<std::string>(std::string_view address)> linkedAddress;
    // Something the windows show changed.
    std::function<void()> onChange;

    // A desktop-session channel the host server admitted.
    void accept(const Channel& channel);

    // The person's answers and the host's own reasons to end.
    void allow(const SessionPtr& session, bool control, const std::set<std::uint32_t>& displays, bool remember,
               bool letIn);
    void decline(const SessionPtr& session);
    void takeBackControl(const SessionPtr& session);
    void end(const SessionPtr& session, std::string_view reason);
    void hostEnd(const SessionPtr& session, std::string_view reason);
    void stopAll();
    void displayLost(const channel::SecureChannel* channel);
    void forget(const std::string& ipv4, const std::string& ipv6);
    void forgetGrant(const std::string& peer);
    // Sessions whose channel `isLocal` does not call local end with "Sharing ended.".
    void endRemote(const std::function<bool(const channel::SecureChannel&)>& isLocal);

    // While true the phones' pointer, keys and unlock requests are dropped.
    bool remoteControlActive() const;

    // This computer's screen offer to another computer: connects to its desktop listener (any
    // earlier offer withdrawn first), waits for the person to compare the codes (sendOffer),
    // then for the recipient's "accepted". Its progress and outcome are in offerStatus.
    void offer(const std::string& host, std::uint16_t port, channel::DeviceIdentity identity,
               wire::DisplayInfo display);
    // Issues the ticket and sends the offer; nothing without an offer or when already sent.
    void sendOffer();
    // Ends the current offer (its unsent or waiting ticket goes) and shows `status`.
    void withdrawOffer(std::string_view status);
    const std::optional<Outbound>& outgoing() const { return outgoing_; }
    bool offerSent() const { return outgoing_ && tickets_.count(outgoing_->token) > 0; }
    const std::string& offerStatus() const { return offerStatus_; }
    static constexpr runtime::Duration offerLife = std::chrono::seconds(120);

    // This computer's screen offers: a ticket for the recipient's key, valid 120 s; the token.
    std::string issueTicket(const std::vector<std::uint8_t>& peerKey, std::uint32_t display);
    void pruneTickets();
    // Recipient side: the person accepted the offer the session carries; its viewer connects
    // back through `onOpenOffer` (empty: the offer cannot be opened).
    struct OfferTarget {
        std::string name;
        std::string host;
        std::vector<std::uint8_t> expectedKey;
        std::string invitation;
    };
    std::function<void(const OfferTarget&)> onOpenOffer;
    void openOffer(const SessionPtr& session);

    const std::vector<SessionPtr>& sessions() const { return sessions_; }
    const Grants& grants() const { return grants_; }
    const LinkedKeys& linkedKeys() const { return linkedKeys_; }
    const std::map<std::string, Ticket>& tickets() const { return tickets_; }
    channel::DesktopPromptThrottle& throttle() { return throttle_; }
    bool isCurrent(const SessionPtr& session) const;

private:
    explicit DesktopSharing(DesktopSharingEnvironment env);
    void log(std::string_view line) const;
    void changed() const;
    double wallSeconds() const;
    bool locked() const;

    void readNext(const SessionPtr& session, std::shared_ptr<void> stream);
    // Handles one message; calls `next` (now or once an awaited step finished) unless the loop
    // stops.
    void handle(const SessionPtr& session, const wire::WireMessage& message, std::function<void()> next);
    void request(const SessionPtr& session, bool control, std::function<void()> done);
    void ask(const SessionPtr& session);
    std::optional<runtime::WallTime> askToPrompt(const SessionPtr& session);
    void armTimeout(const SessionPtr& session, runtime::WallTime until);
    void controlRequest(const SessionPtr& session);
    void selectDisplay(std::uint32_t id, const SessionPtr& session, std::function<void()> done);
    void sendSources(const SessionPtr& session);
    void releaseInput(const SessionPtr& session);
    void releaseAllInput();
    void watchHeartbeat(const SessionPtr& session);
    void remoteInput(const SessionPtr& session, const wire::WireMessage& message);
    void redeem(const SessionPtr& session, const std::string& token);
    bool incomingOffer(const SessionPtr& session, const std::string& token, const std::string& display);
    void saveGrants();
    void saveLinkedKeys();
    void restartOfferExpiry();
    void offerOpened(std::uint64_t attempt, const std::vector<std::uint8_t>& ownKey, const wire::DisplayInfo& display,
                     const Channel& opened);  // null: the connection failed
    void readOffer(std::uint64_t attempt, std::shared_ptr<void> stream);
    void startLockWatch();
    void pollLock();

    DesktopSharingEnvironment env_;
    std::vector<SessionPtr> sessions_;
    channel::DesktopPromptThrottle throttle_;
    std::map<std::string, std::pair<std::int64_t, runtime::WallTime>> controlWaits_;
    Grants grants_;
    LinkedKeys linkedKeys_;
    std::map<std::string, Ticket> tickets_;
    runtime::TimerHandle lockWatch_;
    // Channel threads report through it; closed when the model goes.
    std::shared_ptr<runtime::ExecutorGate> gate_;
    bool watchingLock_ = false;
    std::optional<Outbound> outgoing_;
    std::string offerStatus_;
    std::uint64_t offerAttempt_ = 0;  // a new value on every withdrawal, so old steps change nothing
    std::shared_ptr<channel::OpenAttempt> offerOpening_;
    runtime::TimerHandle offerExpiry_;
};

// The private-network IPv4 address of the linked computer (by its network key) that `address`
// belongs to: its overlay IPv4 or IPv6 address, either in any textual form; nothing for others.
std::optional<std::string> linkedComputerAddress(std::string_view address,
                                                 const std::vector<std::vector<std::uint8_t>>& linkedKeys);

// Whether a viewing computer's input message may reach this computer at all (kinds, ranges and
// sizes: the viewing computer's input policy).
bool acceptsRemoteInput(const wire::WireMessage& message);

}  // namespace qm::host::desktop

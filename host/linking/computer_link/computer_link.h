// Linking two of the person's computers with a one-time computer invite. One ComputerLink carries
// the whole flow on either side, for one window:
//  - inviting: make the invite (a key of its own, a secret, a one-time TCP listener and, with
//    remote access and the relay service on, a relay room), take the first computer that
//    presents the secret and its peer, and link it once the person allows;
//  - joining: read an invite that was pasted, reach the inviting computer directly or through
//    the invite's relay room, present the invite and this computer's peer, and link the other
//    computer when it answers with its own.
// On the wire, on one secure channel the joiner opens: redeemInvite("computer", secret), then
// meshJoin(joiner's peer); on approval accountJoin(the inviter's "join my account" code) and
// meshIdentity(inviter's peer), after which the joiner closes, having joined the inviter's
// account. An observable model: every member runs on the executor given; observers hear of each
// change. Continuations of an earlier flow (its `attempt` replaced) change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/mesh_types.h"
#include "kit/pairing/computer_invite.h"
#include "kit/reach/network_info.h"
#include "kit/relay/rendezvous_socket.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"

namespace qm::channel {
class SecureChannel;
class EventStream;
class HostListener;
}  // namespace qm::channel

namespace qm::host::link {

enum class LinkError { invalidInvite, unavailable, declined };
std::string_view errorText(LinkError error);

inline constexpr std::string_view pasteFirstText = "Copy a Quillmere computer invite or its QR image first.";
inline constexpr std::string_view expiredText = "Invite expired. Generate a new invite to continue.";
// What a pasted text or a QR code's text must begin with to be tried as an invite.
inline constexpr std::string_view recognitionPrefix = "quillmere-computer:";

// What the model needs of the program: the host server, the network service and remote access,
// as functions so that tests can stand in for them.
struct ComputerLinkHost {
    runtime::Executor* executor = nullptr;
    std::function<std::string()> displayName;
    std::function<bool()> sharingPaused;
    std::function<bool()> networkRunning;
    // The network's peer for this computer under the name (NetworkService::meshIdentity).
    std::function<std::optional<mesh::MeshPeer>(const std::string& name)> meshIdentity;
    // The daemon's UDP port (NetworkService::readDaemonStatus).
    std::function<std::uint16_t()> daemonPort;
    // Records the other computer as linked; the error's text when that failed.
    std::function<std::optional<std::string>(const mesh::MeshPeer&)> linkComputer;
    std::function<void(const std::vector<std::uint8_t>& key)> unlinkComputer;
    std::function<bool()> remoteEnabled;
    // Whether the hosted relay service is in use (ServiceChoice::used), and the owner's answer.
    std::function<bool()> relayServiceUsed;
    std::function<std::optional<mesh::ServiceAnswer>()> serviceAnswer;
    std::function<void(const mesh::ServiceAnswer&)> adoptServiceChoice;
    std::function<void()> bringToFront;
    // This computer's IPv4 networks, first preferred (NetworkInfo::ipv4Networks when empty).
    std::function<std::vector<reach::NetworkInfo::IPv4Network>()> ipv4Networks;
    // Whether a listener connection from this address is let in (NetworkInfo::allowsPairing
    // when empty).
    std::function<bool(const std::string&)> allowsPairing;
    std::function<relay::RendezvousOptions()> relayOptions;
    std::function<void(std::string_view)> log;
    // This computer's "join my account" code (presence_seams.h), none when it cannot be made;
    // and joining the account of one received: an empty text when joined, else why not.
    std::function<std::optional<std::string>()> accountJoinCode;
    std::function<std::string(const std::string&)> joinAccount;
};

// The flow's limits; settable so tests need not wait for them.
struct LinkTiming {
    runtime::Duration watchdog = std::chrono::seconds(8);
    runtime::Duration relayRest = std::chrono::seconds(2);
    runtime::Duration lifetime = std::chrono::seconds(600);
    runtime::Duration localAttempt = std::chrono::seconds(3);
    runtime::Duration identityReceipt = std::chrono::seconds(5);
};

class ComputerLink : public std::enable_shared_from_this<ComputerLink> {
public:
    enum class Stage { connecting, waiting };

    using Timing = LinkTiming;
    // Channels that are in their exchange at once; more are closed as they come.
    static constexpr int maxUnapproved = 8;

    static std::shared_ptr<ComputerLink> create(ComputerLinkHost host, Timing timing = {});
    ~ComputerLink();
    ComputerLink(const ComputerLink&) = delete;
    ComputerLink& operator=(const ComputerLink&) = delete;

    // ---- Observable state ----
    const std::optional<pairing::ComputerInvite>& invite() const { return invite_; }
    const std::optional<mesh::MeshPeer>& pending() const { return pending_; }
    bool linked() const { return linked_; }
    const std::string& message() const { return message_; }
    const std::optional<Stage>& joinStage() const { return joinStage_; }
    std::uint64_t attempt() const { return attempt_; }
    // Approval sent, waiting for the other computer to confirm by closing.
    bool approving() const { return approving_; }
    int addObserver(std::function<void()> observer);
    void removeObserver(int id);

    // ---- Inviting ----
    void generate();
    void allow();
    // Ends whatever is under way (also used for decline) and starts a new attempt.
    void cancel();

    // ---- Joining ----
    // What the clipboard held: its text, and the texts of the QR codes found in its image (in
    // the reader's order). Takes the text when it begins with the recognition prefix, else the
    // first such QR text; with neither, only the message changes.
    void paste(const std::optional<std::string>& text, const std::vector<std::string>& qrTexts);
    void join(const std::string& text, std::uint64_t attempt);

    // ---- Shared ----
    // This computer's peer as the other computer gets it.
    Expected<mesh::MeshPeer, LinkError> localPeer() const;
    // A received peer cleaned: a 32-byte key and a name of 1-256 UTF-8 bytes without controls or
    // format characters; not a lighthouse, no candidates; the endpoint kept only as an IPv4
    // local address (not loopback) with a daemon port (47200-47219 or 49152 and up).
    static Expected<mesh::MeshPeer, LinkError> checkedPeer(const mesh::MeshPeer& peer);

private:
    struct Serving;
    struct Joining;

    ComputerLink(ComputerLinkHost host, Timing timing);

    void notify();
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        notify();
    }
    void show(std::string text) { assign(message_, std::move(text)); }
    void log(std::string_view line) const;
    coding::Date now() const;
    bool relayCondition() const;
    std::vector<reach::NetworkInfo::IPv4Network> networks() const;

    void onListenerChannel(std::shared_ptr<channel::SecureChannel> channel, std::uint64_t attempt);
    void serve(std::shared_ptr<channel::SecureChannel> channel, std::uint64_t attempt, std::function<void()> done);
    void servingStep(const std::shared_ptr<Serving>& serving, int step);
    void watchPending(std::shared_ptr<channel::SecureChannel> channel, std::uint64_t attempt);
    void relayCycle(std::uint64_t attempt, pairing::ComputerInvite invite, std::shared_ptr<void> identity);
    void restThenRelay(std::uint64_t attempt, pairing::ComputerInvite invite, std::shared_ptr<void> identity);
    void finishApproval(std::uint64_t attempt, std::vector<std::uint8_t> key, bool confirmed);

    void joinLocal(const std::shared_ptr<Joining>& joining);
    void joinRelay(const std::shared_ptr<Joining>& joining, std::optional<LinkError> otherwise);
    void joinChannel(const std::shared_ptr<Joining>& joining, std::shared_ptr<channel::SecureChannel> channel);
    // Reads the inviter's answer: an account code (kept) and then its identity.
    void awaitIdentity(const std::shared_ptr<Joining>& joining, std::shared_ptr<channel::EventStream> stream);
    void joinAnswer(const std::shared_ptr<Joining>& joining, std::optional<mesh::MeshPeer> peer, std::string failure,
                    bool declined);
    void joinFailed(const std::shared_ptr<Joining>& joining, std::string text);

    const ComputerLinkHost host_;
    const Timing timing_;
    // What other threads post through; closed when the model goes.
    const std::shared_ptr<runtime::ExecutorGate> gate_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 1;

    std::optional<pairing::ComputerInvite> invite_;
    std::optional<mesh::MeshPeer> pending_;
    bool linked_ = false;
    std::string message_;
    std::optional<Stage> joinStage_;
    std::shared_ptr<channel::HostListener> listener_;
    runtime::TimerHandle expiry_;
    std::shared_ptr<channel::SecureChannel> channel_;
    std::uint64_t attempt_ = 1;
    std::shared_ptr<Joining> joining_;
    bool approving_ = false;
    runtime::TimerHandle approvalTimer_;
    int unapproved_ = 0;
    // The relay attempts under way (an open or an accept), cancelled with the flow.
    std::vector<std::function<void()>> relayCancels_;
};

}  // namespace qm::host::link

// The desktop viewer's engine: connects to another computer's desktop listener, checks that the
// computer answering is the one meant (expected key or pinned key), lets the user compare the
// code, follows the session states the host announces, keeps the session alive with a heartbeat,
// reconnects after a loss, turns video records into pictures through a VideoRenderer, and is the
// one gate through which the canvas and the window send input. Widget-free.
// Threads: every member runs on the main executor; channel results and browser lists are posted
// there, and each asynchronous step compares the session generation it started with before it
// changes anything.
#pragma once

#include "host/viewer/engine/input_gate.h"
#include "host/viewer/engine/video_renderer.h"
#include "host/viewer/engine/viewer_pins.h"
#include "host/viewer/engine/viewer_target.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/host_browser.h"
#include "kit/input/host_platform.h"
#include "kit/media/video_depacketizer.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"
#include "kit/wire/wire_message.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::channel {
class SecureChannel;
class OpenAttempt;
struct ChannelEvent;
}  // namespace qm::channel
namespace qm::settings {
class SettingsStore;
class Value;
}
namespace qm::service_discovery {
class ServiceDiscovery;
}

namespace qm::host::viewer {

namespace texts {
inline constexpr std::string_view idle = "Select a computer to view its screen.";
inline constexpr std::string_view disconnected = "Disconnected.";
inline constexpr std::string_view notStarted = "Wait for Quillmere to finish starting.";
inline constexpr std::string_view waitingForHost = "Waiting for the host…";
inline constexpr std::string_view compareCode = "Compare this code with the host.";
inline constexpr std::string_view waitingForApproval = "Waiting for host approval…";
inline constexpr std::string_view hostEnded = "The host ended sharing.";
inline constexpr std::string_view sharingEnded = "Sharing ended.";
inline constexpr std::string_view wrongComputer = "The computer answering differs from the computer offering its screen.";
inline constexpr std::string_view identityChanged =
    "This computer’s identity changed. Verify it before forgetting the saved identity.";
inline constexpr std::string_view noAnswer =
    "It didn’t answer. Check the address, and that an up-to-date Quillmere is running on it.";
inline constexpr std::string_view connectionLost =
    "Connection lost. Check the address and update Quillmere on both computers.";
inline constexpr std::string_view unlinked = "Computer unlinked.";
inline constexpr std::string_view alreadyConnected = "This computer is already connected. Trying again…";
inline constexpr std::string_view notCompared =
    "The computer started sharing before the codes were compared, so it was cut off.";
inline constexpr std::string_view displayUnavailable = "Display unavailable: ";
}  // namespace texts

class DesktopViewer final : public InputGate {
public:
    using Channel = std::shared_ptr<channel::SecureChannel>;
    // Opens a connection to host:port; by default a TCP connection with the secure handshake.
    using Opener =
        std::function<std::shared_ptr<channel::OpenAttempt>(const std::string& host, std::uint16_t port,
                                                             const channel::DeviceIdentity& identity)>;

    struct Environment {
        runtime::Executor* executor = nullptr;
        // Where the pins are kept; none: pins live for this process only.
        settings::SettingsStore* settings = nullptr;
        Opener open;
        // Browsing nearby computers; none: the list stays empty.
        std::shared_ptr<service_discovery::ServiceDiscovery> discovery;
        // Where decoded pictures go; none: a DecodingRenderer whose pictures reach onPicture.
        std::shared_ptr<VideoRenderer> renderer;
        // Timing, for tests.
        runtime::Duration connectLimit = std::chrono::seconds(10);
        runtime::Duration heartbeatInterval = std::chrono::seconds(2);
        runtime::Duration silenceLimit = std::chrono::seconds(10);
        runtime::Duration keyframeInterval = std::chrono::milliseconds(500);
    };

    explicit DesktopViewer(Environment environment);
    ~DesktopViewer() override;
    DesktopViewer(const DesktopViewer&) = delete;
    DesktopViewer& operator=(const DesktopViewer&) = delete;

    // Observers are told after every change of an observed property. Main executor.
    std::uint64_t observe(std::function<void()> observer);
    void unobserve(std::uint64_t id);
    // Decoded pictures (null: the picture was removed), on the renderer's worker thread. Only
    // for the default renderer.
    void setPictureHandler(DecodingRenderer::FrameHandler handler);

    void startBrowsing();
    void stopBrowsing();
    void connect(Target target, std::optional<channel::DeviceIdentity> identity, int attempt = 0);
    void disconnect(std::string status);
    void confirmCode();
    // The input gate: keyUp and mouseUp always pass, everything else only while canControl().
    void send(const wire::WireMessage& message) override;
    // Straight to the session's channel, past the gate (control requests, releasing input).
    void sendDirect(const wire::WireMessage& message) override;
    bool canControl() const override { return mode_ == "control" && captureReady_ && hasFrame_; }
    void forget(const std::string& host);
    void forgetIdentity();
    void selectDisplay(std::uint32_t id);
    void resetVideo();
    void receiveVideo(std::span<const std::uint8_t> record);

    const std::optional<Target>& target() const { return target_; }
    const std::vector<channel::DiscoveredHost>& nearby() const { return nearby_; }
    const std::string& status() const { return status_; }
    const std::optional<std::string>& code() const { return code_; }
    const std::optional<std::string>& peerName() const { return peerName_; }
    const std::string& mode() const { return mode_; }
    const std::vector<wire::DisplayInfo>& displays() const { return displays_; }
    input::HostPlatform hostPlatform() const { return hostPlatform_; }
    std::optional<std::uint32_t> selected() const { return selected_; }
    // Pixel size of the last frame handed to the renderer; 0 x 0 without one.
    std::pair<double, double> imageSize() const { return imageSize_; }
    bool captureReady() const { return captureReady_; }
    bool hasFrame() const { return hasFrame_; }
    bool actualSize() const { return actualSize_; }
    void setActualSize(bool on);
    bool physicalKeys() const override { return physicalKeys_; }
    void setPhysicalKeys(bool on);
    bool hasChannel() const { return channel_ != nullptr; }
    bool browsing() const { return browser_ != nullptr; }
    const std::map<std::string, std::string>& pins() const { return pins_.byEndpoint; }
    VideoRenderer& renderer() { return *renderer_; }

private:
    struct Session;

    void startRace(std::shared_ptr<Session> session);
    void adopt(std::shared_ptr<Session> session, Channel channel);
    void readNext(std::shared_ptr<Session> session);
    void handleEvent(const std::shared_ptr<Session>& session, channel::ChannelEvent event, bool& goOn);
    void handleControl(const std::shared_ptr<Session>& session, const wire::WireMessage& message, bool& goOn);
    void handleDesktopState(const std::shared_ptr<Session>& session, const wire::msg::DesktopState& state, bool& goOn);
    void scheduleHeartbeat(std::shared_ptr<Session> session);
    enum class Loss { noAnswer, connectionLost, alreadyConnected };
    void lose(const std::shared_ptr<Session>& session, Loss loss);
    void writePin(const Session& session);
    void storePins();
    void handleCaptureStatus(wire::CaptureStatus status);
    void requestKeyframe();
    bool current(const Session& session) const;
    void changed();
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        changed();
    }

    Environment env_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 1;
    struct PictureSink;
    std::shared_ptr<PictureSink> pictureSink_;
    // Hands results from other threads to the main executor, and nothing once the viewer is gone
    // (an attempt cancelled by the destructor still reports, and the executor may go next).
    std::shared_ptr<runtime::ExecutorGate> poster_;

    std::optional<Target> target_;
    std::vector<channel::DiscoveredHost> nearby_;
    std::string status_{texts::idle};
    std::optional<std::string> code_;
    std::optional<std::string> peerName_;
    std::string mode_;
    std::vector<wire::DisplayInfo> displays_;
    input::HostPlatform hostPlatform_ = input::HostPlatform::mac;
    std::optional<std::uint32_t> selected_;
    std::pair<double, double> imageSize_{0, 0};
    bool captureReady_ = false;
    bool hasFrame_ = false;
    bool actualSize_ = false;
    bool physicalKeys_ = false;
    std::unique_ptr<channel::HostBrowser> browser_;
    Channel channel_;
    std::shared_ptr<Session> session_;
    runtime::TimerHandle timer_;
    runtime::ContinuousTime lastHeard_;
    std::uint64_t generation_ = 0;
    media::VideoDepacketizer decoder_;
    std::optional<runtime::WallTime> keyframeAt_;
    ViewerPins pins_;
    std::shared_ptr<VideoRenderer> renderer_;
};

}  // namespace qm::host::viewer

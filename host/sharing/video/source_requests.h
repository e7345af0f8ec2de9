// A device's choice of what it watches: the source switch (preparing, attach, then the welcome
// and the final status, only for the newest switch of a channel), the source list (virtual
// displays named "Phone-sized screen"), and a virtual display made at the phone's size. The host
// server calls these from its dispatcher, one call per message, and supplies the sends and its
// own state through the hooks. Main executor only; the waits (the hub, the X server) run
// elsewhere and continue on the main executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/sharing/video/shareable_sources.h"
#include "host/sharing/video/video_hub.h"
#include "host/sharing/video/virtual_display.h"

namespace qm::runtime {
class Executor;
class SerialQueue;
}  // namespace qm::runtime

namespace qm::host::video {

struct SourceRequestHooks {
    using Channel = VideoHub::Channel;
    std::function<bool(const Channel&)> isConnected;
    std::function<bool(const Channel&)> maySeeScreen;
    std::function<bool(const Channel&)> mayControl;
    // Drops the channel's input mapper (releasing what it held) and the key repeat.
    std::function<void(const Channel&)> resetInput;
    // Gives the channel an input mapper for the captured area and passes it the text focus.
    std::function<void(const Channel&, Rect area)> startInput;
    // `welcome` with the server's name and the device's expiry around this display.
    std::function<void(const Channel&, const wire::DisplayInfo&)> sendWelcome;
    std::function<void(const Channel&, const SourceList&)> sendSources;
    std::function<std::string(const Channel&)> deviceName;
    std::function<std::string()> displayName;
    // Cover and protected windows, never offered.
    std::function<std::set<std::uint32_t>()> excludedWindows;
    std::function<std::vector<Channel>()> activeChannels;
    // The shareable displays and windows; called off the main executor.
    std::function<SourceList(const std::set<std::uint32_t>&)> listSources;
    // A new virtual display, or null; called off the main executor.
    std::function<std::shared_ptr<VirtualDisplay>(int width, int height)> createVirtualDisplay;
    std::function<std::uint32_t()> mainDisplay;
    std::function<Rect()> mainBounds;
    std::function<void(std::string_view)> log;
};

class SourceRequests : public std::enable_shared_from_this<SourceRequests> {
public:
    using Channel = VideoHub::Channel;

    static std::shared_ptr<SourceRequests> make(std::shared_ptr<VideoHub> hub, runtime::Executor& main,
                                                SourceRequestHooks hooks);
    ~SourceRequests();

    // selectSource (keep-alive none), a cursor change, or a new virtual display.
    void switchSource(const Channel& channel, const wire::StreamSource& source, VideoHub::KeepAlive keepAlive);
    // setCursorVisible: attaches the channel again when its setting changed.
    void setCursorVisible(const Channel& channel, bool visible);
    // listSources.
    void sendSources(const Channel& channel);
    // createVirtualDisplay (the caller has checked the control permission).
    void createVirtualDisplay(const Channel& channel, int width, int height, bool moveFrontWindow);
    // The channel closed: forgets its pending switch.
    void channelClosed(const Channel& channel);

private:
    SourceRequests(std::shared_ptr<VideoHub> hub, runtime::Executor& main, SourceRequestHooks hooks);
    void switchDone(const Channel& channel, const wire::StreamSource& source, std::uint64_t token,
                    const CaptureGeometry& geometry);
    void listDone(const Channel& channel, SourceList list);
    template <class Work>
    void offMain(Work work);

    std::shared_ptr<VideoHub> hub_;
    runtime::Executor& main_;
    SourceRequestHooks hooks_;
    std::unordered_map<const VideoChannel*, std::uint64_t> sourceChanges_;
    std::uint64_t nextToken_ = 1;
    std::vector<std::weak_ptr<VirtualDisplay>> virtualDisplays_;
    std::unique_ptr<runtime::SerialQueue> worker_;
};

}  // namespace qm::host::video

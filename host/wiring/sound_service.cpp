// The computer's sound for the sessions whose device asks for it (setAudio, which the dispatcher
// lets through on the audio permission): one sound hub, made on first use, recording while
// anybody listens. The format is announced before the first record, and only when sound can be
// sent: with no sound server (or no AAC encoder) the device hears nothing, is told nothing, and
// the log says why once. A session's end ends its listening.
#include "host/wiring/host_services.h"

#include "host/sharing/sound/sound_hub.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/wire_message.h"
#include "platform/audio/sound_capture.h"

namespace qm::host::services {

namespace {

using sound::SoundHub;

class SoundService : public std::enable_shared_from_this<SoundService> {
public:
    explicit SoundService(HostServices& services) : services_(services) {}
    ~SoundService() {
        if (hub_) hub_->shutdown();  // no recording outlives the services
    }

    void setAudio(const Channel& channel, bool enabled) {
        if (!enabled) {
            if (hub_) hub_->stopListening(channel.get());
            return;
        }
        std::string why;
        if (!possible(why)) {
            if (!problemLogged_) services_.log("sound: not shared: " + why);
            problemLogged_ = true;
            return;
        }
        problemLogged_ = false;
        channel->send(wire::msg::AudioFormat{SoundHub::sampleRate, SoundHub::channelCount});
        std::weak_ptr<channel::SecureChannel> weak = channel;
        hub().listen(channel.get(), [weak](std::span<const std::uint8_t> record) {
            if (auto session = weak.lock()) session->sendAudio(record);
        });
    }

    void sessionEnded(const Channel& channel) {
        if (hub_) hub_->stopListening(channel.get());
    }

private:
    SoundHub& hub() {
        if (!hub_) {
            sound::SoundHubEnvironment env;
            env.openSound = sound::pulseSoundOpener();
            env.log = [services = &services_](std::string_view line) { services->log(line); };
            hub_ = SoundHub::make(std::move(env));
        }
        return *hub_;
    }

    bool possible(std::string& why) {
        if (!hub().hasEncoder()) {
            why = "no AAC encoder";
            return false;
        }
        return platform_audio::soundServerReachable(&why);
    }

    HostServices& services_;
    std::shared_ptr<SoundHub> hub_;
    bool problemLogged_ = false;
};

}  // namespace

void installSound(HostServices& services) {
    auto service = std::make_shared<SoundService>(services);
    services.keep(service);
    std::weak_ptr<SoundService> weak = service;
    services.handle("setAudio", [weak](const wire::WireMessage& message, const Channel& channel) {
        auto self = weak.lock();
        if (const auto* m = message.as<wire::msg::SetAudio>(); self && m) self->setAudio(channel, m->enabled);
    });
    HostServices::chain(services.hookSet().sessionEnded, [weak](const Channel& channel, bool) {
        if (auto self = weak.lock()) self->sessionEnded(channel);
    });
}

}  // namespace qm::host::services

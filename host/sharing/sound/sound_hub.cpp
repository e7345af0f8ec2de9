/*
 * Keeps one recording going while there are listeners and hands each encoded block to them.
 * listen, stopListening and shutdown change the listeners or closed_ under lock_ and leave the
 * rest to reconcile, which runs on the serial thread and brings capture_ in line with what is
 * wanted. Blocks come in through heard, which encodes under aacLock_ and sends from a copy of the
 * listeners. Queued tasks and the sound handler hold weak references, so neither keeps the hub
 * alive by waiting.
 */
#include "host/sharing/sound/sound_hub.h"

#include <thread>
#include <vector>

#include "kit/media/aac_codec.h"
#include "kit/media/audio_packet.h"
#include "kit/media/pcm_buffer.h"
#include "kit/runtime/serial_queue.h"

namespace qm::host::sound {

SoundOpener pulseSoundOpener() {
    return [](platform_audio::SoundHandler handler) { return platform_audio::openMonitorCapture(std::move(handler)); };
}

std::shared_ptr<SoundHub> SoundHub::make(SoundHubEnvironment environment) {
    // make_shared can't reach the private constructor, and weak_from_this yields a live reference
    // only once a shared_ptr owns the hub.
    return std::shared_ptr<SoundHub>(new SoundHub(std::move(environment)));
}

SoundHub::SoundHub(SoundHubEnvironment environment)
    : env_(std::move(environment)),
      aac_(media::AACEncoder::create(sampleRate, channelCount, 128'000, media::AACFormat::lc())),
      chain_(std::make_unique<runtime::SerialQueue>("quillmere.sound")) {}

SoundHub::~SoundHub() {
    // The last reference may go on the sound's own thread or the hub's: the recording stops, and
    // the serial thread ends, on a thread of their own.
    std::thread([capture = std::move(capture_), chain = std::move(chain_)]() mutable {
        if (capture) capture->stop();
        chain.reset();
    }).detach();
}

void SoundHub::log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

bool SoundHub::listen(Key listener, Send send) {
    bool changed = false;
    {
        std::lock_guard lock(lock_);
        if (closed_) return false;
        // Read before the insertion: a second listener, or the same key again with a new send,
        // finds the map filled and posts nothing.
        changed = listeners_.empty();
        listeners_[listener] = std::move(send);
    }
    if (changed) chain_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->reconcile();
    });
    return changed;
}

bool SoundHub::stopListening(Key listener) {
    bool changed = false;
    {
        std::lock_guard lock(lock_);
        // An unknown key changes nothing, so leaving twice doesn't report a second stop.
        if (closed_ || listeners_.erase(listener) == 0) return false;
        changed = listeners_.empty();
    }
    if (changed) chain_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->reconcile();
    });
    return changed;
}

bool SoundHub::recording() const {
    std::lock_guard lock(lock_);
    return recording_;
}

void SoundHub::drain() {
    // The serial thread can't wait for its own queue to empty, so a call from there returns at
    // once.
    if (chain_ && !chain_->isCurrent()) chain_->drain();
}

void SoundHub::shutdown() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        listeners_.clear();
    }
    chain_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->reconcile();
    });
    drain();
}

// The serial thread: the recording follows whether anybody listens. A recording the sound server
// refused is asked for again only when listeners come anew.
void SoundHub::reconcile() {
    bool wanted = false;
    {
        std::lock_guard lock(lock_);
        // Judged when the task runs, not when it was posted: a listener that joined and left
        // before then opens no recording.
        wanted = !closed_ && !listeners_.empty();
    }
    if (wanted && !capture_) {
        auto opened = env_.openSound ? env_.openSound([weak = weak_from_this()](platform_audio::SoundBlock block) {
            if (auto self = weak.lock()) self->heard(std::move(block));
        })
                                     : platform_audio::OpenSound{nullptr, "no sound recording here"};
        if (opened.capture) {
            capture_ = std::move(opened.capture);
            log("sound: recorded");
        } else {
            log("sound: couldn't be recorded: " + (opened.error.empty() ? std::string("no sound recording") : opened.error));
        }
    } else if (!wanted && capture_) {
        capture_->stop();
        capture_.reset();
        log("sound: no longer recorded");
    }
    std::lock_guard lock(lock_);
    recording_ = capture_ != nullptr;
}

// The sound's thread: one block, encoded once, to every listener.
void SoundHub::heard(platform_audio::SoundBlock block) {
    if (!aac_ || block.channels.empty()) return;
    media::PcmBuffer buffer;
    buffer.format = {sampleRate, std::uint32_t(block.channels.size())};
    buffer.channels = std::move(block.channels);
    const std::uint64_t pts = block.ptsMicros;
    std::vector<media::Bytes> packets;
    {
        std::lock_guard lock(aacLock_);
        packets = aac_->encode(buffer);
    }
    if (packets.empty()) return;
    std::vector<Send> sends;
    {
        std::lock_guard lock(lock_);
        // The sends are copied so that they run without lock_, and one may call stopListening
        // itself. A listener that leaves meanwhile can still get this block's records.
        for (const auto& [key, send] : listeners_) sends.push_back(send);
    }
    for (const auto& packet : packets) {
        const auto record = media::AudioPacket::encode(pts, packet);
        for (const auto& send : sends) send(record);
    }
}

}  // namespace qm::host::sound

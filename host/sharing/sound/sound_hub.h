// The computer's sound for the devices that listen: recorded from the sound server once while
// anybody listens (no screen capture is involved), encoded once to AAC and sent to every
// listener as audio records (AudioPacket), with presentation times that never go back.
//
// Threads: every method may be called from any thread and none waits for the sound server;
// starting and stopping the recording run one after another on the hub's own serial thread
// ("quillmere.sound"), and the recording's handler encodes and sends on the sound's thread.
// Sends happen outside the hub's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/audio/sound_capture.h"

namespace qm::runtime {
class SerialQueue;
}
namespace qm::media {
class AACEncoder;
}

namespace qm::host::sound {

// Opens the recording of the system's sound; the sound server's in the application, fakes in tests.
using SoundOpener = std::function<platform_audio::OpenSound(platform_audio::SoundHandler)>;
SoundOpener pulseSoundOpener();

struct SoundHubEnvironment {
    SoundOpener openSound;                       // absent: no sound here
    std::function<void(std::string_view)> log;  // the host log
};

class SoundHub : public std::enable_shared_from_this<SoundHub> {
public:
    static constexpr double sampleRate = 48'000;
    static constexpr std::uint32_t channelCount = 2;
    // A listener: whom it stands for, and where its audio records go.
    using Key = const void*;
    using Send = std::function<void(std::span<const std::uint8_t> record)>;

    static std::shared_ptr<SoundHub> make(SoundHubEnvironment environment);
    ~SoundHub();
    SoundHub(const SoundHub&) = delete;
    SoundHub& operator=(const SoundHub&) = delete;

    // Whether sound can be encoded at all (the AAC encoder could be made).
    bool hasEncoder() const { return aac_ != nullptr; }

    // The listener joins (its records going to `send`) or leaves. True exactly when the
    // listeners went from none to some or back: the recording then starts or stops.
    bool listen(Key listener, Send send);
    bool stopListening(Key listener);

    // Whether the sound is being recorded now (after drain, what the last change asked for).
    bool recording() const;
    // Returns once every start or stop queued before the call has finished (tests, shutdown).
    void drain();
    // Stops the recording; the hub takes no more work.
    void shutdown();

private:
    explicit SoundHub(SoundHubEnvironment environment);
    void reconcile();
    void heard(platform_audio::SoundBlock block);
    void log(const std::string& line) const;

    SoundHubEnvironment env_;
    mutable std::mutex lock_;
    std::map<Key, Send> listeners_;
    bool closed_ = false;
    std::unique_ptr<platform_audio::SoundCapture> capture_;  // the serial thread's only
    bool recording_ = false;                                  // under lock_
    // The encoder's partial packet carries over from block to block.
    std::unique_ptr<media::AACEncoder> aac_;
    std::mutex aacLock_;  // taken alone, never with lock_
    std::unique_ptr<runtime::SerialQueue> chain_;
};

}  // namespace qm::host::sound

// Input messages from a controlling device, one JSON message per line, as the host takes them:
// through a device's input mapper and the host's key repeater to the event poster (into a
// recording injector), with the clock moving on. The pointer stays on the screen, a release lets
// go of everything, and typed text goes through the typing plans too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/services/input/event_poster.h"
#include "kit/input/dictation_committer.h"
#include "kit/input/input_mapper.h"
#include "kit/input/key_repeat.h"
#include "kit/input/keystroke_plan.h"
#include "kit/wire/input_messages.h"
#include "kit/wire/wire_message.h"
#include "platform/input/recording_injector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    platform_input::RecordingInjector injector;
    host::EventPoster poster(injector, [](std::string_view) {});
    const input::Rect screen{-100, 50, 1280, 720};
    input::InputMapper mapper(screen, {0, 0});
    input::KeyRepeater repeater;
    input::DictationCommitter dictation;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    double now = 0;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        now += 0.02;
        auto message = wire::WireMessage::decode({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        if (!message) continue;
        repeater.observe(*message, now);
        poster.post(mapper.map(*message, now));
        poster.post(repeater.due(now + 0.5));
        if (const auto* t = message->as<wire::msg::TypeText>()) {
            (void)input::KeystrokePlan::steps(t->text, input::KeystrokePlan::usLookup());
            (void)dictation.receive(t->text, true);
        }
        auto c = mapper.cursor();
        if (!(c.x >= screen.minX() && c.x <= screen.maxX() - 1 && c.y >= screen.minY() && c.y <= screen.maxY() - 1))
            std::abort();
    }
    (void)dictation.undoLast();
    poster.post(mapper.releaseAll());
    if (!mapper.releaseAll().empty() || !mapper.buttonsDown().empty() || !mapper.keysDown().empty()) std::abort();
    return 0;
}

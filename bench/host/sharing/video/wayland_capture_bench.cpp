// The screen path on a Wayland desktop (a headless GNOME session: mutter, PipeWire, the desktop
// portal) at 1920 x 1080: the latency from a window's change of colour to the first packet that
// carries it, through the portal's screen cast, ScreenSource at 30 fps and the encoder. Beside the
// X11 benchmark's root colour change it also counts the application drawing the change, the
// compositor composing it and the screen cast bringing it over. The portal's dialog is answered
// once, as a person would.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/change_to_packet.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "tests/support/wayland_session.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using Codec = qm::media::VideoPacket::Codec;
using namespace std::chrono_literals;

constexpr int width = 1920, height = 1080;

// One session for every benchmark: the window whose halves swap colours on a signal, and the
// backend with the screen cast allowed.
struct Desktop {
    qm::test::WaylandSession session{{width, height, true}};
    std::unique_ptr<qm::test::ChildProcess> window;
    std::shared_ptr<qm::platform_desktop::DesktopBackend> backend;
    std::uint32_t monitor = 0;
    std::string problem;

    Desktop() {
        av_log_set_level(AV_LOG_ERROR);
        if (!session.unavailable().empty()) {
            problem = session.unavailable();
            return;
        }
        window = session.startEventLog("#3366cc", "#cc6633");
        if (!window) {
            problem = "the window did not map";
            return;
        }
        qm::platform_desktop::WaylandSettings settings;
        settings.busAddress = session.busAddress();
        backend = qm::platform_desktop::openWaylandBackend(std::move(settings));
        backend->askScreenPermission();
        if (!session.answerDialog(false)) {
            problem = "the portal's dialog could not be answered";
            return;
        }
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!backend->screenPermission().granted() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        if (!backend->screenPermission().granted()) {
            problem = "the screen cast was not allowed";
            return;
        }
        if (auto displays = backend->openDisplays()) monitor = displays->mainDisplay().value_or(0);
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

// The window's halves swapped to the first packet made from a frame that shows it.
void colourChangeToPacket(benchmark::State& state, Codec codec) {
    auto& d = desktop();
    if (!d.problem.empty()) return state.SkipWithError(d.problem.c_str());
    qm::bench::ChangeToPacket how;
    how.opener = [backend = d.backend](const qm::platform_capture::CaptureTarget& target) {
        return backend->openGrabber(target);
    };
    how.display = d.monitor;
    how.width = width;
    how.height = height;
    how.sampleX = width / 4;  // in the left half, clear of the window's label
    how.sampleY = height / 4;
    how.tolerance = 8;
    how.colour = [](int i) { return i % 2 ? 0x3366ccu : 0xcc6633u; };
    how.change = [&d](int) { ::kill(d.window->pid(), SIGUSR1); };
    how.pause = 100ms;
    qm::bench::changeToPacket(state, codec, how);
}

BENCHMARK_CAPTURE(colourChangeToPacket, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(colourChangeToPacket, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

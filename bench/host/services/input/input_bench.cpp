// Pointer moves per second through the whole input path (gate, input mapper, event poster, XTEST
// injector) into Xvfb, against bare XTestFakeMotionEvent plus XFlush of the same points on the
// same server in the same run. The figure is the ratio of the two rates; the aim is at least 0.5.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <optional>
#include <string>

#include "host/services/input/event_poster.h"
#include "host/services/input/input_path.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/input_messages.h"
#include "platform/input/xtest_injector.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

namespace {

constexpr int width = 1280, height = 720;
constexpr int pointCount = 997;  // a prime, so the walk covers the screen unevenly

// One Xvfb for both benchmarks, stopped when the program ends.
struct Server {
    qm::test::TempDir dir;
    qm::test::ChildProcess xvfb;
    std::optional<int> display;
    Server() {
        display = qm::test::startXServer(
            {"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
            dir.file("xvfb.log"), xvfb);
    }
    std::string name() const { return ":" + std::to_string(*display); }
};

Server& server() {
    static Server s;
    return s;
}

// The i-th point, as a fraction of the screen and in pixels.
double fractionX(int i) { return static_cast<double>((i * 37) % width) / width; }
double fractionY(int i) { return static_cast<double>((i * 53) % height) / height; }

void InputPathIntoXvfb(benchmark::State& state) {
    auto& s = server();
    if (!s.display) return state.SkipWithError("Xvfb did not start");
    auto injector = qm::platform_input::XTestInjector::open(s.name());
    if (!injector) return state.SkipWithError("no XTEST on the display");
    qm::host::EventPoster poster(*injector, [](std::string_view) {});
    qm::runtime::ManualExecutor executor;
    qm::host::InputPath path(poster, executor);
    const qm::host::InputPath::Gate gate{true, true, 1};
    path.setChannel(1, {0, 0, width, height});
    int i = 0;
    for (auto _ : state) {
        path.handle(1, qm::wire::msg::PointerMove{fractionX(i), fractionY(i)}, gate);
        i = (i + 1) % pointCount;
    }
    state.SetItemsProcessed(state.iterations());
}

void BareXTestMotion(benchmark::State& state) {
    auto& s = server();
    if (!s.display) return state.SkipWithError("Xvfb did not start");
    Display* dpy = XOpenDisplay(s.name().c_str());
    if (!dpy) return state.SkipWithError("cannot open the display");
    int i = 0;
    for (auto _ : state) {
        XTestFakeMotionEvent(dpy, -1, static_cast<int>(fractionX(i) * width), static_cast<int>(fractionY(i) * height),
                             CurrentTime);
        XFlush(dpy);
        i = (i + 1) % pointCount;
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BareXTestMotion)->MinTime(1.0)->UseRealTime();
BENCHMARK(InputPathIntoXvfb)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#include "platform/input/portal_injector.h"

#include <pthread.h>

#include <atomic>
#include <vector>

#include "platform/portal/portal_session.h"

namespace qm::platform_input {

using platform_portal::Permission;
using platform_portal::PortalSession;

namespace {

constexpr auto answerLimit = std::chrono::minutes(10);
constexpr int evdevShift = 42;

// X pointer buttons as evdev buttons: left, middle, right, back, forward.
std::optional<int> evdevButton(unsigned xButton) {
    switch (xButton) {
        case 1: return 0x110;
        case 2: return 0x112;
        case 3: return 0x111;
        case 8: return 0x113;
        case 9: return 0x114;
        default: return std::nullopt;
    }
}

}  // namespace

struct PortalInput::Live {
    std::unique_ptr<PortalSession> session;
    std::vector<platform_portal::PortalStream> streams;
    std::atomic<bool> ended{false};
};

PortalInput::PortalInput(Environment environment) : env_(std::move(environment)) {
    thread_ = std::thread([this] { run(); });
}

PortalInput::~PortalInput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A start waiting for the person's answer gives up.
    if (env_.bus) env_.bus->abandonRequests();
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PortalInput::log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

void PortalInput::notify() const {
    if (env_.changed) env_.changed();
}

Permission PortalInput::permission() const {
    if (!env_.bus) return {Permission::State::unavailable, "no session bus"};
    std::lock_guard lock(mutex_);
    if (live_ && !live_->ended) return {Permission::State::granted, {}};
    if (starting_ || wanted_) return {Permission::State::asking, {}};
    if (lastOutcome_) return *lastOutcome_;
    return {Permission::State::notAsked, {}};
}

void PortalInput::ask() {
    if (!env_.bus) return;
    {
        std::lock_guard lock(mutex_);
        if ((live_ && !live_->ended) || starting_ || wanted_) return;
        wanted_ = true;
        lastOutcome_.reset();
    }
    wake_.notify_all();
    notify();
}

std::shared_ptr<PortalInput::Live> PortalInput::session(bool askWhenNeeded) {
    {
        std::lock_guard lock(mutex_);
        if (live_ && !live_->ended) return live_;
        if (!askWhenNeeded || starting_ || wanted_ || lastOutcome_ || !env_.bus) return nullptr;
        wanted_ = true;
    }
    log("remote input: a device wants to control this computer; asking the person (the system's dialog)");
    wake_.notify_all();
    notify();
    return nullptr;
}

void PortalInput::run() {
    ::pthread_setname_np(::pthread_self(), "quillmere.rdp");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (live_ && live_->ended) {
            auto ended = std::move(live_);
            lastOutcome_ = Permission{Permission::State::refused, "the person ended remote control"};
            lock.unlock();
            ended.reset();
            log("remote input: the desktop ended the session; it is asked for again from Quillmere Host's window");
            notify();
            lock.lock();
            continue;
        }
        if (wanted_) {
            wanted_ = false;
            starting_ = true;
            lock.unlock();
            startSession();
            lock.lock();
            starting_ = false;
            lock.unlock();
            notify();
            lock.lock();
            continue;
        }
        wake_.wait(lock);
    }
}

void PortalInput::startSession() {
    PortalSession::Request request;
    request.kind = PortalSession::Request::Kind::remoteDesktop;
    request.sourceTypes = platform_portal::source_type::monitor;
    request.multipleSources = true;
    request.cursorMode = platform_portal::cursor_mode::hidden;
    auto started = PortalSession::start(env_.bus, request, answerLimit);
    using Outcome = PortalSession::Started::Outcome;
    if (started.outcome != Outcome::granted) {
        const bool refused = started.outcome == Outcome::refused;
        {
            std::lock_guard lock(mutex_);
            lastOutcome_ = refused ? Permission{Permission::State::refused, "the person did not allow remote control"}
                                   : Permission{Permission::State::unavailable, started.problem};
        }
        log("remote input: " + std::string(refused ? "refused: " : "failed: ") + started.problem);
        return;
    }
    auto live = std::make_shared<Live>();
    live->session = std::move(started.session);
    live->streams = std::move(started.streams);
    std::weak_ptr<Live> weak = live;
    live->session->onClosed([this, weak] {
        if (auto ended = weak.lock()) ended->ended = true;
        wake_.notify_all();
    });
    // The compositor makes the session's keyboard and pointer at their first events, which it
    // drops: a lone Shift, and a pointer nudged there and back.
    live->session->keyboardKeycode(evdevShift, true);
    live->session->keyboardKeycode(evdevShift, false);
    live->session->pointerMotion(1, 0);
    live->session->pointerMotion(-1, 0);
    std::this_thread::sleep_for(env_.warmUp);
    {
        std::lock_guard lock(mutex_);
        live_ = live;
        lastOutcome_.reset();
    }
    log("remote input: allowed (" + std::to_string(live->streams.size()) + " screen(s))");
}

namespace {

class PortalInjector final : public InputInjector {
public:
    explicit PortalInjector(std::shared_ptr<PortalInput> input) : input_(std::move(input)) {}

    void movePointer(int x, int y) override {
        last_ = PointerLocation{x, y};
        auto live = input_->session(true);
        if (!live) return;
        // The stream whose screen holds the point, in that screen's own pixels.
        const platform_portal::PortalStream* target = nullptr;
        for (const auto& stream : live->streams) {
            if (!stream.area) continue;
            const auto& a = *stream.area;
            if (x >= a.x && y >= a.y && x < a.x + a.width && y < a.y + a.height) target = &stream;
        }
        if (!target && !live->streams.empty()) target = &live->streams.front();
        if (!target) return;
        const int left = target->area ? target->area->x : 0, top = target->area ? target->area->y : 0;
        live->session->pointerMotionAbsolute(target->node, double(x - left), double(y - top));
    }
    std::optional<PointerLocation> pointer() override { return last_; }
    void button(unsigned xButton, bool down) override {
        const auto code = evdevButton(xButton);
        auto live = input_->session(true);
        if (code && live) live->session->pointerButton(*code, down);
    }
    void wheel(unsigned xButton, unsigned clicks) override {
        if (xButton < 4 || xButton > 7 || clicks == 0) return;
        auto live = input_->session(true);
        if (!live) return;
        const std::uint32_t axis = xButton <= 5 ? 0 : 1;
        const int steps = (xButton == 4 || xButton == 6) ? -int(clicks) : int(clicks);
        live->session->pointerAxisDiscrete(axis, steps);
    }
    void key(unsigned xKeycode, bool down) override {
        if (xKeycode < 8 || xKeycode > 255) return;
        if (auto live = input_->session(true)) live->session->keyboardKeycode(int(xKeycode) - 8, down);
    }
    void typeKeysym(std::uint32_t keysym) override {
        auto live = input_->session(true);
        if (!live) return;
        live->session->keyboardKeysym(keysym, true);
        live->session->keyboardKeysym(keysym, false);
    }
    void keysym(std::uint32_t keysym, bool down) override {
        if (auto live = input_->session(true)) live->session->keyboardKeysym(keysym, down);
    }
    // The portal has no display power.
    bool displayOff() override { return false; }
    // Every notification is flushed as it is sent.
    void flush() override {}
    void idle() override {}

private:
    std::shared_ptr<PortalInput> input_;
    std::optional<PointerLocation> last_;
};

}  // namespace

std::unique_ptr<InputInjector> openPortalInjector(std::shared_ptr<PortalInput> input) {
    return std::make_unique<PortalInjector>(std::move(input));
}

}  // namespace qm::platform_input

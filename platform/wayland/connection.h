// One client connection to the Wayland compositor: the interfaces it offers, its outputs
// (wl_output with xdg-output's place in the layout) and its first seat, and a thread of its own
// ("quillmere.wl") that reads the compositor's events and runs what other threads hand it.
// Every Wayland object of the connection is made, used and destroyed on that thread, so none
// needs a lock; what the connection tells other threads (outputs, interfaces) are copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/display/displays.h"

struct wl_display;
struct wl_interface;
struct wl_output;
struct wl_seat;
struct wl_shm;

namespace qm::platform_wayland {

struct Output {
    std::uint32_t id = 0;      // stable across connections: made from the output's name
    std::uint32_t global = 0;  // the compositor's name of the wl_output
    std::string name;          // "HEADLESS-1", "DP-1"
    std::string description;
    std::string make;
    std::string model;
    platform_display::Rect logical;  // its place in the compositor's layout
    int pixelWidth = 0;              // the current mode
    int pixelHeight = 0;
    int scale = 1;
    friend bool operator==(const Output&, const Output&) = default;
};

struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

// The id an output of that name is known by (never 0).
std::uint32_t outputId(std::string_view name);

class Connection {
public:
    // `display`: a socket's name or path as WAYLAND_DISPLAY holds it (empty: $WAYLAND_DISPLAY).
    // Nothing, with the reason, when no compositor answers there.
    static std::shared_ptr<Connection> open(const std::string& display, std::string* problem);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False once the compositor went away or refused something of ours.
    bool alive() const;
    std::vector<Global> globals() const;
    // The version of `interface` the compositor offers; nothing when it offers none.
    std::optional<std::uint32_t> version(std::string_view interface) const;
    // The outputs whose facts are all known, in the order the compositor announced them.
    std::vector<Output> outputs() const;

    // Runs `task` on the connection's thread, after everything handed before.
    void post(std::function<void()> task);
    // Runs `task` there once `delay` has passed.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Runs `task` there and waits for its result (at once when called there).
    template <class F>
    std::invoke_result_t<F> call(F&& task) {
        using R = std::invoke_result_t<F>;
        if (onThread()) return task();
        std::packaged_task<R()> packaged(std::forward<F>(task));
        auto result = packaged.get_future();
        post([&packaged] { packaged(); });
        return result.get();
    }
    bool onThread() const;

    // The rest only on the connection's thread.
    wl_display* display() { return display_; }
    // A new binding of the compositor's (first) global of `interface`, at most `version`; null
    // when it offers none.
    void* bind(const wl_interface* interface, std::uint32_t version);
    wl_shm* shm() { return shm_; }
    wl_seat* seat() { return seat_; }
    wl_output* output(std::uint32_t id);
    // `changed` runs on the thread after outputs came, went or changed. The number forgets it.
    int watchOutputs(std::function<void()> changed);
    void forgetWatch(int watch);
    // Waits until the compositor has answered everything sent before; false when it went.
    bool roundtrip();
    // The compositor stopped answering (an error of the connection): the facilities stop.
    void markBroken();

    struct Impl;

private:
    Connection() = default;
    void run();

    wl_display* display_ = nullptr;
    wl_shm* shm_ = nullptr;
    wl_seat* seat_ = nullptr;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    int wakeFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
    bool stopping_ = false;
    bool broken_ = false;
};

}  // namespace qm::platform_wayland

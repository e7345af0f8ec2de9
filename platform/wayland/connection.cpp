// The thread reads the compositor's events with wl_display_prepare_read / read_events (so that
// waiting for them and for tasks is one poll), dispatches them, runs the tasks handed to it and
// flushes what they sent.
#include "platform/wayland/connection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace qm::platform_wayland {

std::uint32_t outputId(std::string_view name) {
    // FNV-1a: the same name gives the same id on every connection and after every restart.
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

// What the connection knows of one wl_output (its own listener's data).
namespace connection_detail {

struct OutputRecord {
    Connection::Impl* owner = nullptr;
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    Output facts;
    bool haveMode = false;
    bool haveLogical = false;
    bool logicalPlace = false;  // xdg-output told the place (else the wl_output geometry's)
    int geometryX = 0, geometryY = 0;
    bool done = false;
};

}  // namespace connection_detail

using connection_detail::OutputRecord;

struct Connection::Impl {
    Connection* connection = nullptr;
    wl_registry* registry = nullptr;
    zxdg_output_manager_v1* xdgOutputs = nullptr;
    std::vector<Global> globals;  // under the connection's mutex_ for readers elsewhere
    std::vector<std::unique_ptr<OutputRecord>> outputs;
    std::map<int, std::function<void()>> watchers;
    int nextWatch = 1;
    std::vector<Output> published;  // under mutex_

    void publish();
    void addGlobal(Global global) {
        std::lock_guard lock(connection->mutex_);
        globals.push_back(std::move(global));
    }
    void removeGlobal(std::uint32_t name) {
        std::lock_guard lock(connection->mutex_);
        std::erase_if(globals, [name](const Global& g) { return g.name == name; });
    }
    void outputChanged(OutputRecord& record);
    void addOutput(std::uint32_t name, std::uint32_t version);
    void watchXdg(OutputRecord& record);
};

namespace {

void outputGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char* make,
                    const char* model, int32_t) {
    auto& r = *static_cast<OutputRecord*>(data);
    r.geometryX = x;
    r.geometryY = y;
    r.facts.make = make ? make : "";
    r.facts.model = model ? model : "";
}

void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    auto& r = *static_cast<OutputRecord*>(data);
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    r.facts.pixelWidth = width;
    r.facts.pixelHeight = height;
    r.haveMode = true;
}

void outputDone(void* data, wl_output*) {
    auto& r = *static_cast<OutputRecord*>(data);
    r.owner->outputChanged(r);
}

void outputScale(void* data, wl_output*, int32_t factor) {
    static_cast<OutputRecord*>(data)->facts.scale = std::max(1, int(factor));
}

void outputName(void* data, wl_output*, const char* name) {
    auto& r = *static_cast<OutputRecord*>(data);
    if (name && *name) r.facts.name = name;
}

void outputDescription(void* data, wl_output*, const char* description) {
    auto& r = *static_cast<OutputRecord*>(data);
    if (description) r.facts.description = description;
}

const wl_output_listener outputListener = {outputGeometry, outputMode,  outputDone,
                                           outputScale,    outputName, outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto& r = *static_cast<OutputRecord*>(data);
    r.facts.logical.x = x;
    r.facts.logical.y = y;
    r.logicalPlace = true;
}

void xdgSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
    auto& r = *static_cast<OutputRecord*>(data);
    r.facts.logical.width = width;
    r.facts.logical.height = height;
    r.haveLogical = true;
}

void xdgDone(void* data, zxdg_output_v1*) {
    auto& r = *static_cast<OutputRecord*>(data);
    r.owner->outputChanged(r);
}

void xdgName(void* data, zxdg_output_v1*, const char* name) {
    auto& r = *static_cast<OutputRecord*>(data);
    if (name && *name) r.facts.name = name;
}

void xdgDescription(void* data, zxdg_output_v1*, const char* description) {
    auto& r = *static_cast<OutputRecord*>(data);
    if (description && r.facts.description.empty()) r.facts.description = description;
}

const zxdg_output_v1_listener xdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void registryGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version);
void registryRemove(void* data, wl_registry*, uint32_t name);
const wl_registry_listener registryListener = {registryGlobal, registryRemove};

void registryGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
    auto& impl = *static_cast<Connection::Impl*>(data);
    impl.addGlobal({name, interface, version});
    const std::string_view kind = interface;
    if (kind == wl_output_interface.name) impl.addOutput(name, version);
}

void registryRemove(void* data, wl_registry*, uint32_t name) {
    auto& impl = *static_cast<Connection::Impl*>(data);
    impl.removeGlobal(name);
    const auto it = std::find_if(impl.outputs.begin(), impl.outputs.end(),
                                 [name](const auto& r) { return r->facts.global == name; });
    if (it == impl.outputs.end()) return;
    if ((*it)->xdg) zxdg_output_v1_destroy((*it)->xdg);
    if (wl_output_get_version((*it)->proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release((*it)->proxy);
    else wl_output_destroy((*it)->proxy);
    impl.outputs.erase(it);
    impl.publish();
}

}  // namespace

void Connection::Impl::addOutput(std::uint32_t name, std::uint32_t version) {
    auto record = std::make_unique<OutputRecord>();
    record->owner = this;
    record->facts.global = name;
    record->proxy = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
    wl_output_add_listener(record->proxy, &outputListener, record.get());
    if (xdgOutputs) watchXdg(*record);
    outputs.push_back(std::move(record));
}

void Connection::Impl::watchXdg(OutputRecord& record) {
    record.xdg = zxdg_output_manager_v1_get_xdg_output(xdgOutputs, record.proxy);
    zxdg_output_v1_add_listener(record.xdg, &xdgListener, &record);
}

void Connection::Impl::outputChanged(OutputRecord& record) {
    if (!record.haveMode) return;
    auto& facts = record.facts;
    if (!record.logicalPlace) {
        facts.logical.x = record.geometryX;
        facts.logical.y = record.geometryY;
    }
    if (!record.haveLogical) {
        facts.logical.width = facts.pixelWidth / std::max(1, facts.scale);
        facts.logical.height = facts.pixelHeight / std::max(1, facts.scale);
    }
    facts.id = outputId(facts.name.empty() ? std::to_string(facts.global) : facts.name);
    record.done = true;
    publish();
}

void Connection::Impl::publish() {
    std::vector<Output> list;
    for (const auto& r : outputs)
        if (r->done) list.push_back(r->facts);
    {
        std::lock_guard lock(connection->mutex_);
        if (list == published) return;
        published = std::move(list);
    }
    // A copy: a watcher may forget itself.
    auto current = watchers;
    for (auto& [number, changed] : current) changed();
}

std::shared_ptr<Connection> Connection::open(const std::string& display, std::string* problem) {
    const auto fail = [&](std::string why) -> std::shared_ptr<Connection> {
        if (problem) *problem = std::move(why);
        return nullptr;
    };
    wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!d) {
        const char* named = std::getenv("WAYLAND_DISPLAY");
        return fail("no Wayland compositor answers at " +
                    (display.empty() ? std::string(named ? named : "wayland-0") : display));
    }
    // The last owner may let go on the connection's own thread (in a task it runs): the
    // connection then goes on another, which waits for that thread to end.
    std::shared_ptr<Connection> c(new Connection(), [](Connection* doomed) {
        if (doomed->onThread()) std::thread([doomed] { delete doomed; }).detach();
        else delete doomed;
    });
    c->display_ = d;
    c->impl_ = std::make_unique<Impl>();
    auto& impl = *c->impl_;
    impl.connection = c.get();
    impl.registry = wl_display_get_registry(d);
    wl_registry_add_listener(impl.registry, &registryListener, &impl);
    // The globals, then what binding the outputs brought.
    if (wl_display_roundtrip(d) < 0) return fail("the Wayland compositor closed the connection");
    c->shm_ = static_cast<wl_shm*>(c->bind(&wl_shm_interface, 1));
    c->seat_ = static_cast<wl_seat*>(c->bind(&wl_seat_interface, 5));
    impl.xdgOutputs = static_cast<zxdg_output_manager_v1*>(c->bind(&zxdg_output_manager_v1_interface, 3));
    if (impl.xdgOutputs)
        for (auto& record : impl.outputs) impl.watchXdg(*record);
    if (wl_display_roundtrip(d) < 0 || wl_display_roundtrip(d) < 0)
        return fail("the Wayland compositor closed the connection");
    c->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (c->wakeFd_ < 0) return fail(std::string("no eventfd: ") + std::strerror(errno));
    c->thread_ = std::thread([raw = c.get()] { raw->run(); });
    return c;
}

Connection::~Connection() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (impl_) {
        for (auto& r : impl_->outputs) {
            if (r->xdg) zxdg_output_v1_destroy(r->xdg);
            wl_output_destroy(r->proxy);
        }
        if (impl_->xdgOutputs) zxdg_output_manager_v1_destroy(impl_->xdgOutputs);
        if (impl_->registry) wl_registry_destroy(impl_->registry);
    }
    if (seat_) wl_seat_destroy(seat_);
    if (shm_) wl_shm_destroy(shm_);
    if (display_) wl_display_disconnect(display_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Connection::alive() const {
    std::lock_guard lock(mutex_);
    return !broken_;
}

void Connection::markBroken() {
    std::lock_guard lock(mutex_);
    broken_ = true;
}

std::vector<Global> Connection::globals() const {
    std::lock_guard lock(mutex_);
    return impl_->globals;
}

std::optional<std::uint32_t> Connection::version(std::string_view interface) const {
    std::lock_guard lock(mutex_);
    for (const auto& g : impl_->globals)
        if (g.interface == interface) return g.version;
    return std::nullopt;
}

std::vector<Output> Connection::outputs() const {
    std::lock_guard lock(mutex_);
    return impl_->published;
}

void Connection::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void Connection::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

bool Connection::onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void* Connection::bind(const wl_interface* interface, std::uint32_t version) {
    std::optional<Global> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto& g : impl_->globals)
            if (g.interface == interface->name) {
                found = g;
                break;
            }
    }
    if (!found) return nullptr;
    return wl_registry_bind(impl_->registry, found->name, interface, std::min(version, found->version));
}

wl_output* Connection::output(std::uint32_t id) {
    for (const auto& r : impl_->outputs)
        if (r->done && r->facts.id == id) return r->proxy;
    return nullptr;
}

int Connection::watchOutputs(std::function<void()> changed) {
    const int number = impl_->nextWatch++;
    impl_->watchers.emplace(number, std::move(changed));
    return number;
}

void Connection::forgetWatch(int watch) { impl_->watchers.erase(watch); }

bool Connection::roundtrip() {
    if (!alive()) return false;
    if (wl_display_roundtrip(display_) < 0) {
        markBroken();
        return false;
    }
    return true;
}

void Connection::run() {
    ::pthread_setname_np(::pthread_self(), "quillmere.wl");
    const int fd = wl_display_get_fd(display_);
    for (;;) {
        std::vector<std::function<void()>> tasks;
        bool stopping = false;
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            while (!timed_.empty() && timed_.begin()->first <= now) {
                tasks_.push_back(std::move(timed_.begin()->second));
                timed_.erase(timed_.begin());
            }
            tasks.swap(tasks_);
            stopping = stopping_;
            if (!timed_.empty())
                timeout = int(std::chrono::ceil<std::chrono::milliseconds>(timed_.begin()->first - now).count());
        }
        for (auto& task : tasks) task();
        if (stopping) {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) break;
            continue;
        }
        // Events already read are dispatched before the wait, and what the tasks sent leaves.
        bool prepared = false;
        while (alive()) {
            if (wl_display_prepare_read(display_) == 0) {
                prepared = true;
                break;
            }
            if (wl_display_dispatch_pending(display_) < 0) markBroken();
        }
        short wantOut = 0;
        if (prepared && wl_display_flush(display_) < 0) {
            if (errno == EAGAIN) {
                wantOut = POLLOUT;
            } else {
                wl_display_cancel_read(display_);
                prepared = false;
                markBroken();
            }
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {prepared ? fd : -1, short(POLLIN | wantOut), 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
        }
        if (!prepared) continue;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display_) < 0) markBroken();
        } else {
            wl_display_cancel_read(display_);
        }
        if (alive() && wl_display_dispatch_pending(display_) < 0) markBroken();
    }
}

}  // namespace qm::platform_wayland

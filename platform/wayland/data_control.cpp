// Our own selections carry one more type of ours, so that the selection the compositor hands
// back to us is known for ours: its text is read from memory, and it does not count as a new
// change beyond the one the write made.
#include "platform/wayland/data_control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clipboard_text/text_types.h"
#include "platform/wayland/clipboard_offers.h"
#include "platform/wayland/connection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace qm::platform_wayland {

namespace {

constexpr const char* ownType = "application/x-quillmere-selection";
using platform_clipboard::textTypes;
constexpr auto readLimit = std::chrono::seconds(1);

// Writes `text` to `fd` and closes it, off the connection's thread: a reader that takes its
// time holds up nobody else.
void writeOut(int fd, std::shared_ptr<const std::string> text) {
    std::thread([fd, text = std::move(text)] {
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::size_t done = 0;
        while (done < text->size()) {
            const auto written = ::write(fd, text->data() + done, text->size() - done);
            if (written <= 0) break;
            done += std::size_t(written);
        }
        ::close(fd);
    }).detach();
}

}  // namespace

struct DataControlClipboard::Impl {
    std::shared_ptr<Connection> connection;
    // The connection thread's.
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    ClipboardOffers<zwlr_data_control_offer_v1*> announced;
    zwlr_data_control_offer_v1* current = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    std::function<void()> changed;
    // Any thread's, under mutex.
    mutable std::mutex mutex;
    std::int64_t count = 0;
    std::vector<std::string> types;
    bool ours = false;
    std::shared_ptr<const std::string> ownText;

    static void offerType(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        static_cast<Impl*>(data)->announced.type(offer, type);
    }

    static void dataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static const zwlr_data_control_offer_v1_listener listener = {&Impl::offerType};
        auto& impl = *static_cast<Impl*>(data);
        impl.announced.announced(offer);
        zwlr_data_control_offer_v1_add_listener(offer, &listener, &impl);
    }

    static void selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto& impl = *static_cast<Impl*>(data);
        if (impl.current && impl.current != offer) zwlr_data_control_offer_v1_destroy(impl.current);
        impl.current = offer;
        auto [types, ours] = impl.announced.select(offer, ownType);
        {
            std::lock_guard lock(impl.mutex);
            // Our own write counted already.
            if (!ours) ++impl.count;
            impl.ours = ours;
            impl.types = std::move(types);
            if (!ours) impl.ownText.reset();
        }
        if (impl.changed) impl.changed();
    }

    static void finished(void* data, zwlr_data_control_device_v1*) {
        auto& impl = *static_cast<Impl*>(data);
        zwlr_data_control_device_v1_destroy(impl.device);
        impl.device = nullptr;
    }

    static void primarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto& impl = *static_cast<Impl*>(data);
        if (!offer || offer == impl.current) return;
        impl.announced.forget(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    static void send(void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
        auto& impl = *static_cast<Impl*>(data);
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard lock(impl.mutex);
            if (source == impl.source) text = impl.ownText;
        }
        if (!text) {
            ::close(fd);
            return;
        }
        writeOut(fd, std::move(text));
    }

    static void cancelled(void* data, zwlr_data_control_source_v1* source) {
        auto& impl = *static_cast<Impl*>(data);
        zwlr_data_control_source_v1_destroy(source);
        if (source == impl.source) impl.source = nullptr;
    }

    void destroy() {
        announced.clear([](zwlr_data_control_offer_v1* offer) { zwlr_data_control_offer_v1_destroy(offer); });
        if (current) zwlr_data_control_offer_v1_destroy(current);
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        current = nullptr;
        source = nullptr;
        device = nullptr;
        manager = nullptr;
    }
};

DataControlClipboard::DataControlClipboard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataControlClipboard::~DataControlClipboard() {
    auto impl = impl_;
    impl->connection->call([impl] { impl->destroy(); });
}

std::shared_ptr<DataControlClipboard> DataControlClipboard::make(std::shared_ptr<Connection> connection,
                                                                 std::string* problem) {
    if (!connection) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->connection = connection;
    const bool made = connection->call([&impl] {
        auto& i = *impl;
        i.manager = static_cast<zwlr_data_control_manager_v1*>(
            i.connection->bind(&zwlr_data_control_manager_v1_interface, 2));
        if (!i.manager || !i.connection->seat()) return false;
        i.device = zwlr_data_control_manager_v1_get_data_device(i.manager, i.connection->seat());
        static const zwlr_data_control_device_v1_listener listener = {&Impl::dataOffer, &Impl::selection,
                                                                       &Impl::finished, &Impl::primarySelection};
        zwlr_data_control_device_v1_add_listener(i.device, &listener, &i);
        // The current selection comes at once.
        return i.connection->roundtrip() && i.device;
    });
    if (!made) {
        impl->connection->call([&impl] { impl->destroy(); });
        if (problem) *problem = "the compositor offers no clipboard control";
        return nullptr;
    }
    return std::shared_ptr<DataControlClipboard>(new DataControlClipboard(std::move(impl)));
}

std::int64_t DataControlClipboard::changeCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}

std::vector<std::string> DataControlClipboard::types() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->types;
}

std::optional<std::string> DataControlClipboard::text(std::size_t limit) const {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->ours && impl_->ownText) return impl_->ownText->substr(0, limit);
    }
    // The owner writes into a pipe whose other end we read here.
    const int fd = impl_->connection->call([impl = impl_]() -> int {
        auto& i = *impl;
        if (!i.current) return -1;
        std::vector<std::string> types;
        {
            std::lock_guard lock(i.mutex);
            types = i.types;
        }
        const auto chosen = platform_clipboard::textTypeOf(types);
        if (!chosen) return -1;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return -1;
        zwlr_data_control_offer_v1_receive(i.current, chosen->c_str(), ends[1]);
        ::close(ends[1]);
        return ends[0];
    });
    if (fd < 0) return std::nullopt;
    std::string out;
    const auto until = std::chrono::steady_clock::now() + readLimit;
    char chunk[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
            ::close(fd);
            return std::nullopt;  // the owner never finished
        }
        const auto got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(chunk, std::size_t(got));
        if (out.size() >= limit) {
            out.resize(limit);
            break;
        }
    }
    ::close(fd);
    return out;
}

void DataControlClipboard::write(const std::string& text) {
    auto shared = std::make_shared<const std::string>(text);
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->count;
        impl_->ours = true;
        impl_->ownText = shared;
        impl_->types.assign(std::begin(textTypes), std::end(textTypes));
    }
    // Back once the compositor holds the new selection: what happens next on the desktop (a paste
    // there) finds it, whatever connection it comes through.
    impl_->connection->call([impl = impl_] {
        auto& i = *impl;
        if (!i.manager || !i.device) return;
        static const zwlr_data_control_source_v1_listener listener = {&Impl::send, &Impl::cancelled};
        auto* source = zwlr_data_control_manager_v1_create_data_source(i.manager);
        zwlr_data_control_source_v1_add_listener(source, &listener, &i);
        for (const char* type : textTypes) zwlr_data_control_source_v1_offer(source, type);
        zwlr_data_control_source_v1_offer(source, ownType);
        zwlr_data_control_device_v1_set_selection(i.device, source);
        // The old one goes once the new one holds the selection.
        if (i.source) zwlr_data_control_source_v1_destroy(i.source);
        i.source = source;
        i.connection->roundtrip();
    });
}

void DataControlClipboard::onChange(std::function<void()> changed) {
    impl_->connection->call([impl = impl_, changed = std::move(changed)]() mutable { impl->changed = std::move(changed); });
}

}  // namespace qm::platform_wayland

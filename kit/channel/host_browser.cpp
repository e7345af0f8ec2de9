/*
 * Turns service discovery results into a sorted host list and hands list and status to the owner's
 * callbacks on a chosen queue. Discovery callbacks convert their data where they are called, then
 * post the result; the owner's callback runs later on the queue. State is shared between the
 * browser and that posted work, and its stopped flag is checked both before posting and before
 * running. The flag is never cleared, so a stopped browser stays silent even if started again.
 */
#include "kit/channel/host_browser.h"

#include "kit/channel/host_listener.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace qm::channel {
namespace {

// Gives the NFC form used as a sort key, so that "e" followed by a combining acute accent sorts
// the same as the single letter "é". If ICU fails, the text is used as it came and sorting still
// works.
std::string normalised(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = nfc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace

// The lock guards stopped and queue. The two callbacks are set in the constructor, before other
// threads can reach the object, and are read without it.
struct HostBrowser::State {
    std::mutex lock;
    bool stopped = false;
    std::shared_ptr<ChannelQueue> queue;
    std::function<void(Status)> onStatus;
    std::function<void(std::vector<DiscoveredHost>)> onChange;
};

bool HostBrowser::isValidNickname(std::string_view nickname) {
    // The limit is in bytes: 31 two-byte letters (62 bytes) fit, 32 (64 bytes) do not.
    if (nickname.empty() || nickname.size() > 63) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(nickname.data());
    const int32_t length = int32_t(nickname.size());
    for (int32_t at = 0; at < length;) {
        UChar32 c;
        // Moves `at` past one code point and gives a negative value for ill-formed UTF-8, so the
        // loop always advances.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return false;
    }
    return true;
}

std::vector<DiscoveredHost> HostBrowser::hosts(const std::vector<service_discovery::FoundService>& results) {
    struct Sorted {
        std::string display;
        std::string name;
        DiscoveredHost host;
    };
    std::vector<Sorted> sorted;
    for (const auto& result : results) {
        if (result.name.empty() || result.type.empty()) continue;
        DiscoveredHost host{result.name, std::nullopt, result};
        if (result.txt) {
            for (const auto& [key, value] : *result.txt) {
                if (key != QuillmereService::nicknameKey) continue;
                if (isValidNickname(value)) host.nickname = value;
                // The first entry with the nickname key decides, even when its value is refused;
                // the host is then shown under its service name.
                break;
            }
        }
        // Braced initialisers are evaluated left to right, so both sort keys are made before host
        // is moved from.
        sorted.push_back({normalised(host.displayName()), normalised(host.name), std::move(host)});
    }
    // UTF-8 byte order is scalar-value order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        // Hosts with equal display names are ordered by service name; if that is equal too, the
        // stable sort keeps the order of the results.
        return std::tie(a.display, a.name) < std::tie(b.display, b.name);
    });
    std::vector<DiscoveredHost> out;
    out.reserve(sorted.size());
    for (auto& s : sorted) out.push_back(std::move(s.host));
    return out;
}

HostBrowser::HostBrowser(std::shared_ptr<service_discovery::ServiceDiscovery> discovery, std::string type,
                         std::function<void(Status)> onStatus,
                         std::function<void(std::vector<DiscoveredHost>)> onChange)
    : discovery_(std::move(discovery)), type_(std::move(type)), state_(std::make_shared<State>()) {
    state_->onStatus = std::move(onStatus);
    state_->onChange = std::move(onChange);
}

HostBrowser::~HostBrowser() { stop(); }

void HostBrowser::start(std::shared_ptr<ChannelQueue> queue) {
    {
        std::lock_guard guard(state_->lock);
        // Set before browsing begins, because a discovery callback may come at once and post needs
        // the queue.
        state_->queue = std::move(queue);
    }
    // Work waiting in the queue holds only a weak reference. State owns a share of the queue, so a
    // strong one would make a cycle for as long as the work waits.
    std::weak_ptr<State> weak = state_;
    auto post = [weak](std::function<void(State&)> work) {
        auto state = weak.lock();
        if (!state) return;
        std::shared_ptr<ChannelQueue> queue;
        {
            std::lock_guard guard(state->lock);
            if (state->stopped) return;
            queue = state->queue;
        }
        queue->post([weak, work = std::move(work)] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard guard(state->lock);
                // Checked again because stop() may have run while the work was waiting in the
                // queue.
                if (state->stopped) return;
            }
            // Runs with the lock released, so a callback may call stop(), which takes the same
            // lock, without deadlocking.
            work(*state);
        });
    };
    service_discovery::BrowseCallbacks callbacks;
    callbacks.onState = [post](service_discovery::BrowseState browseState) {
        Status status = Status::unavailable;
        switch (browseState) {
            case service_discovery::BrowseState::searching: status = Status::searching; break;
            case service_discovery::BrowseState::ready: status = Status::ready; break;
            case service_discovery::BrowseState::permissionDenied: status = Status::permissionDenied; break;
            case service_discovery::BrowseState::failed: status = Status::unavailable; break;
        }
        post([status](State& s) {
            if (s.onStatus) s.onStatus(status);
        });
    };
    callbacks.onResults = [post](std::vector<service_discovery::FoundService> results) {
        // The list is built here, on the thread that delivers the results; only the finished list
        // goes to the queue.
        post([list = hosts(results)](State& s) {
            if (s.onChange) s.onChange(list);
        });
    };
    // Only the main service type carries nicknames; other types are browsed without text records.
    browse_ = discovery_->browse(type_, type_ == QuillmereService::type, std::move(callbacks));
}

void HostBrowser::stop() {
    {
        std::lock_guard guard(state_->lock);
        // Set before the browse is dropped, so results that arrive during teardown are discarded.
        // The lock is released first, which lets a callback waiting for it in post finish. Calling
        // stop() again, as the destructor does, changes nothing.
        state_->stopped = true;
    }
    browse_.reset();
}

}  // namespace qm::channel

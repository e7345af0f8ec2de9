// Finds hosts that advertise a service type on the local network and reports, after every
// change, the whole list sorted by display name, plus a status for the user interface. Both
// callbacks run on the queue given to start(); stop() ends reporting (no status for it).
#pragma once

#include "kit/runtime/channel_queue.h"
#include "platform/service_discovery/service_discovery.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::channel {

struct DiscoveredHost {
    std::string name;                     // the service name: the advertising device's name
    std::optional<std::string> nickname;  // from the text record, when present and valid
    service_discovery::FoundService endpoint;

    const std::string& displayName() const { return nickname ? *nickname : name; }
    const std::string& id() const { return name; }
    friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

class HostBrowser {
public:
    enum class Status { searching, ready, permissionDenied, unavailable };

    HostBrowser(std::shared_ptr<service_discovery::ServiceDiscovery> discovery, std::string type,
                std::function<void(Status)> onStatus, std::function<void(std::vector<DiscoveredHost>)> onChange);
    ~HostBrowser();
    HostBrowser(const HostBrowser&) = delete;
    HostBrowser& operator=(const HostBrowser&) = delete;

    void start(std::shared_ptr<ChannelQueue> queue);
    void stop();

    // The list for one complete result set: services of other types skipped, nicknames checked,
    // sorted by display name and then name (canonically normalised, by scalar value).
    static std::vector<DiscoveredHost> hosts(const std::vector<service_discovery::FoundService>& results);
    // A nickname is 1 to 63 bytes of UTF-8 without control or format characters.
    static bool isValidNickname(std::string_view nickname);

    struct State;

private:
    std::shared_ptr<service_discovery::ServiceDiscovery> discovery_;
    std::string type_;
    std::shared_ptr<State> state_;
    std::unique_ptr<service_discovery::Browse> browse_;
};

}  // namespace qm::channel

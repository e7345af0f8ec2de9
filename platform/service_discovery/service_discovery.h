// Advertising and browsing services on the local network (DNS-SD over multicast DNS), standing
// where the platform's service discovery stood. One interface; the Avahi implementation is in
// avahi_discovery.h. Implementations say which threads run their callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::service_discovery {

using TxtRecord = std::vector<std::pair<std::string, std::string>>;

struct ServiceRecord {
    std::string name;  // the instance name, e.g. the device's name
    std::string type;  // e.g. "_quillmere._tcp"
    std::uint16_t port = 0;
    TxtRecord txt;
};

// A live advertisement; withdrawn when destroyed. replace() swaps its record in place.
class Advertisement {
public:
    virtual ~Advertisement() = default;
    virtual void replace(ServiceRecord record) = 0;
};

// One service instance found by a browse, resolved to an address.
struct FoundService {
    std::string name;
    std::string type;
    std::string domain;
    int interfaceIndex = -1;
    std::string host;     // the resolved host name
    std::string address;  // the resolved address as text
    std::uint16_t port = 0;
    std::optional<TxtRecord> txt;  // present only when the browse asked for text records
    friend bool operator==(const FoundService&, const FoundService&) = default;
};

enum class BrowseState { searching, ready, permissionDenied, failed };

struct BrowseCallbacks {
    // The complete current set after every change.
    std::function<void(std::vector<FoundService>)> onResults;
    std::function<void(BrowseState)> onState;
};

// A running browse; stops (without a further report) when destroyed.
class Browse {
public:
    virtual ~Browse() = default;
};

// Called with the instance name the service is registered under once the network has taken it
// (an alternative such as "Name #2" after a collision), again after every rename.
using RegisteredHandler = std::function<void(std::string name)>;

class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;
    // Nothing when the discovery service cannot take the advertisement.
    virtual std::unique_ptr<Advertisement> advertise(ServiceRecord record, RegisteredHandler onRegistered = {}) = 0;
    virtual std::unique_ptr<Browse> browse(std::string type, bool withTxt, BrowseCallbacks callbacks) = 0;
};

}  // namespace qm::service_discovery

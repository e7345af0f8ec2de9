// Service discovery through the Avahi daemon (over the D-Bus system bus). Callbacks (browse
// results, registered names) run on the Avahi poll thread that this object owns, which must not
// call back into this object; calls may come from any thread.
#pragma once

#include "platform/service_discovery/service_discovery.h"

#include <memory>
#include <string>

namespace qm::service_discovery {

class AvahiDiscovery final : public ServiceDiscovery {
public:
    // Nothing, with the reason in `error`, when the daemon cannot be reached.
    static std::shared_ptr<AvahiDiscovery> connect(std::string* error = nullptr);
    ~AvahiDiscovery() override;

    std::unique_ptr<Advertisement> advertise(ServiceRecord record, RegisteredHandler onRegistered = {}) override;
    std::unique_ptr<Browse> browse(std::string type, bool withTxt, BrowseCallbacks callbacks) override;

    struct Impl;
    explicit AvahiDiscovery(std::unique_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::service_discovery

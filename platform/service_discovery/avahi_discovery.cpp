/*
 * Runs an Avahi client on its own poll thread and hands out advertisements and browses that share
 * it. Work on the client from other threads takes the poll lock, while Avahi's callbacks arrive
 * with that lock already held and mark their thread so that it is not taken twice. An
 * advertisement publishes its record through an entry group and takes a new name on a collision. A
 * browse starts one resolver for each instance it hears of and reports the whole resolved set
 * after a change. Both keep the client alive through a shared pointer, so they may outlive the
 * discovery object.
 */
#include "platform/service_discovery/avahi_discovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <map>
#include <tuple>

namespace qm::service_discovery {

struct AvahiDiscovery::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;

    // The poll thread is stopped first so that no callback runs while the client is being freed,
    // and the poll goes last because the client's watches belong to it. Stopping waits for the
    // poll thread, so the last holder must not let go on that thread or while holding the poll
    // lock. The null checks let connect() drop a half-built Impl.
    ~Impl() {
        if (poll) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
    }
};

namespace {

// Set while an Avahi callback runs; the poll thread then already holds the poll lock.
thread_local bool inCallback = false;

struct CallbackScope {
    CallbackScope() { inCallback = true; }
    ~CallbackScope() { inCallback = false; }
};

// Holds the poll lock, unless the caller already runs inside an Avahi callback.
class PollLock {
public:
    // The poll lock is not recursive: taking it again inside a callback would hang the poll
    // thread. The choice is kept in held_, so the destructor undoes exactly what was done here.
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll), held_(!inCallback) {
        if (held_) avahi_threaded_poll_lock(poll_);
    }
    ~PollLock() {
        if (held_) avahi_threaded_poll_unlock(poll_);
    }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* poll_;
    bool held_;
};

// Avahi adds each pair at the head of the list, so walking the record backwards leaves the list in
// record order: for a, b it adds b, then a in front of it. The caller frees the list.
AvahiStringList* toStringList(const TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) {
        list = avahi_string_list_add_pair_arbitrary(list, it->first.c_str(),
                                                    reinterpret_cast<const std::uint8_t*>(it->second.data()),
                                                    it->second.size());
    }
    return list;
}

TxtRecord fromStringList(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
        // An entry without "=" has a null value and becomes an empty one. The size is passed
        // because a value may contain zero bytes.
        txt.emplace_back(key ? key : "", value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    // Avahi keeps the entries in reverse order of the packet.
    std::reverse(txt.begin(), txt.end());
    return txt;
}

// One published record. record_ keeps what the caller asked for, while name_ is the name being
// tried now, which moves on after each collision.
class AvahiAdvertisement final : public Advertisement {
public:
    AvahiAdvertisement(std::shared_ptr<AvahiDiscovery::Impl> impl, ServiceRecord record, RegisteredHandler onRegistered)
        : impl_(std::move(impl)), record_(std::move(record)), name_(record_.name), onRegistered_(std::move(onRegistered)) {
        // Holding the lock through creation and publishing keeps the poll thread from delivering a
        // group event before group_ is set. Once it is released, onRegistered may run even before
        // advertise() has returned to its caller.
        PollLock lock(impl_->poll);
        group_ = avahi_entry_group_new(impl_->client, &AvahiAdvertisement::onGroup, this);
        if (group_) publish();
    }
    ~AvahiAdvertisement() override {
        PollLock lock(impl_->poll);
        // Freed under the lock, so no callback is running now and none can reach this object
        // afterwards.
        if (group_) avahi_entry_group_free(group_);
    }
    void replace(ServiceRecord record) override {
        PollLock lock(impl_->poll);
        record_ = std::move(record);
        // Starts again from the record's own name, so an alternative taken earlier is dropped and
        // a new collision is settled afresh.
        name_ = record_.name;
        if (!group_) return;
        avahi_entry_group_reset(group_);
        publish();
    }
    bool valid() const { return group_ != nullptr; }

private:
    // Under the poll lock.
    void publish() {
        AvahiStringList* txt = toStringList(record_.txt);
        // Unspecified interface and protocol publish on every one the daemon serves; the null
        // domain and host stand for its default domain and this machine's own host name.
        const int error = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               AvahiPublishFlags(0), name_.c_str(),
                                                               record_.type.c_str(), nullptr, nullptr, record_.port, txt);
        avahi_string_list_free(txt);
        // A name already taken on this machine is refused here at once; one taken elsewhere on the
        // network shows up later, through onGroup.
        if (error == AVAHI_ERR_COLLISION) return rename();
        if (error == 0) avahi_entry_group_commit(group_);
    }
    // Another host uses the name on this network: take the next alternative, as the daemon suggests.
    void rename() {
        char* alternative = avahi_alternative_service_name(name_.c_str());
        // Storing the alternative lets repeated collisions move on: "Name" becomes "Name #2", and
        // the next round "Name #3".
        name_ = alternative;
        avahi_free(alternative);
        // The group must be emptied before the service is added again under its new name.
        avahi_entry_group_reset(group_);
        publish();
    }
    static void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        CallbackScope scope;
        auto* ad = static_cast<AvahiAdvertisement*>(self);
        // Avahi may report a state while avahi_entry_group_new is still running, when group_ is
        // still null; comparing the two keeps rename() from working on a group not yet stored.
        if (state == AVAHI_ENTRY_GROUP_COLLISION && ad->group_ == group) ad->rename();
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && ad->onRegistered_) ad->onRegistered_(ad->name_);
    }

    std::shared_ptr<AvahiDiscovery::Impl> impl_;
    ServiceRecord record_;
    std::string name_;
    RegisteredHandler onRegistered_;
    AvahiEntryGroup* group_ = nullptr;
};

// One running browse. resolvers_ has an entry for each instance announced, found_ just for those
// resolved so far, under the same keys, so an instance seen over two interfaces or over both IPv4
// and IPv6 is listed once for each.
class AvahiBrowse final : public Browse {
public:
    AvahiBrowse(std::shared_ptr<AvahiDiscovery::Impl> impl, std::string type, bool withTxt, BrowseCallbacks callbacks)
        : impl_(std::move(impl)), type_(std::move(type)), withTxt_(withTxt), callbacks_(std::move(callbacks)) {
        PollLock lock(impl_->poll);
        // Runs on the caller's thread with the poll lock held, before the browser exists, so
        // `searching` comes ahead of any other state.
        if (callbacks_.onState) callbacks_.onState(BrowseState::searching);
        browser_ = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), nullptr,
                                             AvahiLookupFlags(0), &AvahiBrowse::onBrowse, this);
        if (!browser_ && callbacks_.onState) callbacks_.onState(BrowseState::failed);
    }
    ~AvahiBrowse() override {
        PollLock lock(impl_->poll);
        // Resolvers and browser carry a pointer to this object, so they are freed under the lock
        // before the members go away.
        for (auto& [key, resolver] : resolvers_) avahi_service_resolver_free(resolver);
        if (browser_) avahi_service_browser_free(browser_);
    }

private:
    using Key = std::tuple<int, int, std::string, std::string>;  // interface, protocol, name, domain

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                         const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
        CallbackScope scope;
        auto* browse = static_cast<AvahiBrowse*>(self);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                // The key is built inside the cases that need it because the name is null for
                // events that concern no single instance.
                Key key{interface, protocol, name, domain};
                // A repeated announcement keeps the resolver already running; a second one would
                // replace its pointer in the map and leave the first unfreed.
                if (browse->resolvers_.contains(key)) break;
                auto* resolver = avahi_service_resolver_new(browse->impl_->client, interface, protocol, name, type,
                                                            domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                            &AvahiBrowse::onResolve, browse);
                // The resolver stays after its first answer, so a later change of address, port or
                // text arrives in onResolve as well.
                if (resolver) browse->resolvers_[key] = resolver;
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                Key key{interface, protocol, name, domain};
                if (auto found = browse->resolvers_.find(key); found != browse->resolvers_.end()) {
                    // Freed before the entry is dropped from found_, so no late answer can bring
                    // the removed instance back.
                    avahi_service_resolver_free(found->second);
                    browse->resolvers_.erase(found);
                }
                // An instance that was never resolved was never reported, so its removal causes no
                // report.
                if (browse->found_.erase(key) > 0) browse->report();
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                // Both events can arrive for one browse, but `ready` is told once.
                if (!browse->readyReported_) {
                    browse->readyReported_ = true;
                    if (browse->callbacks_.onState) browse->callbacks_.onState(BrowseState::ready);
                }
                break;
            case AVAHI_BROWSER_FAILURE:
                if (browse->callbacks_.onState) browse->callbacks_.onState(BrowseState::failed);
                break;
        }
    }

    static void onResolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* self) {
        CallbackScope scope;
        auto* browse = static_cast<AvahiBrowse*>(self);
        // A failed resolve changes nothing: an earlier answer for the instance stays in the set
        // until the browser removes it.
        if (event != AVAHI_RESOLVER_FOUND) return;
        FoundService service;
        service.name = name;
        service.type = type;
        service.domain = domain;
        service.interfaceIndex = interface;
        service.host = host ? host : "";
        if (address) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            service.address = text;
        }
        service.port = port;
        if (browse->withTxt_) service.txt = fromStringList(txt);
        Key key{interface, protocol, name, domain};
        auto& slot = browse->found_[key];
        // Avahi can repeat an answer unchanged, which must not cause a report. A new slot has
        // interfaceIndex -1, which no real interface has, so a first answer always counts as a
        // change.
        if (slot == service) return;
        slot = std::move(service);
        browse->report();
    }

    void report() {
        if (!callbacks_.onResults) return;
        std::vector<FoundService> all;
        all.reserve(found_.size());
        // Copies the set in key order (interface, protocol, name, domain), so the receiver may
        // keep it after the callback returns.
        for (const auto& [key, service] : found_) all.push_back(service);
        callbacks_.onResults(std::move(all));
    }

    std::shared_ptr<AvahiDiscovery::Impl> impl_;
    std::string type_;
    bool withTxt_;
    BrowseCallbacks callbacks_;
    AvahiServiceBrowser* browser_ = nullptr;
    bool readyReported_ = false;
    std::map<Key, AvahiServiceResolver*> resolvers_;
    std::map<Key, FoundService> found_;
};

}  // namespace

AvahiDiscovery::AvahiDiscovery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AvahiDiscovery::~AvahiDiscovery() = default;

std::shared_ptr<AvahiDiscovery> AvahiDiscovery::connect(std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) {
        if (error) *error = "cannot create the Avahi poll thread";
        return nullptr;
    }
    int code = 0;
    // Created before the poll thread starts, so no lock is needed yet. Without flags the call
    // fails when the daemon is not running, instead of waiting for it.
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0), nullptr, nullptr, &code);
    if (!impl->client) {
        if (error) *error = std::string("cannot reach the Avahi daemon: ") + avahi_strerror(code);
        return nullptr;
    }
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        if (error) *error = "cannot start the Avahi poll thread";
        return nullptr;
    }
    return std::make_shared<AvahiDiscovery>(std::move(impl));
}

std::unique_ptr<Advertisement> AvahiDiscovery::advertise(ServiceRecord record, RegisteredHandler onRegistered) {
    auto ad = std::make_unique<AvahiAdvertisement>(impl_, std::move(record), std::move(onRegistered));
    // This tells whether the entry group could be created; the name is confirmed later, through
    // onRegistered.
    if (!ad->valid()) return nullptr;
    return ad;
}

std::unique_ptr<Browse> AvahiDiscovery::browse(std::string type, bool withTxt, BrowseCallbacks callbacks) {
    // Unlike advertise(), this returns an object even when the browser could not be created; the
    // caller learns of it through BrowseState::failed, sent before this returns.
    return std::make_unique<AvahiBrowse>(impl_, std::move(type), withTxt, std::move(callbacks));
}

}  // namespace qm::service_discovery

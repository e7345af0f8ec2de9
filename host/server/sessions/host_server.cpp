// Construction, start-up, naming and status of the host server.
#include "host/server/sessions/host_server.h"
#include "kit/wire/console_messages.h"

#include "host/server/activity/device_activity.h"
#include "host/server/log/host_log.h"
#include "host/server/sessions/pairing_storage.h"
#include "host/server/sessions/peer_name.h"
#include "host/server/sessions/system_names.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/identity_store.h"
#include "kit/channel/secure_channel.h"
#include "kit/text/text_rules.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/settings/settings_store.h"

#include <algorithm>
#include <utility>


namespace qm::host::server {

namespace {

// A secret store failure is worded from its status code; every other kind of error gets the one
// fixed sentence about an invalid key.
std::string identityErrorText(const channel::IdentityStoreError& error) {
    if (const auto* keychain = std::get_if<channel::KeychainError>(&error)) {
        return secretStoreError(keychain->status).shown;
    }
    return "The stored identity is not a valid key.";
}

}  // namespace

std::string HostServer::shownName(std::string_view peerName) { return shownPeerName(peerName); }

// env_.settings must be set, as it is dereferenced at once. A missing executor is tolerated here
// and merely leaves gate_ empty, but start() and now() need one.
HostServer::HostServer(HostEnvironment env, HostHooks hooks) : env_(std::move(env)), hooks_(std::move(hooks)) {
    if (env_.executor) gate_ = runtime::ExecutorGate::make(*env_.executor);
    auto& settings = *env_.settings;
    if (auto data = settings.data("deviceGrants")) {
        // Permissions that cannot be decoded are passed over, leaving deviceGrants_ empty rather
        // than failing construction.
        if (auto grants = coding::decode<std::map<std::string, wire::DevicePermissions>>(*data)) {
            deviceGrants_ = std::move(*grants);
        }
    }
    activity_ = std::make_unique<DeviceActivityList>(
        settings, [this] { return now(); }, [this](const std::string& line) { log(line); });
    activity_->setObserver([this] { changed(); });
    if (auto revoked = settings.array("revokedIdentities")) {
        for (const auto& value : *revoked) {
            if (const auto* data = value.data()) revokedIdentities_.insert(*data);
        }
    }
    // Missing settings mean that sharing runs and console is allowed.
    sharingPaused_ = settings.boolean("sharingPaused").value_or(false);
    allowConsole_ = settings.boolean("allowConsole").value_or(true);
    systemName_ = env_.systemName.empty() ? computerName() : env_.systemName;
    nickname_ = settings.string("hostDiscoveryNickname").value_or("");
    store_ = std::make_unique<channel::IdentityStore>(std::string(channel::IdentityStore::hostService), env_.secrets);
}

HostServer::~HostServer() {
    // Closed before the listeners are stopped, because their threads may still report channels and
    // failures while stopping.
    if (gate_) gate_->close();
    *alive_ = false;
    expiryTimer_.cancel();
    pairingCloser_.cancel();
    if (listener_) listener_->stop();
    if (desktopListener_) desktopListener_->stop();
}

void HostServer::log(std::string_view line) const {
    if (env_.log) env_.log(line);
    else hostLog(line);
}

coding::Date HostServer::now() const { return coding::Date::fromSystemClock(env_.executor->wallNow()); }

std::string HostServer::nameOf(const channel::SecureChannel& channel) const { return shownName(channel.peerName()); }

// Stays 0 until a listener has started, since listener_ is assigned only after its start
// succeeded. The port is the listener's own, not the configured one, which matters when port 0 was
// asked for.
std::uint16_t HostServer::listeningPort() const { return listener_ ? listener_->port() : 0; }
std::uint16_t HostServer::desktopPort() const { return desktopListener_ ? desktopListener_->port() : 0; }

// The short text goes to the status the user sees, the detailed one to the log. Neither
// trustReady_ nor started_ is reset, so what was loaded before the failure stays in use.
void HostServer::stopStarting(std::string shown, std::string full) {
    setStatus("Couldn't start: " + shown);
    log("start failed: " + full);
}

void HostServer::start() {
    // The flag is set before any step runs, so a second call does nothing even when the first one
    // failed halfway.
    if (std::exchange(started_, true)) return;
    // The callbacks below test whether this weak pointer still locks, not the value it points to.
    // They do nothing once the server's members are destroyed.
    std::weak_ptr<bool> alive = alive_;
    if (env_.shell) {
        // Exactly one path takes `done`: the hook when the server and the hook both exist,
        // otherwise the direct call, so quitting is not held up by a server that has gone.
        env_.shell->quitHandler = [this, alive](std::function<void()> done) {
            if (alive.lock() && hooks_.releaseRouterLeases) return hooks_.releaseRouterLeases(std::move(done));
            done();
        };
        env_.shell->cloudPushHandler = [this, alive] {
            if (!alive.lock()) return;
            log("presence: note board push");
            if (hooks_.cloudPush) hooks_.cloudPush();
        };
    }
    auto identity = store_->loadOrCreateIdentity(systemName_);
    if (!identity) {
        const std::string text = identityErrorText(identity.error());
        return stopStarting(text, "identity: " + text);
    }
    identity_ = *identity;

    // The configured folder wins, then the secret store's default one, and the system's temporary
    // folder is the last resort when no default can be found.
    const auto side = !env_.pairingSideDirectory.empty() ? env_.pairingSideDirectory
                      : secret_store::FileSecretStore::defaultDirectory().value_or(std::filesystem::temp_directory_path());
    storage_ = std::make_unique<PairingStorage>(*env_.secrets, *env_.settings, side,
                                                [this](std::string_view line) { log(line); });
    auto loaded = storage_->load();
    if (!loaded) return stopStarting(loaded.error().shown, loaded.error().full);
    pairing_ = std::move(*loaded);
    // Set only once pairing_ holds the loaded state. Until then adoptGrantChanges and
    // mayTakePresentedGrant refuse, so an empty state cannot be taken for the real one and saved
    // over it.
    trustReady_ = true;
    changed();

    expireAccess();
    // Follows expireAccess, so the deadlines come from the list as that call left it. Devices
    // without an end are passed too, with an empty deadline.
    for (const auto& peer : pairing_.peers) {
        if (hooks_.networkAccessDeadline) hooks_.networkAccessDeadline(peer.id(), peer.accessExpires);
    }

    // Copied into the callbacks because they run on the listener's threads: they post through
    // their own reference and do not read a member of the server there. `this` is used only inside
    // the posted task, after the alive check.
    auto gate = gate_;
    channel::HostListener::Options options;
    options.discovery = env_.discovery;
    options.bindAddress = env_.bindAddress;
    auto listener = std::make_unique<channel::HostListener>(
        *identity_, env_.phonePort, env_.discovery != nullptr,
        [this, alive, gate](std::shared_ptr<channel::SecureChannel> channel) {
            gate->post([this, alive, channel] {
                if (alive.lock()) admit(channel);
            });
        },
        [this, alive, gate](channel::ChannelFailure failure) {
            // The failure is turned into text on the reporting thread, so the posted task carries
            // a plain string.
            gate->post([this, alive, text = failure.describe()] {
                if (alive.lock()) log("connection error: " + text);
            });
        },
        options);
    if (!nickname_.empty()) listener->advertiseNickname(nickname_);
    auto port = listener->start();
    // The local listener is dropped on this return, so listeningPort() stays 0, and neither the
    // desktop listener nor the session node and grant exchange are started. The pairing state
    // remains loaded and trustReady_ stays true.
    if (!port) return stopStarting(port.error().message(), "listener on port " + std::to_string(env_.phonePort) + ": " + port.error().message());
    listener_ = std::move(listener);

    startDesktopListener();

    setStatus("Ready on port " + std::to_string(*port));
    log("listening on port " + std::to_string(*port) + " as \"" + displayName() + "\" (" + identity_->fingerprint() + ")");
    // The session node starts before the grant exchange, because applying the courier's grants can
    // add devices to it through sessionNodeAddPeer. Those grants also need the trustReady_ set
    // above.
    if (hooks_.startSessionNetwork) hooks_.startSessionNetwork();
    if (hooks_.startGrantExchange) hooks_.startGrantExchange();
    updateInviteMesh();
}

// Needs identity_ to be loaded. A failure here is only logged: start() goes on, phones are still
// served and desktopPort() returns 0.
void HostServer::startDesktopListener() {
    std::weak_ptr<bool> alive = alive_;
    auto gate = gate_;
    channel::HostListener::Options options;
    options.discovery = env_.discovery;
    options.bindAddress = env_.bindAddress;
    options.serviceType = std::string(channel::QuillmereService::desktopType);
    options.serviceName = nickname_.empty() ? identity_->name() : nickname_;
    // Keeps the name reported as registered, which can differ from the one asked for. An unset
    // desktopServiceName_ equals no name, so the first report is always stored; a repeated one
    // does not wake the observer.
    options.onRegistered = [this, alive, gate](std::string name) {
        gate->post([this, alive, name = std::move(name)] {
            if (!alive.lock() || desktopServiceName_ == name) return;
            desktopServiceName_ = name;
            changed();
        });
    };
    auto listener = std::make_unique<channel::HostListener>(
        *identity_, env_.desktopPort, env_.discovery != nullptr,
        [this, alive, gate](std::shared_ptr<channel::SecureChannel> channel) {
            gate->post([this, alive, channel] {
                // This port serves desktop sessions only; one that comes after the server has gone
                // is closed too, so its connection is not left open with nobody reading it.
                if (!channel->desktopSession() || !alive.lock()) return channel->transport()->cancel();
                admit(channel);
            });
        },
        [](channel::ChannelFailure) {}, options);
    auto port = listener->start();
    if (!port) {
        log("Desktop listener unavailable: " + port.error().message());
        return;
    }
    desktopListener_ = std::move(listener);
}

// An unchanged text returns early, so the observer runs only for a real change.
void HostServer::setStatus(std::string text) {
    if (text == status_) return;
    status_ = std::move(text);
    changed();
}

std::string HostServer::displayName() const { return nickname_.empty() ? systemName_ : nickname_; }

// Pairs the loaded private key with the current display name. identity_ itself was loaded under
// the system name, so a nickname set later shows up here while the key stays the same.
std::optional<channel::DeviceIdentity> HostServer::signingIdentity() const {
    if (!identity_) return std::nullopt;
    return channel::DeviceIdentity(identity_->privateKey(), displayName());
}

// Once grantedBy is set there is always an answer: the courier's card name, or the general wording
// when the hook or the card is missing.
std::optional<std::string> HostServer::addedByName(const channel::TrustedPeer& peer) const {
    if (!peer.grantedBy) return std::nullopt;
    if (hooks_.courierCardName) {
        if (auto name = hooks_.courierCardName(*peer.grantedBy)) return name;
    }
    return "another computer";
}

// Text that is not valid, holds control or format characters, or is too long is refused silently,
// and the old nickname stays. Text of blanks only trims to nothing and is accepted: it clears the
// nickname, and displayName() falls back to the system name.
void HostServer::setNickname(std::string_view text) {
    const auto points = text::codePoints(text);
    if (!points) return;
    const auto blank = [](char32_t c) { return c == U'\t' || text::isWhitespaceOrNewline(c); };
    std::size_t first = 0, last = points->size();
    while (first < last && blank((*points)[first])) ++first;
    while (last > first && blank((*points)[last - 1])) --last;
    // For a tab, a space, "Desk", a space and a newline, first stops at 2 and last at 6, which
    // keeps the 4 characters of "Desk".
    const std::u32string_view kept(points->data() + first, last - first);
    // Control characters, and format characters too: browsers drop text records holding them.
    if (std::any_of(kept.begin(), kept.end(), [](char32_t c) { return text::isControlOrFormat(c); })) return;
    const std::string trimmed = utf8Text(kept);
    // The limit counts UTF-8 bytes after trimming, not characters: 21 three-byte characters make
    // 63 and pass, 22 make 66 and are refused.
    if (trimmed.size() >= 64) return;
    if (trimmed != nickname_) {
        nickname_ = trimmed;
        changed();
    }
    // Stored and advertised again even when the name is unchanged; only the observer is spared.
    env_.settings->set("hostDiscoveryNickname", nickname_);
    if (listener_) listener_->advertiseNickname(nickname_);
}

void HostServer::setSharingPaused(bool paused) {
    const bool was = sharingPaused_;
    if (paused != was) {
        sharingPaused_ = paused;
        changed();
    }
    env_.settings->set("sharingPaused", paused);
    updateInviteMesh();
    // Only the step from running to paused ends connections. The flag is already set by then, so a
    // device that reconnects meanwhile finds sharing paused. Desktop sharing is stopped first,
    // while its channels are still open to be told.
    if (paused && !was) {
        if (hooks_.stopDesktopSharing) hooks_.stopDesktopSharing();
        disconnectAll(DisconnectReason::sharingPaused);
    }
}

void HostServer::setAllowConsole(bool allowed) {
    // Every assignment takes effect again: turning console off twice ends anything started since.
    const bool was = allowConsole_;
    allowConsole_ = allowed;
    env_.settings->set("allowConsole", allowed);
    if (allowed != was) changed();
    if (!allowed) {
        if (hooks_.closeConsoles) hooks_.closeConsoles(std::string(wire::msg::console_text::consoleTurnedOff));
        if (hooks_.cancelScripts) hooks_.cancelScripts();
        if (hooks_.cutRelayedConnections) hooks_.cutRelayedConnections();
    }
    // The flags told to devices include console only while it is allowed here, so they are sent
    // again after allowConsole_ has its new value, whether console was turned on or off.
    showPermissionsAgain();
}

void HostServer::recordActivity(std::string device, std::string action) {
    activity_->record(std::move(device), std::move(action));
}

// Replaces the whole stored list with the current set, so it must be called after every insertion
// or erasure that should outlast this run.
void HostServer::storeRevokedIdentities() {
    settings::Value::Array values;
    for (const auto& key : revokedIdentities_) values.emplace_back(settings::Data(key));
    env_.settings->set("revokedIdentities", std::move(values));
}

// The hook's answer replaces the setting entirely. Without either, access from away counts as on.
bool HostServer::awayFromHome() const {
    if (hooks_.awayFromHomeEnabled) return hooks_.awayFromHomeEnabled();
    return env_.settings->boolean("remoteAccessEnabled").value_or(true);
}

}  // namespace qm::host::server

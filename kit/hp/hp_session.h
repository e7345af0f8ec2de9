// The viewer's client of a Mac's high-performance screen sharing over one connected byte stream.
// connect() runs the whole opening (version, security choice, login, ClientInit/ServerInit, the
// prelude, the first record key, the switch to encrypted records, the opening messages) and
// returns an open session; the viewer then consumes events() and awaits run(), which hands the
// connection to the remote-screen client's message loop and turns what it passes on (pseudo-
// rectangles, status, clipboard and media answers) into events. The operations below may be
// called from any thread meanwhile.
//
// Threads: connect() and run() are coroutines on the stream's executor; the hooks run on run()'s
// coroutine, one message at a time. Locks: the session's lock (capabilities, layout, media flag)
// is never held across input or output nor together with the client's locks; every write holds
// the client's send lock, which comes before the client's own lock.
//
// Secrets: mediaAnswer events carry SRTP master keys (see hp_events.h); the password goes only to
// the login and is not kept.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/hp/hp_auth.h"
#include "kit/hp/hp_clipboard.h"
#include "kit/hp/hp_cursor.h"
#include "kit/hp/hp_display.h"
#include "kit/hp/hp_events.h"
#include "kit/media_plane/media_stream_options.h"
#include "kit/rfb/record_layer.h"
#include "kit/rfb/rfb_client.h"

namespace qm::hp {

struct AppleHPOptions {
    std::vector<rfb::RFBSecurity> preferredSecurity{rfb::RFBSecurity::rsaSRP, rfb::RFBSecurity::directSRP,
                                                    rfb::RFBSecurity::appleRemoteDesktop};
    // The older password exchange (type 30) sends the password under an unauthenticated key
    // agreement: it is used only when the caller allows it, and never for a Mac that offered an
    // SRP login before (`macSawSRP`, from the per-Mac policy): a server that stopped offering SRP
    // may be someone stripping it from the offer.
    bool allowAppleRemoteDesktop = false;
    bool macSawSRP = false;
    rfb::SRPVariant srpVariant = rfb::SRPVariant::specDefault();
    HPWireVariant wire;
    std::optional<std::string> pinnedServerKey;
    std::optional<HPDisplayRequest> display;
    std::optional<std::vector<std::int32_t>> encodings;
    bool sendPixelFormat = true;
    bool pollUpdates = false;
    bool syncClipboard = true;
    std::vector<std::uint8_t> clipboardFetch = HPClipboard::fetchRequest();
    bool clipboardAsArchive = false;
    bool media = false;
    std::function<std::vector<std::uint8_t>(bool)> curtainMessage;  // any thread
    bool srpRefusalIsWrongPassword = false;
};

struct AppleHPCapabilities {
    std::vector<std::uint8_t> offeredSecurityTypes;
    rfb::RFBSecurity security = rfb::RFBSecurity::directSRP;
    std::optional<rfb::SRPVariant> srpVariant;
    std::optional<std::string> serverKeyFingerprint;
    bool sawLayout = false;
    bool sawCursor = false;
    bool sawMetadata = false;
    bool mediaAnnounced = false;
    friend bool operator==(const AppleHPCapabilities&, const AppleHPCapabilities&) = default;
};

class AppleHPSession : public rfb::RFBExtensionHandler, public std::enable_shared_from_this<AppleHPSession> {
public:
    static constexpr std::uint32_t maxClipboardCompressed = 4194304;
    // A cursor payload never needs more: 512 x 512 x 5 bytes compress to far less.
    static constexpr std::uint32_t maxCursorPayload = 2097152;

    // Throws RFBError, SRPError or the stream's errors; the stream stays the caller's on failure.
    static boost::asio::awaitable<std::shared_ptr<AppleHPSession>> connect(std::shared_ptr<rfb::ByteStream> stream,
                                                                          std::optional<std::string> username,
                                                                          std::optional<std::string> password,
                                                                          AppleHPOptions options);
    ~AppleHPSession() override;

    // The message loop; ends only by throwing (the stream's error, or a protocol error), after the
    // event stream has been finished.
    boost::asio::awaitable<void> run();

    HPEventQueue& events() { return events_; }
    const std::shared_ptr<rfb::RecordLayer>& records() const { return records_; }
    const AppleHPOptions& options() const { return options_; }
    const HPCursorCache& cursorCache() const { return cursorCache_; }
    rfb::Framebuffer& framebuffer() { return client_->framebuffer(); }
    rfb::RFBServerInfo info() const { return client_->info(); }
    AppleHPCapabilities capabilities() const;
    std::optional<HPDisplayLayout> layout() const;
    bool mediaActive() const;

    // Client operations; writes on a closed connection are lost silently.
    void send(const std::vector<rfb::RFBClientMessage>& messages);
    Expected<Done, rfb::RFBError> requestDisplay(const HPDisplayRequest& request);
    Expected<Done, rfb::RFBError> setClipboard(const std::string& text);
    void fetchClipboard();
    // Without a curtain builder: unsupported "Curtain mode isn't available yet", nothing written.
    Expected<Done, rfb::RFBError> setCurtain(bool on);
    Expected<Done, rfb::RFBError> sendMediaOffer(const mediaplane::MediaStreamOptions& offer);
    // Closes the stream and finishes the event stream; run() then ends with the stream's error.
    void close();

    // The full update request: a non-incremental update of the whole framebuffer and the
    // automatic-update message for it.
    void requestFullUpdate();

    // Hooks of the remote-screen client's message loop.
    boost::asio::awaitable<bool> handleServerMessage(rfb::RFBClient& client, std::uint8_t type) override;
    boost::asio::awaitable<bool> handleRectangle(rfb::RFBClient& client, std::int32_t encoding, int x, int y,
                                                 int width, int height) override;
    void handleCutText(rfb::Bytes text) override;
    bool pollsUpdates() override { return options_.pollUpdates; }

    AppleHPSession(std::shared_ptr<rfb::RFBClient> client, std::shared_ptr<rfb::RecordLayer> records,
                   AppleHPOptions options, AppleHPCapabilities capabilities);

private:
    // Reads plain server messages until the first record key and opens it.
    static boost::asio::awaitable<rfb::RecordLayer::Rekey> awaitEncryptionKey(rfb::ByteStream& stream,
                                                                             rfb::ByteView wrapKey);
    Expected<Done, rfb::RFBError> sendInitialMessages();
    void writeDirect(rfb::Bytes message);

    boost::asio::awaitable<void> handleLayout(rfb::ByteStream& s, int width, int height);
    boost::asio::awaitable<void> handleClipboard(rfb::ByteStream& s);

    const std::shared_ptr<rfb::RFBClient> client_;
    const std::shared_ptr<rfb::RecordLayer> records_;
    const AppleHPOptions options_;
    HPEventQueue events_;
    mutable std::mutex lock_;
    AppleHPCapabilities capabilities_;     // guarded by lock_
    std::optional<HPDisplayLayout> layout_;  // guarded by lock_
    bool mediaActive_ = false;               // guarded by lock_
    HPCursorCache cursorCache_;              // run loop only
};

}  // namespace qm::hp

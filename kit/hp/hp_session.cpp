/*
 * Opens a login on a plain byte stream, swaps that stream for encrypted records, and from then on
 * turns incoming messages into events. connect() runs in strict sequence: the security choice, the
 * login, the plain prelude, the first record key, then the opening requests through the record
 * layer. After that run() drives the client's loop, which calls back into the handle functions
 * here; they read one message or rectangle to its end and yield events. The send operations go
 * straight to the client, so they share with the loop only the flags and layout under lock_.
 * Whichever way the session ends, the event queue is finished so that its consumer stops waiting.
 */
#include "kit/hp/hp_session.h"

#include <algorithm>

#include "kit/hp/apple_prelude.h"
#include "kit/hp/hp_messages.h"
#include "kit/hp/hp_metadata.h"
#include "kit/rfb/rsa_envelope.h"
#include "kit/wire/wire_reader.h"

namespace qm::hp {

namespace asio = boost::asio;
using rfb::Bytes;
using rfb::ByteStream;
using rfb::RFBClient;
using rfb::RFBClientMessage;
using rfb::RFBError;
using rfb::RFBSecurity;
using Kind = AppleHPEvent::Kind;

namespace {

// Values outside the 16-bit range are pinned to its ends, because a bare cast would wrap: 70000
// becomes 65535 here instead of 4464, and -5 becomes 0.
std::uint16_t clamp16(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

bool contains(const Bytes& offered, RFBSecurity type) {
    return std::find(offered.begin(), offered.end(), rfb::rawValue(type)) != offered.end();
}

// Each Latin-1 byte is also its Unicode code point, so bytes below 0x80 are copied and the others
// become two UTF-8 bytes. For 0xE9, the top two bits give 0xC3 and the low six give 0xA9.
std::string latin1ToUtf8(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Refusals of a clipboard for its size: the clipboard is dropped and the session goes on.
bool tooLarge(const RFBError& e) {
    // The match is on the exact error text. If either wording changes where the error is made, an
    // oversized clipboard will end the session instead of being dropped.
    return e.kind == RFBError::Kind::protocolError &&
           (e.text == "Decompressed data is too large" || e.text == "Clipboard too big");
}

}  // namespace

// ---- connect ------------------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<AppleHPSession>> AppleHPSession::connect(std::shared_ptr<ByteStream> stream,
                                                                        std::optional<std::string> username,
                                                                        std::optional<std::string> password,
                                                                        AppleHPOptions options) {
    ByteStream& s = *stream;
    co_await RFBClient::negotiateVersion(s, rfb::RFBDialect::appleHP);

    const std::uint8_t count = co_await s.u8();
    // A count of zero means the server refuses the connection and sends a reason string in place
    // of the list of types.
    if (count == 0) {
        std::string why = co_await RFBClient::reason(s);
        throw RFBError::authFailed(why);
    }
    const Bytes offered = co_await s.read(count);

    std::optional<RFBSecurity> chosen;
    bool refusedDowngrade = false;
    // The caller's order decides, not the server's: with the default list, a Mac that offers
    // appleRemoteDesktop first and directSRP second still gets directSRP.
    for (RFBSecurity type : options.preferredSecurity) {
        if (!contains(offered, type)) continue;
        if (type == RFBSecurity::appleRemoteDesktop) {
            // The refusal is only remembered here, since a later entry of the list may still be
            // usable. It becomes an error below when nothing was chosen.
            if (options.macSawSRP) {
                refusedDowngrade = true;
                continue;
            }
            if (!options.allowAppleRemoteDesktop) continue;
        }
        chosen = type;
        break;
    }
    if (!chosen && refusedDowngrade) {
        throw RFBError::unsupported("This computer offered a secure login before; its older password exchange is refused");
    }
    if (!chosen) throw RFBError::noSupportedSecurity(offered);
    // Checked after the choice, so a server without a usable type is reported as such before
    // anyone is asked for credentials. An empty user name counts as missing, while an empty
    // password is passed on.
    if (!username || username->empty() || !password) throw RFBError::needsCredentials(true);
    // preferredSecurity comes from the caller and may name these two types. Neither has a login
    // here, and without this line they would fall into the SRP branch below.
    if (*chosen == RFBSecurity::none || *chosen == RFBSecurity::vnc) throw RFBError::noSupportedSecurity(offered);

    HPLoginResult login;
    if (*chosen == RFBSecurity::appleRemoteDesktop) {
        login = co_await HPAuth::ard(s, *username, *password);
    } else {
        login = co_await HPAuth::srp(s, *chosen, *username, *password, options.srpVariant, options.wire,
                                     options.pinnedServerKey, options.srpRefusalIsWrongPassword);
    }
    password.reset();

    auto client = co_await RFBClient::exchangeInit(stream, *chosen, ApplePrelude::clientInit, false);

    // Both wire and the body view point into options, so options must stay in place until the
    // prelude is written; it is moved only when the session is built.
    const auto& wire = options.wire;
    std::optional<rfb::ByteView> body;
    if (wire.viewerInfoBody) body = rfb::ByteView(*wire.viewerInfoBody);
    // These prelude messages go out on the plain stream, as the record layer can't exist before
    // the server has sent its key.
    s.write(rfb::valueOrThrow(ApplePrelude::viewerInfo(body, 1, {5, 0, 0}, ApplePrelude::observedCapabilityBits())));
    s.write(ApplePrelude::setEncryption(1, wire.setEncryptionLongForm));
    if (wire.sendSetMode) s.write(ApplePrelude::setMode(true));
    s.write(ApplePrelude::setEncryption(2, false));

    const auto key = co_await awaitEncryptionKey(s, login.wrapKey.view());
    // From here the client reads and writes through the record layer. The swap has to come right
    // after the key and before the opening messages, which would otherwise leave unencrypted.
    auto records = rfb::valueOrThrow(rfb::RecordLayer::make(stream, key.key, key.iv, 0, 0));
    client->replaceStream(records);

    AppleHPCapabilities capabilities;
    capabilities.offeredSecurityTypes = offered;
    capabilities.security = *chosen;
    capabilities.srpVariant = login.variant;
    if (login.serverKeyDER) capabilities.serverKeyFingerprint = rfb::RSAEnvelope::fingerprint(*login.serverKeyDER);

    // The session must be owned by a shared_ptr: it is registered with the client as its handler,
    // and run() calls shared_from_this().
    auto session = std::make_shared<AppleHPSession>(client, records, std::move(options), std::move(capabilities));
    client->setExtensions(session);
    rfb::valueOrThrow(session->sendInitialMessages());
    co_return session;
}

asio::awaitable<rfb::RecordLayer::Rekey> AppleHPSession::awaitEncryptionKey(ByteStream& s, rfb::ByteView wrapKey) {
    // Loops over what the server may send before the key. Status messages (type 20) are read to
    // their end and ignored, and any type other than 20 or 0 is an error, because its length isn't
    // known here.
    for (;;) {
        const std::uint8_t type = co_await s.u8();
        if (type == 20) {
            co_await s.read(1);
            const std::uint16_t length = co_await s.u16();
            co_await s.read(length);
            continue;
        }
        if (type != 0) {
            throw RFBError::protocolError("Unexpected message " + std::to_string(type) + " before encryption");
        }
        co_await s.read(1);
        const std::uint16_t rectangles = co_await s.u16();
        // An update without rectangles carries no key, so the wait goes on with the next message.
        if (rectangles == 0) continue;
        // Skips the rectangle's position and size, four 16-bit fields, to reach its encoding
        // number.
        co_await s.read(8);
        const std::int32_t encoding = co_await s.s32();
        if (encoding != static_cast<std::int32_t>(rfb::RFBEncoding::appleRekey)) {
            throw RFBError::protocolError("Expected the encryption key, got encoding " + std::to_string(encoding));
        }
        const Bytes payload = co_await s.read(36);
        co_return rfb::valueOrThrow(rfb::RecordLayer::unwrap(payload, wrapKey));
    }
}

AppleHPSession::AppleHPSession(std::shared_ptr<RFBClient> client, std::shared_ptr<rfb::RecordLayer> records,
                               AppleHPOptions options, AppleHPCapabilities capabilities)
    : client_(std::move(client)), records_(std::move(records)), options_(std::move(options)),
      capabilities_(std::move(capabilities)) {}

// Releases a consumer still waiting on the queue when run() was never started. After run() or
// close() this is a repeated finish().
AppleHPSession::~AppleHPSession() { events_.finish(); }

Expected<Done, RFBError> AppleHPSession::sendInitialMessages() {
    const rfb::RFBServerInfo server = client_->info();
    const HPDisplayRequest request =
        options_.display.value_or(HPDisplayRequest(server.width, server.height, 1, 60.0, false, "Quillmere"));
    // Both messages that can fail are encoded before the first write, so an error here leaves
    // nothing sent.
    auto display = HPDisplayConfig::encode(request);
    if (!display) return unexpected(display.error());
    auto encodings = AppleClientMessage::setEncodings(options_.encodings ? *options_.encodings
                                                                         : AppleClientMessage::hpEncodings(options_.media));
    if (!encodings) return unexpected(encodings.error());
    writeDirect(std::move(*display));
    writeDirect(std::move(*encodings));
    if (options_.sendPixelFormat) client_->send({RFBClientMessage::setPixelFormat(rfb::RFBPixelFormat::bgra())});
    requestFullUpdate();
    if (options_.syncClipboard) writeDirect(HPClipboard::autoPasteboard(true));
    return Done{};
}

void AppleHPSession::requestFullUpdate() {
    const int width = client_->framebuffer().width();
    const int height = client_->framebuffer().height();
    // The send lock covers both writes, so no other sender that takes it can get between the
    // update request and the automatic-update message. The second write goes to the stream
    // directly because the lock is already held.
    std::lock_guard sending(client_->sendLock());
    client_->sendMessages({RFBClientMessage::updateRequest(false, 0, 0, clamp16(width), clamp16(height))});
    client_->stream()->write(AppleClientMessage::autoFramebufferUpdate(0, 0, width, height, 0xFFFFFFFF));
}

void AppleHPSession::writeDirect(Bytes message) { client_->sendRaw(std::move(message)); }

// ---- state --------------------------------------------------------------------------------------

AppleHPCapabilities AppleHPSession::capabilities() const {
    // Hands out a copy taken under the lock. It is a snapshot and doesn't follow later changes
    // made by the run loop.
    std::lock_guard guard(lock_);
    return capabilities_;
}

std::optional<HPDisplayLayout> AppleHPSession::layout() const {
    std::lock_guard guard(lock_);
    return layout_;
}

bool AppleHPSession::mediaActive() const {
    std::lock_guard guard(lock_);
    return mediaActive_;
}

// ---- run loop -----------------------------------------------------------------------------------

asio::awaitable<void> AppleHPSession::run() {
    // Keeps the session alive while the coroutine is suspended; the two callbacks below hold only
    // a bare this.
    auto self = shared_from_this();
    auto onFrame = [this] { events_.yield(AppleHPEvent::of(Kind::frame)); };
    auto onResize = [this](int width, int height) {
        AppleHPEvent e = AppleHPEvent::of(Kind::resized);
        e.width = width;
        e.height = height;
        events_.yield(std::move(e));
    };
    try {
        co_await client_->run(onFrame, onResize);
    } catch (...) {
        // The queue is finished before the error goes on, so the consumer sees the end of events
        // even if nobody handles the exception at once.
        events_.finish();
        throw;
    }
    events_.finish();
}

// The type byte has already been read. True means the rest of the message was consumed; false is
// returned before any further byte is read, so the client can still deal with the message itself.
asio::awaitable<bool> AppleHPSession::handleServerMessage(RFBClient& client, std::uint8_t type) {
    auto s = client.stream();
    switch (type) {
    case 20: {
        co_await s->read(1);
        const std::uint16_t length = co_await s->u16();
        const Bytes payload = co_await s->read(length);
        // The command is the big-endian number in bytes 2 and 3: a payload of 00 00 00 05 gives 5.
        // A payload under four bytes gives 0 and still produces a status event.
        const std::uint16_t command = length >= 4 ? static_cast<std::uint16_t>(payload[2] << 8 | payload[3]) : 0;
        if (command == rawValue(HPStatusCommand::clipboardChanged) && options_.syncClipboard) {
            writeDirect(options_.clipboardFetch);
        }
        AppleHPEvent e = AppleHPEvent::of(Kind::status);
        e.command = command;
        events_.yield(std::move(e));
        co_return true;
    }
    case 31:
        co_await handleClipboard(*s);
        co_return true;
    case 28: {
        co_await s->read(1);
        const std::uint16_t length = co_await s->u16();
        const Bytes payload = co_await s->read(length);
        // The decoder is given a whole message, so the four header bytes already consumed are put
        // back: a length of 300 gives 1C 00 01 2C before the payload. An answer that can't be
        // decoded is passed on as these raw bytes and doesn't end the session.
        Bytes rebuilt{0x1C, 0};
        wire::put16(rebuilt, length);
        rebuilt.insert(rebuilt.end(), payload.begin(), payload.end());
        auto answer = mediaplane::MediaStreamOptions::decode(
            rebuilt, mediaplane::MediaStreamOptions::FlagsByteOrder::littleEndian);
        if (answer) {
            AppleHPEvent e = AppleHPEvent::of(Kind::mediaAnswer);
            e.mediaAnswer = std::move(*answer);
            events_.yield(std::move(e));
        } else {
            AppleHPEvent e = AppleHPEvent::of(Kind::mediaAnswerUnreadable);
            e.bytes = std::move(rebuilt);
            events_.yield(std::move(e));
        }
        co_return true;
    }
    default:
        co_return false;
    }
}

asio::awaitable<void> AppleHPSession::handleClipboard(ByteStream& s) {
    const Bytes rest = co_await s.read(15);
    // The compressed size is the big-endian number in the last four of the 15 bytes. 00 40 00 00
    // is 4194304, exactly the limit, and is still accepted.
    const std::uint32_t compressed = std::uint32_t(rest[11]) << 24 | std::uint32_t(rest[12]) << 16 |
                                     std::uint32_t(rest[13]) << 8 | rest[14];
    if (compressed > maxClipboardCompressed) {
        // Too big to take: passed over in pieces so the connection stays in step.
        std::uint32_t left = compressed;
        // Reading in pieces keeps memory small whatever size was announced: 4200000 bytes take 64
        // reads of 65536 and one of 5696.
        while (left > 0) {
            const std::uint32_t piece = std::min<std::uint32_t>(left, 65536);
            co_await s.read(piece);
            left -= piece;
        }
        co_return;
    }
    const Bytes payload = co_await s.read(compressed);
    Bytes header{0x1F};
    header.insert(header.end(), rest.begin(), rest.end());
    auto pasteboard = HPClipboard::decodeReceived(header, payload);
    if (!pasteboard) {
        // The payload has been read in full by now, so returning leaves the stream at the next
        // message. Other decoding errors end the run loop.
        if (tooLarge(pasteboard.error())) co_return;
        throw pasteboard.error();
    }
    // The text is taken out before the pasteboard is moved into its event. A pasteboard with text
    // yields two events, the full one first.
    std::optional<std::string> text = pasteboard->text();
    AppleHPEvent e = AppleHPEvent::of(Kind::clipboard);
    e.pasteboard = std::move(*pasteboard);
    events_.yield(std::move(e));
    if (text) {
        AppleHPEvent t = AppleHPEvent::of(Kind::clipboardText);
        t.text = std::move(*text);
        events_.yield(std::move(t));
    }
}

asio::awaitable<bool> AppleHPSession::handleRectangle(RFBClient& client, std::int32_t encoding, int x, int y,
                                                      int width, int height) {
    auto s = client.stream();
    // Reads a payload preceded by its 16-bit length. Even rectangles whose content isn't used must
    // be read this way, or the next read would start in the middle of their data.
    auto framed = [&]() -> asio::awaitable<Bytes> {
        const std::uint16_t length = co_await s->u16();
        co_return co_await s->read(length);
    };
    auto sawMetadata = [&] {
        // The lock is taken only after the payload has arrived. It must not be held over a
        // co_await, where the coroutine could be suspended with the mutex locked.
        std::lock_guard guard(lock_);
        capabilities_.sawMetadata = true;
    };
    switch (encoding) {
    case 1103: {
        const Bytes payload = co_await s->read(36);
        // Later keys are opened with the record key in use, unlike the first one, which was opened
        // with the login's key. So currentKey() has to be read before rekey() replaces it.
        const auto next = rfb::valueOrThrow(rfb::RecordLayer::unwrap(payload, records_->currentKey()));
        rfb::valueOrThrow(records_->rekey(next.key, next.iv));
        AppleHPEvent e = AppleHPEvent::of(Kind::rekeyed);
        e.generation = next.generation;
        events_.yield(std::move(e));
        co_return true;
    }
    case 1104: {
        const std::uint32_t id = co_await s->u32();
        const std::uint32_t length = co_await s->u32();
        // The length is a 32-bit number from the server and is checked before anything is read for
        // it.
        if (length > maxCursorPayload) throw RFBError::protocolError("Cursor size");
        Bytes payload;
        if (length > 0) payload = co_await s->read(length);
        {
            std::lock_guard guard(lock_);
            capabilities_.sawCursor = true;
        }
        // When the cache returns no shape there is no event, but the rectangle still counts as
        // handled because its bytes were consumed.
        if (auto shape = cursorCache_.decode(id, payload, x, y, width, height)) {
            AppleHPEvent e = AppleHPEvent::of(Kind::cursor);
            e.cursor = std::move(*shape);
            events_.yield(std::move(e));
        }
        co_return true;
    }
    case 1105:
        co_await handleLayout(*s, width, height);
        co_return true;
    case 1107: {
        auto read = framed();
        co_await std::move(read);
        sawMetadata();
        co_return true;
    }
    case 1109: {
        auto read = framed();
        const Bytes payload = co_await std::move(read);
        sawMetadata();
        if (auto source = HPMetadata::keyboardSource(payload)) {
            AppleHPEvent e = AppleHPEvent::of(Kind::keyboardSource);
            e.keyboardSource = std::move(*source);
            events_.yield(std::move(e));
        }
        co_return true;
    }
    case 1110: {
        auto read = framed();
        const Bytes payload = co_await std::move(read);
        sawMetadata();
        if (auto info = HPMetadata::deviceInfo(payload)) {
            AppleHPEvent e = AppleHPEvent::of(Kind::deviceInfo);
            e.deviceInfo = std::move(*info);
            events_.yield(std::move(e));
        }
        co_return true;
    }
    case 1010: {
        auto read = framed();
        co_await std::move(read);
        {
            std::lock_guard guard(lock_);
            capabilities_.mediaAnnounced = true;
        }
        events_.yield(AppleHPEvent::of(Kind::mediaAnnounced));
        co_return true;
    }
    default:
        co_return false;
    }
}

asio::awaitable<void> AppleHPSession::handleLayout(ByteStream& s, int width, int height) {
    const std::uint16_t length = co_await s.u16();
    const Bytes payload = co_await s.read(length);
    const HPDisplayLayout layout = HPDisplayLayout::parse(payload, width, height);
    std::optional<HPDisplayLayout> previous;
    bool media = false;
    {
        // The old layout and the media flag are read in the same locked step that stores the new
        // layout, so the comparison at the end works on one consistent state.
        std::lock_guard guard(lock_);
        previous = layout_;
        layout_ = layout;
        capabilities_.sawLayout = true;
        media = mediaActive_;
    }
    auto& framebuffer = client_->framebuffer();
    // The resize comes before requestFullUpdate(), which takes its dimensions from the framebuffer
    // and would otherwise ask for the old area.
    if (layout.backingWidth != framebuffer.width() || layout.backingHeight != framebuffer.height()) {
        client_->resizeFramebuffer(static_cast<int>(layout.backingWidth), static_cast<int>(layout.backingHeight));
        AppleHPEvent e = AppleHPEvent::of(Kind::resized);
        e.width = static_cast<int>(layout.backingWidth);
        e.height = static_cast<int>(layout.backingHeight);
        events_.yield(std::move(e));
    }
    AppleHPEvent e = AppleHPEvent::of(Kind::layout);
    e.layout = layout;
    events_.yield(std::move(e));
    requestFullUpdate();
    // A new media offer is wanted only if one was sent before and the backing size really changed:
    // 2560x1440 to 1920x1080 asks for it, while the first layout or a repeated size doesn't.
    if (media && previous &&
        (previous->backingWidth != layout.backingWidth || previous->backingHeight != layout.backingHeight)) {
        events_.yield(AppleHPEvent::of(Kind::mediaReofferNeeded));
    }
}

void AppleHPSession::handleCutText(Bytes text) {
    AppleHPEvent e = AppleHPEvent::of(Kind::clipboardText);
    e.text = latin1ToUtf8(text);
    events_.yield(std::move(e));
}

// ---- client operations --------------------------------------------------------------------------

void AppleHPSession::send(const std::vector<RFBClientMessage>& messages) { client_->send(messages); }

Expected<Done, RFBError> AppleHPSession::requestDisplay(const HPDisplayRequest& request) {
    auto message = HPDisplayConfig::encode(request);
    if (!message) return unexpected(message.error());
    writeDirect(std::move(*message));
    return Done{};
}

// Sends either plain cut text or, with clipboardAsArchive, an encoded pasteboard. Only the second
// way can return an error, and then nothing is written.
Expected<Done, RFBError> AppleHPSession::setClipboard(const std::string& text) {
    if (!options_.clipboardAsArchive) {
        client_->send({RFBClientMessage::cutText(text)});
        return Done{};
    }
    auto message = HPClipboard::encodeSend(HPPasteboard::text(text), false);
    if (!message) return unexpected(message.error());
    writeDirect(std::move(*message));
    return Done{};
}

// Returns without waiting; received clipboards come out as events from the run loop.
void AppleHPSession::fetchClipboard() { writeDirect(options_.clipboardFetch); }

Expected<Done, RFBError> AppleHPSession::setCurtain(bool on) {
    if (!options_.curtainMessage) return unexpected(RFBError::unsupported("Curtain mode isn't available yet"));
    writeDirect(options_.curtainMessage(on));
    return Done{};
}

Expected<Done, RFBError> AppleHPSession::sendMediaOffer(const mediaplane::MediaStreamOptions& offer) {
    auto message = offer.encoded();
    if (!message) return unexpected(message.error());
    {
        // The flag is set only once the offer has been encoded, and before it is written, so a
        // layout handled right after the write already sees media as active. The lock is released
        // before the write, and nothing in the session clears the flag again.
        std::lock_guard guard(lock_);
        mediaActive_ = true;
    }
    writeDirect(std::move(*message));
    return Done{};
}

void AppleHPSession::close() {
    // Closing the stream makes the pending read in run() fail. The queue is finished here as well,
    // so its consumer needn't wait for that.
    client_->close();
    events_.finish();
}

}  // namespace qm::hp

/*
 * Runs the client side of the remote framebuffer protocol. The handshake agrees on a version and a
 * security type, logs in and reads the screen's size and name; the resulting client then loops
 * over server messages, decoding rectangles into the framebuffer until an error is thrown.
 * Finishing an update normally requests the next one, so the client sets the pace. lock_ guards
 * the stream pointer, the server info and the extension handler, while sendLock_ keeps outgoing
 * messages whole and is taken first when both are needed.
 */
#include "kit/rfb/rfb_client.h"

#include <algorithm>
#include <charconv>

#include "kit/channel/utf8_text.h"
#include "kit/rfb/rfb_auth.h"
#include "kit/rfb/zrle.h"

namespace qm::rfb {

namespace asio = boost::asio;

namespace {

constexpr const char* wrongCredentials = "Wrong username or password.";
// Added to the expected size when a compressed length is checked, because deflate can make
// incompressible data slightly larger than its input.
constexpr std::size_t compressedSlack = 1048576;

std::string textOf(const Bytes& bytes) {
    return channel::validUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Out-of-range values stick to the nearest limit and do not wrap: 70000 becomes 65535, where a
// bare cast would give 4464.
std::uint16_t clamp16(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

}  // namespace

// Minors without a case of their own fall back to the nearest lower version: 5 is answered with
// 3.3, and 889 outside the appleHP dialect with 3.8.
std::string replyToServerMinor(RFBDialect dialect, int serverMinor) {
    if (dialect == RFBDialect::appleHP) return "RFB 003.889\n";
    if (serverMinor >= 8) return "RFB 003.008\n";
    if (serverMinor == 7) return "RFB 003.007\n";
    return "RFB 003.003\n";
}

// ---- set-up -------------------------------------------------------------------------------------

asio::awaitable<int> RFBClient::negotiateVersion(ByteStream& stream, RFBDialect dialect) {
    const std::string text = textOf(co_await stream.read(12));
    // The text is "RFB 003.mmm\n" with a decimal minor version.
    int minor = -1;
    if (text.size() >= 11 && text.starts_with("RFB ") && text.substr(4, 3) == "003") {
        const std::string digits = text.substr(8, 3);
        int value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops quietly at the first character that is not a digit, so the end pointer
        // must be checked too: "008" gives 8, while "38a" leaves minor at -1 and is refused.
        if (ec == std::errc() && end == digits.data() + digits.size()) minor = value;
    }
    if (minor < 0) throw RFBError::unsupportedVersion(text);
    if (dialect == RFBDialect::appleHP && minor != 889) throw RFBError::unsupportedVersion(text);
    const std::string reply = replyToServerMinor(dialect, minor);
    stream.write(bytesOf(reply));
    // The number returned matches the version just sent, not the server's own, since later steps
    // branch on what was agreed.
    co_return dialect == RFBDialect::appleHP ? 889 : minor >= 8 ? 8 : minor == 7 ? 7 : 3;
}

// Reads at most 4096 bytes of the server's text. The rest of a longer one stays unread, and each
// caller throws right afterwards, so nothing is parsed from the middle of it.
asio::awaitable<std::string> RFBClient::reason(ByteStream& stream) {
    const std::uint32_t length = co_await stream.u32();
    co_return textOf(co_await stream.read(std::min<std::uint32_t>(length, 4096)));
}

asio::awaitable<std::vector<std::uint8_t>> RFBClient::readSecurityTypes(ByteStream& stream) {
    const std::uint8_t count = co_await stream.u8();
    // A count of zero means the server refuses the connection, and a reason text follows in place
    // of the list.
    if (count == 0) {
        std::string why = co_await reason(stream);
        throw RFBError::authFailed(why);
    }
    co_return co_await stream.read(count);
}

// Only versions above 7 send a reason after a failure. Waiting for one from an older server would
// stall on bytes that never come, so those get the fixed text.
asio::awaitable<void> RFBClient::readSecurityResult(ByteStream& stream, int version) {
    const std::uint32_t result = co_await stream.u32();
    if (result == 0) co_return;
    if (version > 7) {
        std::string text = co_await reason(stream);
        throw RFBError::authFailed(text.empty() ? wrongCredentials : text);
    }
    throw RFBError::authFailed(wrongCredentials);
}

// A probe that stops before any login. The exception is parked so that the stream is closed on
// success and failure alike, and is then rethrown.
asio::awaitable<std::vector<std::uint8_t>> RFBClient::securityTypesOffered(std::shared_ptr<ByteStream> stream,
                                                                          RFBDialect dialect) {
    std::exception_ptr failure;
    std::vector<std::uint8_t> types;
    try {
        const int version = co_await negotiateVersion(*stream, dialect);
        if (version >= 7) {
            types = co_await readSecurityTypes(*stream);
        } else {
            // In version 3 the server dictates a single type as a four-byte number, with no list
            // to choose from.
            const std::uint32_t imposed = co_await stream->u32();
            types.push_back(static_cast<std::uint8_t>(imposed));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stream->close();
    if (failure) std::rethrow_exception(failure);
    co_return types;
}

// The steps follow the wire order: version, security type, login, then the screen's details.
// Failures are thrown, and this function does not close the stream itself.
asio::awaitable<std::shared_ptr<RFBClient>> RFBClient::handshake(std::shared_ptr<ByteStream> stream,
                                                                std::optional<std::string> username,
                                                                std::optional<std::string> password,
                                                                RFBDialect dialect, RFBHandshakeOptions options) {
    ByteStream& s = *stream;
    const int version = co_await negotiateVersion(s, dialect);

    RFBSecurity security = RFBSecurity::none;
    if (version == 3) {
        const std::uint32_t imposed = co_await s.u32();
        if (imposed == 0) {
            std::string why = co_await reason(s);
            throw RFBError::authFailed(why);
        }
        if (imposed != 1 && imposed != 2) {
            throw RFBError::noSupportedSecurity(std::vector<std::uint8_t>{static_cast<std::uint8_t>(imposed)});
        }
        security = imposed == 1 ? RFBSecurity::none : RFBSecurity::vnc;
    } else {
        const auto offered = co_await readSecurityTypes(s);
        auto offers = [&](RFBSecurity t) {
            return std::find(offered.begin(), offered.end(), rawValue(t)) != offered.end();
        };
        // The order of these tests decides, not the server's order: an offer of 1, 2 and 30
        // selects 30 if the options allow it, otherwise 2. No security is the last resort.
        if (options.allowAppleRemoteDesktop && offers(RFBSecurity::appleRemoteDesktop)) {
            security = RFBSecurity::appleRemoteDesktop;
        } else if (offers(RFBSecurity::vnc)) {
            security = RFBSecurity::vnc;
        } else if (offers(RFBSecurity::none)) {
            security = RFBSecurity::none;
        } else {
            throw RFBError::noSupportedSecurity(offered);
        }
    }

    // Credentials are checked before anything is sent for the chosen type.
    if (security == RFBSecurity::vnc && !password) throw RFBError::needsCredentials(false);
    if (security == RFBSecurity::appleRemoteDesktop && (!username || username->empty() || !password)) {
        throw RFBError::needsCredentials(true);
    }
    // A version 3 server has already made the choice and expects no answer here.
    if (version >= 7) s.write({rawValue(security)});

    switch (security) {
    case RFBSecurity::none:
        // Without a login, only versions above 7 send a result. Reading one from an older server
        // would swallow the start of its screen details.
        if (version > 7) co_await readSecurityResult(s, version);
        break;
    case RFBSecurity::vnc: {
        const Bytes challenge = co_await s.read(16);
        s.write(valueOrThrow(RFBAuth::vncResponse(challenge, *password)));
        co_await readSecurityResult(s, version);
        break;
    }
    case RFBSecurity::appleRemoteDesktop: {
        const std::uint16_t generator = co_await s.u16();
        const std::uint16_t keyLength = co_await s.u16();
        // Bounded before use because the length sets the size of the next two reads. Primes that
        // pass here but are too short are refused later by ardResponse().
        if (keyLength < 1 || keyLength > 512) throw RFBError::protocolError("ARD key length " + std::to_string(keyLength));
        const Bytes prime = co_await s.read(keyLength);
        const Bytes serverKey = co_await s.read(keyLength);
        s.write(valueOrThrow(RFBAuth::ardResponse(generator, prime, serverKey, username.value_or(""), password.value_or(""))));
        co_await readSecurityResult(s, version);
        break;
    }
    default:
        break;
    }
    // The 1 is the protocol's shared flag, which asks the server to leave other clients connected.
    co_return co_await exchangeInit(std::move(stream), security, 1, true);
}

asio::awaitable<std::shared_ptr<RFBClient>> RFBClient::exchangeInit(std::shared_ptr<ByteStream> stream,
                                                                   RFBSecurity security, std::uint8_t clientInit,
                                                                   bool sendInitialMessages) {
    ByteStream& s = *stream;
    s.write({clientInit});
    const int width = co_await s.u16();
    const int height = co_await s.u16();
    // Checked as soon as it is known, before a framebuffer of that size is created.
    checkScreenSize(width, height);
    co_await s.read(16);  // the server's own pixel format; the client sets its own
    const std::uint32_t nameLength = co_await s.u32();
    if (nameLength > maxNameLength) throw RFBError::protocolError("Screen name is too long");
    std::string name = textOf(co_await s.read(nameLength));

    auto client = std::make_shared<RFBClient>(std::move(stream), RFBServerInfo{width, height, std::move(name), security});
    if (sendInitialMessages) {
        // The pixel format goes first so that the first update already arrives in the four-byte
        // pixels that the decoder counts on. The request is not incremental because the
        // framebuffer has no picture yet.
        client->send({
            RFBClientMessage::setPixelFormat(RFBPixelFormat::bgra()),
            RFBClientMessage::setEncodings(
                {RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::raw, RFBEncoding::desktopSize}),
            RFBClientMessage::updateRequest(false, 0, 0, clamp16(width), clamp16(height)),
        });
    }
    co_return client;
}

// The sides are widened before multiplying because the product can exceed an int: 65535 by 65535
// is 4294836225.
void RFBClient::checkScreenSize(int width, int height) {
    if (width < 1 || height < 1 || width > maxSide || height > maxSide ||
        std::int64_t(width) * std::int64_t(height) > maxPixels) {
        throw RFBError::protocolError("Unsupported screen size");
    }
}

// The comma expression checks the size before framebuffer_ is built from it. This relies on info_
// being declared before framebuffer_, since members are initialized in declaration order.
RFBClient::RFBClient(std::shared_ptr<ByteStream> stream, RFBServerInfo info)
    : stream_(std::move(stream)),
      info_((checkScreenSize(info.width, info.height), std::move(info))),
      framebuffer_(info_.width, info_.height) {}

// ---- accessors and sending ----------------------------------------------------------------------

RFBServerInfo RFBClient::info() const {
    std::lock_guard guard(lock_);
    return info_;
}

// Returns a shared pointer, so a caller in the middle of a read keeps its stream alive even if
// replaceStream() swaps it.
std::shared_ptr<ByteStream> RFBClient::stream() const {
    std::lock_guard guard(lock_);
    return stream_;
}

void RFBClient::setExtensions(std::weak_ptr<RFBExtensionHandler> handler) {
    std::lock_guard guard(lock_);
    extensions_ = std::move(handler);
}

// The handler is held weakly, so this gives null once its owner has let go, and callers must test
// the result.
std::shared_ptr<RFBExtensionHandler> RFBClient::extensions() const {
    std::lock_guard guard(lock_);
    return extensions_.lock();
}

// Holding sendLock_ puts the swap between whole batches, so the messages of one send() cannot be
// split across two streams.
void RFBClient::replaceStream(std::shared_ptr<ByteStream> stream) {
    std::lock_guard sending(sendLock_);
    std::lock_guard guard(lock_);
    stream_ = std::move(stream);
}

// Does not take sendLock_, so closing need not wait for a send in progress.
void RFBClient::close() {
    if (auto s = this->stream()) s->close();
}

// The caller holds sendLock_. The stream is fetched once, so the whole batch goes to the same one.
void RFBClient::sendMessages(const std::vector<RFBClientMessage>& messages) {
    auto s = stream();
    for (const auto& m : messages) s->write(m.encoded());
}

void RFBClient::send(const std::vector<RFBClientMessage>& messages) {
    std::lock_guard sending(sendLock_);
    sendMessages(messages);
}

void RFBClient::sendRaw(Bytes data) {
    std::lock_guard sending(sendLock_);
    stream()->write(std::move(data));
}

// ---- message loop -------------------------------------------------------------------------------

void RFBClient::resizeFramebuffer(int width, int height) {
    // A refused size throws before anything changes, so the framebuffer and info_ still agree.
    checkScreenSize(width, height);
    framebuffer_.resize(width, height);
    std::lock_guard guard(lock_);
    info_.width = width;
    info_.height = height;
}

// Compares with the size current at this moment, so after a resize within an update the following
// rectangles are held to the new size. The sums cannot overflow, as the caller's values come from
// 16-bit fields.
void RFBClient::checkRectangle(int x, int y, int width, int height) const {
    const RFBServerInfo current = info();
    if (width < 1 || height < 1 || x + width > current.width || y + height > current.height) {
        throw RFBError::protocolError("Rectangle is outside the screen");
    }
}

void RFBClient::finishUpdate(const FrameCallback& onFrame) {
    framebuffer_.finishUpdate();
    if (onFrame) onFrame();
    auto handler = extensions();
    // The next request goes out after the frame callback returns, so a slow callback slows the
    // updates. A handler that does not poll suppresses the request.
    if (!handler || handler->pollsUpdates()) {
        send({RFBClientMessage::updateRequest(true, 0, 0, clamp16(framebuffer_.width()),
                                              clamp16(framebuffer_.height()))});
    }
}

// Returns true when the rectangle was dealt with. False means nobody handled the encoding, and the
// caller must find a way past its data.
asio::awaitable<bool> RFBClient::decodeRectangle(std::int32_t encoding, int x, int y, int width, int height,
                                                 ResizeCallback onResize) {
    const auto known = encodingFromRaw(encoding);
    const bool pixels = known == RFBEncoding::raw || known == RFBEncoding::copyRect || known == RFBEncoding::zlib ||
                        known == RFBEncoding::zrle;
    // Only these encodings place pixels at the given position. desktopSize uses the same fields
    // for a new screen size, which may well exceed the current one.
    if (pixels) checkRectangle(x, y, width, height);
    auto s = stream();
    const std::size_t rawSize = std::size_t(width) * std::size_t(height) * 4;
    // An unknown encoding is mapped to a value without a case here, so it reaches the default
    // branch and the handler, which receives the original number.
    switch (known.value_or(RFBEncoding::appleDeviceInfo)) {
    case RFBEncoding::raw: {
        const Bytes data = co_await s->read(rawSize);
        framebuffer_.writeRows(data, x, y, width, height);
        co_return true;
    }
    case RFBEncoding::copyRect: {
        const int sourceX = co_await s->u16();
        const int sourceY = co_await s->u16();
        framebuffer_.copyRect(sourceX, sourceY, x, y, width, height);
        co_return true;
    }
    case RFBEncoding::zlib: {
        const std::uint32_t length = co_await s->u32();
        if (length > rawSize + compressedSlack) throw RFBError::protocolError("Compressed rectangle is too large");
        const Bytes compressed = co_await s->read(length);
        // zlib and ZRLE have an inflater each because each encoding is one continuous compressed
        // stream over the connection. Skipping a rectangle or mixing the two would break the
        // decoding of later ones.
        const ByteView data = zlibInflater_.inflate(compressed, rawSize);
        if (data.size() != rawSize) throw RFBError::protocolError("zlib rect short");
        framebuffer_.writeRows(data, x, y, width, height);
        co_return true;
    }
    case RFBEncoding::zrle: {
        const std::uint32_t length = co_await s->u32();
        // Tiles are 64 by 64, and partial ones count as whole. A 100 by 70 rectangle has 2 * 2 = 4
        // tiles, so largest is 35000 + 2048 = 37048 bytes.
        const std::size_t tiles = std::size_t((width + 63) / 64) * std::size_t((height + 63) / 64);
        const std::size_t largest = std::size_t(width) * std::size_t(height) * 5 + 512 * tiles;
        if (length > largest + compressedSlack) throw RFBError::protocolError("Compressed rectangle is too large");
        const Bytes compressed = co_await s->read(length);
        const ByteView data = inflater_.inflate(compressed, largest);
        decodeZRLE(data, framebuffer_, x, y, width, height);
        co_return true;
    }
    case RFBEncoding::desktopSize:
        // The resize comes first so that the callback sees the new size, and the full request then
        // has the server repaint the whole screen.
        resizeFramebuffer(width, height);
        if (onResize) onResize(width, height);
        send({RFBClientMessage::updateRequest(false, 0, 0, clamp16(width), clamp16(height))});
        co_return true;
    default:
        if (auto handler = extensions()) co_return co_await handler->handleRectangle(*this, encoding, x, y, width, height);
        co_return false;
    }
}

asio::awaitable<void> RFBClient::run(FrameCallback onFrame, ResizeCallback onResize) {
    // Keeps the client alive while the coroutine is suspended, even if its other owners let go.
    auto self = shared_from_this();
    for (;;) {
        // Fetched again for each message because the stream may have been replaced meanwhile; the
        // rectangle loop does the same.
        auto s = stream();
        const std::uint8_t type = co_await s->u8();
        switch (type) {
        case 0: {
            co_await s->read(1);
            const int count = co_await s->u16();
            for (int i = 0; i < count; ++i) {
                auto current = stream();
                const int x = co_await current->u16();
                const int y = co_await current->u16();
                const int width = co_await current->u16();
                const int height = co_await current->u16();
                const std::int32_t encoding = co_await current->s32();
                if (co_await decodeRectangle(encoding, x, y, width, height, onResize)) continue;
                auto latest = stream();
                // The length of an unknown encoding's data cannot be told. A record stream can
                // still resume at the next record, but a plain stream has no such boundary, so the
                // connection cannot go on.
                if (auto* records = dynamic_cast<RecordByteStream*>(latest.get())) {
                    records->discardRestOfRecord();
                    ++skippedUnknown_;
                    break;  // the rest of the update went with the record
                }
                throw RFBError::protocolError("Unexpected encoding " + std::to_string(encoding));
            }
            // Also reached after skipped data, so the next update is still requested and the
            // picture does not freeze.
            finishUpdate(onFrame);
            break;
        }
        case 1: {
            co_await s->read(3);
            const std::uint16_t colours = co_await s->u16();
            // Colour maps are not used, but their six bytes per entry must be consumed to reach
            // the next message: 256 entries take 1536 bytes.
            co_await s->read(std::size_t(colours) * 6);
            break;
        }
        case 2:
            break;
        case 3: {
            co_await s->read(3);
            const std::uint32_t length = co_await s->u32();
            if (length > maxClipboard) throw RFBError::protocolError("Clipboard is too large");
            // Read even when there is no handler, because the next message starts after the text.
            Bytes text = co_await s->read(length);
            if (auto handler = extensions()) handler->handleCutText(std::move(text));
            break;
        }
        default: {
            if (auto handler = extensions()) {
                // True means the handler has dealt with the message; otherwise it is treated like
                // an unknown rectangle.
                if (co_await handler->handleServerMessage(*this, type)) break;
            }
            auto latest = stream();
            if (auto* records = dynamic_cast<RecordByteStream*>(latest.get())) {
                records->discardRestOfRecord();
                ++skippedUnknown_;
                break;
            }
            throw RFBError::protocolError("Unknown server message " + std::to_string(type));
        }
        }
    }
}

}  // namespace qm::rfb

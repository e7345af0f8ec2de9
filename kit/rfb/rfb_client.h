// The library's client for the remote framebuffer protocol: from a freshly connected byte stream
// to a running client (version, security type, password login, initialisation, first requests),
// then the message loop that keeps the framebuffer up to date, follows resizes and hands what it
// does not know to an optional extension handler. The set-up steps are also offered one by one,
// for a session that runs its own login between them and then lets this client take over.
//
// Threads: the set-up and run() are coroutines on the stream's executor (one io_context thread per
// client). send(), sendRaw(), replaceStream(), close() and the accessors may be called from any
// thread. Locks: sendLock() serialises writes and is always taken before the client's lock, which
// guards the current stream and the server info; the framebuffer has its own lock. No lock is held
// while a callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/rfb/byte_stream.h"
#include "kit/rfb/framebuffer.h"
#include "kit/rfb/inflater.h"
#include "kit/coding/rfb_error.h"
#include "kit/rfb/rfb_messages.h"

namespace qm::rfb {

enum class RFBDialect { classic, appleHP };

// The 12-byte version text the client answers a server's minor version with.
std::string replyToServerMinor(RFBDialect dialect, int serverMinor);

struct RFBServerInfo {
    int width = 0;
    int height = 0;
    std::string name;
    RFBSecurity security = RFBSecurity::none;
    friend bool operator==(const RFBServerInfo&, const RFBServerInfo&) = default;
};

class RFBClient;

// Messages and encodings the client does not know itself. The client holds its handler weakly.
class RFBExtensionHandler {
public:
    virtual ~RFBExtensionHandler() = default;
    // A server message of a type other than 0-3; the type byte has been read, the handler reads
    // the rest from the client's current stream. True when consumed.
    virtual boost::asio::awaitable<bool> handleServerMessage(RFBClient& client, std::uint8_t type) = 0;
    // A rectangle whose encoding the client does not decode; the header has been read.
    virtual boost::asio::awaitable<bool> handleRectangle(RFBClient& client, std::int32_t encoding, int x, int y,
                                                         int width, int height) = 0;
    // The server's clipboard bytes as they came (ISO Latin-1 for classic servers).
    virtual void handleCutText(Bytes text) = 0;
    // Whether the client keeps asking for incremental updates after each one.
    virtual bool pollsUpdates() = 0;
};

struct RFBHandshakeOptions {
    // The Diffie-Hellman login sends the password under an unauthenticated key agreement; a
    // caller on a path it does not trust turns this off until the user consents.
    bool allowAppleRemoteDesktop = true;
};

class RFBClient : public std::enable_shared_from_this<RFBClient> {
public:
    // Limits of what a server may send.
    static constexpr int maxSide = 8192;
    static constexpr std::int64_t maxPixels = 33554432;
    static constexpr std::uint32_t maxNameLength = 4096;
    static constexpr std::uint32_t maxClipboard = 4194304;

    using FrameCallback = std::function<void()>;
    using ResizeCallback = std::function<void(int, int)>;

    // The whole classic set-up: returns a client that has already asked for the first update.
    static boost::asio::awaitable<std::shared_ptr<RFBClient>> handshake(
        std::shared_ptr<ByteStream> stream, std::optional<std::string> username, std::optional<std::string> password,
        RFBDialect dialect, RFBHandshakeOptions options = {});
    // The security types the server offers; closes the stream whatever happens.
    static boost::asio::awaitable<std::vector<std::uint8_t>> securityTypesOffered(std::shared_ptr<ByteStream> stream,
                                                                                 RFBDialect dialect);
    // Exchanges versions; returns the minor version in use: 3, 7, 8 or 889.
    static boost::asio::awaitable<int> negotiateVersion(ByteStream& stream, RFBDialect dialect);
    static boost::asio::awaitable<std::vector<std::uint8_t>> readSecurityTypes(ByteStream& stream);
    static boost::asio::awaitable<void> readSecurityResult(ByteStream& stream, int version);
    static boost::asio::awaitable<std::string> reason(ByteStream& stream);
    // Sends ClientInit, reads ServerInit and creates the client; with `sendInitialMessages` also
    // sets the pixel format and encodings and asks for the whole screen.
    static boost::asio::awaitable<std::shared_ptr<RFBClient>> exchangeInit(std::shared_ptr<ByteStream> stream,
                                                                          RFBSecurity security,
                                                                          std::uint8_t clientInit,
                                                                          bool sendInitialMessages);

    // Throws RFBError::protocolError "Unsupported screen size" or "zlib init failed".
    RFBClient(std::shared_ptr<ByteStream> stream, RFBServerInfo info);

    RFBServerInfo info() const;
    std::shared_ptr<ByteStream> stream() const;
    Framebuffer& framebuffer() { return framebuffer_; }
    const Framebuffer& framebuffer() const { return framebuffer_; }
    int skippedUnknown() const { return skippedUnknown_; }
    void setExtensions(std::weak_ptr<RFBExtensionHandler> handler);
    std::shared_ptr<RFBExtensionHandler> extensions() const;
    void replaceStream(std::shared_ptr<ByteStream> stream);
    void close();

    // Writes the messages in order as one unit on the wire.
    void send(const std::vector<RFBClientMessage>& messages);
    // The same without taking sendLock(), for a caller that already holds it.
    void sendMessages(const std::vector<RFBClientMessage>& messages);
    void sendRaw(Bytes data);
    std::mutex& sendLock() { return sendLock_; }

    // Reads server messages until the stream fails or a protocol error; returns only by throwing.
    // Both callbacks run on the loop's coroutine, without any lock held.
    boost::asio::awaitable<void> run(FrameCallback onFrame, ResizeCallback onResize);
    // Checks the size, then resizes the framebuffer and the server info.
    void resizeFramebuffer(int width, int height);
    // Decodes one rectangle whose header has been read; false when neither the client nor the
    // extension handler knows its encoding.
    boost::asio::awaitable<bool> decodeRectangle(std::int32_t encoding, int x, int y, int width, int height,
                                                 ResizeCallback onResize);

private:
    static void checkScreenSize(int width, int height);
    void checkRectangle(int x, int y, int width, int height) const;
    void finishUpdate(const FrameCallback& onFrame);

    mutable std::mutex lock_;  // guards stream_ and info_
    std::shared_ptr<ByteStream> stream_;
    RFBServerInfo info_;
    Framebuffer framebuffer_;
    Inflater inflater_;
    Inflater zlibInflater_;
    std::mutex sendLock_;
    std::weak_ptr<RFBExtensionHandler> extensions_;  // guarded by lock_
    std::atomic<int> skippedUnknown_{0};
};

}  // namespace qm::rfb

// HTTPS requests to the relay service, blocking the calling thread (never the main thread): the
// peer is verified (the system's trust plus the options' extra CA) with the host name checked, no
// redirect is followed, and the whole exchange ends within `limit`. An answer larger than
// `answerLimit` fails with `answerTooLarge`; the time limit with `timedOut`.
//
// `httpsRequest` is one request on a connection of its own. `HttpsConnection` keeps one
// connection to a relay from one request to the next (HTTP/1.1 keep-alive): an idle connection is
// kept for at most `keepIdle`, under the relay's idle limit (60 s) and the shipped balancer's
// keep-alive limit (60 s), and one the relay closed meanwhile is noticed before the request is
// sent; a new connection resumes the TLS session of the last one when the relay still takes it,
// and after a connection could not be opened, requests fail at once with that error until a
// pause has passed (1 s, doubling up to 30 s). Both share one TLS context per extra CA file for
// the whole process: the system's certificates are loaded once, not for every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/relay/rendezvous_socket.h"

namespace qm::relay {

enum class HttpsErrc {
    answerTooLarge = 1,
    timedOut,
};
const std::error_category& https_category();
std::error_code make_error_code(HttpsErrc code);

// The header in which the relay hands a note board client its next challenge.
inline constexpr std::string_view relayChallengeHeader = "X-Quillmere-Challenge";

struct HttpsAnswer {
    std::error_code error;
    unsigned status = 0;
    std::string body;
    std::string retryAfter;  // the answer's Retry-After header, empty when it has none
    std::string challenge;   // the relay's next note board challenge (X-Quillmere-Challenge), or empty
    // The request went out a second time, on a new connection, because the kept connection it was
    // first sent on ended before any answer came (HttpsConnection with `resend`).
    bool resent = false;
};

using HttpsHeaders = std::vector<std::pair<std::string, std::string>>;

// Abandons the requests made with it, from any thread: those under way (on any thread) end at
// once, and every later one fails before it starts, with operation_canceled.
class HttpsCancel {
public:
    void cancel();
    bool cancelled() const;

    // For a request's run: keeps how to stop it while it runs, under a key (0 when already
    // cancelled: the run does not start); detach when the run is over.
    std::uint64_t attach(std::function<void()> stop);
    void detach(std::uint64_t key);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t nextKey_ = 1;
    std::map<std::uint64_t, std::function<void()>> running_;
};

// `endpoint` must be ok. The Host header comes from the endpoint; a body goes with its length.
// The connection closes after the answer.
HttpsAnswer httpsRequest(const RelayEndpoint& endpoint, const std::string& extraCaFile, std::string_view method,
                         const HttpsHeaders& headers, std::string body, std::chrono::milliseconds limit,
                         std::size_t answerLimit, HttpsCancel* cancel = nullptr);

// One connection to the relay of `endpoint` (its host and port), kept between requests. Not
// thread-safe: one thread at a time makes its requests; a cancel may come from any thread.
class HttpsConnection {
public:
    static constexpr std::chrono::milliseconds defaultKeepIdle{45'000};
    static constexpr std::chrono::milliseconds firstPause{1'000}, lastPause{30'000};

    struct Counts {
        unsigned opened = 0;   // connections set up (TCP and TLS)
        unsigned resumed = 0;  // of them, with the TLS session of an earlier one
    };

    // `endpoint` must be ok; its target is not used.
    HttpsConnection(RelayEndpoint endpoint, std::string extraCaFile,
                    std::chrono::milliseconds keepIdle = defaultKeepIdle);
    ~HttpsConnection();
    HttpsConnection(const HttpsConnection&) = delete;
    HttpsConnection& operator=(const HttpsConnection&) = delete;

    // One request to `target` ("/v1/..."). With `resend`, a request whose kept connection ends
    // before any answer byte arrived (the relay closed it as the request went out) is sent once
    // more on a new connection, and the answer says so: pass it only for requests that the relay
    // cannot apply twice.
    HttpsAnswer request(std::string_view target, std::string_view method, const HttpsHeaders& headers,
                        std::string body, std::chrono::milliseconds limit, std::size_t answerLimit,
                        HttpsCancel* cancel = nullptr, bool resend = false);
    // Closes the kept connection, if any (not while a request runs).
    void close();
    Counts counts() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::relay

namespace boost::asio::ssl {
class context;
}

namespace qm::relay {

// The TLS client context of requests and sockets to the relay: peer verification against the
// system's trust plus `extraCaFile` (when not empty), made once per process for each extra file
// (as long as the file stays the same), with the client's session cache for resumption. Null,
// with the error, when the extra file cannot be loaded. Any thread.
std::shared_ptr<boost::asio::ssl::context> relayTlsContext(const std::string& extraCaFile, std::error_code& error);

}  // namespace qm::relay

template <>
struct std::is_error_code_enum<qm::relay::HttpsErrc> : std::true_type {};

// One HTTPS request to the relay service, blocking the calling thread (never the main thread):
// the peer is verified (the system's trust plus the options' extra CA) with the host name
// checked, no redirect is followed, and the whole exchange ends within `limit`. An answer larger
// than `answerLimit` fails with `answerTooLarge`; the time limit with `timedOut`.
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
HttpsAnswer httpsRequest(const RelayEndpoint& endpoint, const std::string& extraCaFile, std::string_view method,
                         const HttpsHeaders& headers, std::string body, std::chrono::milliseconds limit,
                         std::size_t answerLimit, HttpsCancel* cancel = nullptr);

}  // namespace qm::relay

template <>
struct std::is_error_code_enum<qm::relay::HttpsErrc> : std::true_type {};

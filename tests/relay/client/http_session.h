// A test-side HTTP/1.1 client that keeps its connection (plain, or TLS verified with the given
// context) from one request to the next, as a busy client of the note board does, and opens a
// new one when the server closed it. Blocking; one object per thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tests/relay/client/test_link.h"

namespace qm::test {

struct SessionAnswer {
    unsigned status = 0;  // 0: no answer came (the server could not be reached or went away)
    std::string body;
    std::string retry_after;  // the Retry-After header, empty when absent
    std::string challenge;    // a note board answer's next challenge (X-Quillmere-Challenge)
    bool kept = false;        // the server kept the connection for the next request
};

class HttpSession {
public:
    explicit HttpSession(RelayAddress to, std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // One request on the kept connection (or a new one); a kept connection that turns out to
    // be closed before any answer byte is opened again once.
    SessionAnswer request(std::string_view method, std::string_view target, std::string_view body = {},
                          std::string_view content_type = "application/json", const HttpHeaders& headers = {});
    // Connections opened so far.
    int connections() const { return connections_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int connections_ = 0;
};

}  // namespace qm::test

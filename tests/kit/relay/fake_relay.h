// A one-connection TLS WebSocket server standing in for the relay: it says the chosen messages
// first, records the upgrade request and then reads until the client goes. Runs on a thread of
// its own; construct and destroy it on the test's thread. The TLS and WebSocket work lives in
// fake_relay.cpp, so the tests that include this stay free of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/relay/support/test_pki.h"

namespace qm::test {

class FakeRelay {
public:
    struct Say {
        std::string data;
        bool binary = false;
    };

    // The upgrade request as it came: its target and its header lines in order.
    class Request {
    public:
        Request() = default;
        Request(std::string target, std::vector<std::pair<std::string, std::string>> headers)
            : target_(std::move(target)), headers_(std::move(headers)) {}
        const std::string& target() const { return target_; }
        // The value of the first header of that name (in any case); empty when there is none.
        std::string operator[](std::string_view name) const;
        // How many headers of that name (in any case) came.
        std::size_t count(std::string_view name) const;

    private:
        std::string target_;
        std::vector<std::pair<std::string, std::string>> headers_;
    };

    FakeRelay(const TestPki& pki, std::optional<std::string> first, bool binary)
        : FakeRelay(pki, first ? std::vector<Say>{Say{*first, binary}} : std::vector<Say>{}) {}
    FakeRelay(const TestPki& pki, std::vector<Say> messages);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const;
    // Waits (with a limit that fails the test) for the upgrade request.
    Request request();
    // Ends the connection with a reset, as a relay that crashed would, and returns once it is gone.
    void resetConnection();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test

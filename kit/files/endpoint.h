// One place a connection to a Mac can be tried: a host and a port, or a service announced on the
// local network. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qm::files {

struct Endpoint {
    struct HostPort {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const HostPort&, const HostPort&) = default;
    };
    struct Service {
        std::string name;
        std::string type = "_quillmere._tcp";
        std::string domain = "local.";
        friend bool operator==(const Service&, const Service&) = default;
    };

    std::variant<HostPort, Service> value;

    static Endpoint hostPort(std::string host, std::uint16_t port) { return {HostPort{std::move(host), port}}; }
    static Endpoint service(std::string name) { return {Service{std::move(name)}}; }

    // "host:port" ("[v6]:port"), or "name._quillmere._tcp.local." for a service.
    std::string text() const;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace qm::files

// A real miniupnpd acting as the router between a client namespace and a "WAN" namespace, for
// port-mapping tests. The WAN address is public-looking (miniupnpd refuses private ones) and
// exists only on a veth inside the test's namespaces. Owned by one test; everything it starts
// is stopped and removed when it is destroyed.
#pragma once

#include <memory>
#include <string>

#include "tests/support/test_env.h"

namespace qm::test {

class MiniupnpdRouter {
public:
    static constexpr const char* router_ip = "10.55.0.1";
    static constexpr const char* client_ip = "10.55.0.10";
    static constexpr const char* wan_ip = "11.22.33.1";

    struct Options {
        bool natpmp = true;             // enable_natpmp (NAT-PMP and PCP)
        bool igdDescriptionV1 = false;  // force_igd_desc_v1: WANIPConnection:1 instead of :2
    };

    // Empty when the router runs and listens; otherwise what went wrong (with its log).
    std::string start(Options options);
    std::string start() { return start(Options()); }

    const NetNamespace& router() const { return *rtr_; }
    const NetNamespace& client() const { return *cli_; }
    // The "internet" beyond the router's WAN side, holding 11.22.33.2 (for servers to reach).
    const NetNamespace& internet() const { return *wan_; }
    // The client's interface towards the router.
    const std::string& clientInterface() const { return clientIf_; }
    bool running() { return daemon_.running(); }
    std::string log() const { return daemon_.log(); }
    // The mappings miniupnpd reports to a UPnP client.
    std::string listed() const;
    // Drops NAT-PMP/PCP requests that match an nftables expression ("" drops them all).
    bool silence(const std::string& match) const;

private:
    TempDir dir_;
    std::unique_ptr<NetNamespace> rtr_, cli_, wan_;
    ChildProcess daemon_;
    std::string clientIf_;
};

}  // namespace qm::test

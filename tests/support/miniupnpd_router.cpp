/*
 * Builds a small routed network out of three namespaces and runs miniupnpd on the middle one, so
 * that port mappings act on real packets. start() goes from links to routes, firewall tables,
 * daemon configuration and daemon, because each step uses interface names or files made by the one
 * before, and it returns the first failure as text. listed() and silence() work on the network
 * start() left behind, so they need a start() that returned an empty string.
 */
#include "tests/support/miniupnpd_router.h"

#include <fstream>
#include <thread>

namespace qm::test {

std::string MiniupnpdRouter::start(Options options) {
    rtr_ = std::make_unique<NetNamespace>("rtr");
    cli_ = std::make_unique<NetNamespace>("cli");
    wan_ = std::make_unique<NetNamespace>("wan");
    if (!rtr_->ok() || !cli_->ok() || !wan_->ok()) return "could not create the namespaces";
    auto lan = connect_namespaces(*rtr_, std::string(router_ip) + "/24", *cli_, std::string(client_ip) + "/24");
    auto up = connect_namespaces(*rtr_, std::string(wan_ip) + "/24", *wan_, "11.22.33.2/24");
    if (!lan.ok || !up.ok) return "could not link the namespaces";
    clientIf_ = lan.b_if;
    if (cli_->run({"ip", "route", "add", "default", "via", router_ip}).exit_status != 0) return "no default route";
    if (rtr_->run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exit_status != 0) return "no forwarding";
    // The tables miniupnpd's nftables backend expects, plus an input chain for silencing.
    const std::string tables = "table inet filter {\n"
                               " chain input { type filter hook input priority 0; policy accept; }\n"
                               " chain forward { type filter hook forward priority 0; policy drop;"
                               " ct state established,related accept; jump miniupnpd; iifname \"" +
                               lan.a_if +
                               "\" accept; }\n"
                               " chain miniupnpd { }\n"
                               " chain prerouting { type nat hook prerouting priority -100; policy accept;"
                               " jump prerouting_miniupnpd; }\n"
                               " chain postrouting { type nat hook postrouting priority 100; policy accept;"
                               " jump postrouting_miniupnpd; oifname \"" +
                               up.a_if +
                               "\" masquerade; }\n"
                               " chain prerouting_miniupnpd { }\n"
                               " chain postrouting_miniupnpd { }\n"
                               "}\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nft reads it.
    std::ofstream(dir_.file("tables.nft")) << tables;
    auto nft = rtr_->run({"nft", "-f", dir_.file("tables.nft")});
    if (nft.exit_status != 0) return "nft: " + nft.output;
    std::ofstream(dir_.file("miniupnpd.conf"))
        << "ext_ifname=" << up.a_if << "\nlistening_ip=" << lan.a_if
        << "\nhttp_port=34800\nenable_natpmp=" << (options.natpmp ? "yes" : "no")
        << "\nforce_igd_desc_v1=" << (options.igdDescriptionV1 ? "yes" : "no")
        << "\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
           "notify_interval=60\nclean_ruleset_interval=600\nuuid=3f1c6a52-6f0e-4b57-9d2a-0c5e7d1f4a11\n"
           "lease_file="
        << dir_.file("leases") << "\nallow 1024-65535 10.55.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    daemon_ = rtr_->spawn({"miniupnpd", "-f", dir_.file("miniupnpd.conf"), "-d", "-4", "-P", dir_.file("pid")},
                          dir_.file("miniupnpd.log"));
    if (!daemon_.started()) return "miniupnpd did not start";
    // Listening once its SSDP socket and its NAT-PMP/PCP one (or, without NAT-PMP, its HTTP
    // socket) are bound: the daemon opens them one after another.
    const std::string port = options.natpmp ? ":5351" : ":34800";
    // Up to 100 rounds with 50 ms between them, about 5 s plus the time ss takes; a daemon that
    // exits ends the wait early.
    for (int i = 0; i < 100 && daemon_.running(); ++i) {
        const auto udp = rtr_->run({"ss", "-Hlun"}).output;
        const auto bound = options.natpmp ? udp : rtr_->run({"ss", "-Hltn"}).output;
        // The space after the port keeps a longer number from matching: ":1900 " is not found in
        // ":19000 ".
        if (udp.find(":1900 ") != std::string::npos && bound.find(port + " ") != std::string::npos) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "miniupnpd is not listening: " + daemon_.log();
}

// Runs upnpc in the client's namespace with the description's address given, so no SSDP search
// comes first. The exit status is not looked at: after a failure the text is whatever upnpc
// printed.
std::string MiniupnpdRouter::listed() const {
    return cli_->run({"upnpc", "-u", "http://10.55.0.1:34800/rootDesc.xml", "-l"}, std::chrono::seconds(15)).output;
}

// Appends a rule to the input chain, whose policy is accept, so requests that do not match still
// arrive. Each call adds another rule and none is taken away here. UPnP uses other ports and goes
// on working.
bool MiniupnpdRouter::silence(const std::string& match) const {
    return rtr_->run({"nft", "add rule inet filter input udp dport 5351 " + match + " drop"}).exit_status == 0;
}

}  // namespace qm::test

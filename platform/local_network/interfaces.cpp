// getifaddrs gives the addresses and, in its AF_PACKET entries, each link's type and hardware
// address. The driver comes from the ethtool ioctl rather than /sys, so that the answer belongs
// to the caller's network namespace even when /sys was mounted for another one.
#include "platform/local_network/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace qm::net {
namespace {

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

struct IoctlSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~IoctlSocket() {
        if (fd >= 0) ::close(fd);
    }
};

std::string driverOf(int fd, const std::string& name) {
    if (fd < 0 || name.size() >= IFNAMSIZ) return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(fd, SIOCETHTOOL, &request) != 0) return {};
    return std::string(info.driver, strnlen(info.driver, sizeof info.driver));
}

// The wireless-extensions "get name" request (linux/wireless.h, whose definitions clash with
// net/if.h); it succeeds only for Wi-Fi links, also those driven through cfg80211.
constexpr unsigned long wirelessGetName = 0x8B01;

bool isWireless(int fd, const std::string& name) {
    if (fd < 0 || name.size() >= IFNAMSIZ) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    return ::ioctl(fd, wirelessGetName, &request) == 0;
}

}  // namespace

const LinkFacts* InterfaceList::link(const std::string& name) const {
    for (const auto& facts : links) {
        if (facts.name == name) return &facts;
    }
    return nullptr;
}

std::optional<InterfaceList> readInterfaces() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    IoctlSocket probe;
    InterfaceList result;
    auto linkFor = [&](const ifaddrs* entry) -> LinkFacts& {
        for (auto& facts : result.links) {
            if (facts.name == entry->ifa_name) return facts;
        }
        LinkFacts facts;
        facts.name = entry->ifa_name;
        facts.index = ::if_nametoindex(entry->ifa_name);
        facts.up = (entry->ifa_flags & IFF_UP) != 0;
        facts.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        facts.pointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        facts.driver = driverOf(probe.fd, facts.name);
        facts.wireless = isWireless(probe.fd, facts.name);
        result.links.push_back(std::move(facts));
        return result.links.back();
    };
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        LinkFacts& facts = linkFor(entry);
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            facts.linkType = link->sll_hatype;
            if (link->sll_halen == 6) {
                std::array<std::uint8_t, 6> mac{};
                std::memcpy(mac.data(), link->sll_addr, 6);
                facts.hardwareAddress = mac;
            }
            continue;
        }
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress address;
        address.name = entry->ifa_name;
        address.isIPv6 = family == AF_INET6;
        if (family == AF_INET) {
            std::memcpy(address.address.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
            if (entry->ifa_netmask != nullptr) {
                std::array<std::uint8_t, 16> mask{};
                std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr, 4);
                address.netmask = mask;
            }
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            std::memcpy(address.address.data(), &in6->sin6_addr, 16);
            address.scope = in6->sin6_scope_id;
            if (entry->ifa_netmask != nullptr) {
                std::array<std::uint8_t, 16> mask{};
                std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr, 16);
                address.netmask = mask;
            }
        }
        result.addresses.push_back(std::move(address));
    }
    return result;
}

std::string addressText(const InterfaceAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(address.isIPv6 ? AF_INET6 : AF_INET, address.address.data(), text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace qm::net

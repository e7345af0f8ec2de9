/*
 * Asks the kernel for its routes over a short-lived netlink socket, once for IPv4 and once for
 * IPv6, and keeps the default ones. readDefaultRoutes() runs dump() for both families on one
 * socket; dump() walks the replies and passes each route message to takeRoute(), which filters it,
 * decodes its attributes and appends to the shared vector. Both dumps must succeed before the list
 * is sorted, so half a table is not returned as a whole one.
 */
#include "platform/local_network/routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::net {
namespace {

// Closes the descriptor on every return path of readDefaultRoutes().
struct NetlinkSocket {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ~NetlinkSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads one route message; adds it when it is a default unicast route of the main table.
void takeRoute(const nlmsghdr* header, std::vector<DefaultRoute>& out) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    if (route->rtm_family != AF_INET && route->rtm_family != AF_INET6) return;
    DefaultRoute found;
    found.isIPv6 = route->rtm_family == AF_INET6;
    const std::size_t addressSize = found.isIPv6 ? 16 : 4;
    // This header field has only 8 bits. RTA_TABLE, when present, carries the full number and
    // replaces it, which is why the table is tested after the loop and not here.
    std::uint32_t table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const void* data = RTA_DATA(attribute);
        const std::size_t size = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
            case RTA_TABLE:
                if (size >= 4) std::memcpy(&table, data, 4);
                break;
            case RTA_GATEWAY:
                // A payload shorter than the family's address is passed over, which leaves the
                // route without a gateway.
                if (size >= addressSize) {
                    std::array<std::uint8_t, 16> gateway{};
                    std::memcpy(gateway.data(), data, addressSize);
                    found.gateway = gateway;
                }
                break;
            case RTA_OIF:
                if (size >= 4) std::memcpy(&found.interfaceIndex, data, 4);
                break;
            case RTA_PRIORITY:
                if (size >= 4) std::memcpy(&found.metric, data, 4);
                break;
            case RTA_MULTIPATH: {
                // Several next hops: the first one speaks for the route.
                if (size < sizeof(rtnexthop)) break;
                const auto* hop = static_cast<const rtnexthop*>(data);
                // 0 means no interface yet, so an RTA_OIF read earlier keeps its value.
                if (found.interfaceIndex == 0) found.interfaceIndex = unsigned(hop->rtnh_ifindex);
                // rtnh_len counts the 8-byte rtnexthop header too. A hop with one IPv4 gateway
                // attribute has length 16, which leaves 16 - 8 = 8 bytes of attributes to walk.
                int hopLength = int(hop->rtnh_len) - int(RTNH_LENGTH(0));
                for (const rtattr* inner = RTNH_DATA(hop); hopLength > 0 && RTA_OK(inner, hopLength);
                     inner = RTA_NEXT(inner, hopLength)) {
                    if (inner->rta_type == RTA_GATEWAY && RTA_PAYLOAD(inner) >= addressSize && !found.gateway) {
                        std::array<std::uint8_t, 16> gateway{};
                        std::memcpy(gateway.data(), RTA_DATA(inner), addressSize);
                        found.gateway = gateway;
                    }
                }
                break;
            }
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) return;
    if (found.interfaceIndex != 0) {
        char name[IF_NAMESIZE] = {};
        // The name stays empty when the lookup fails, for instance because the interface went away
        // after the dump.
        if (::if_indextoname(found.interfaceIndex, name) != nullptr) found.interfaceName = name;
    }
    out.push_back(std::move(found));
}

// True only once NLMSG_DONE has been read. On a failure, routes taken so far stay in `out`, so the
// caller must discard them.
bool dump(int fd, unsigned char family, std::vector<DefaultRoute>& out) {
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    // NLM_F_DUMP asks for the whole table, and the answer may span several datagrams; hence the
    // receive loop.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = family;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) return false;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int length = static_cast<int>(n);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) return false;
            if (header->nlmsg_type == RTM_NEWROUTE) takeRoute(header, out);
        }
    }
}

}  // namespace

std::optional<std::string> DefaultRoute::gatewayText() const {
    if (!gateway) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(isIPv6 ? AF_INET6 : AF_INET, gateway->data(), text, sizeof text) == nullptr) return std::nullopt;
    std::string result = text;
    // Tests for fe80::/10: for fe80::1 the second byte gives 0x80 & 0xc0 = 0x80, a match; for
    // fec0::1 it gives 0xc0, so no suffix is added.
    const bool linkLocal = isIPv6 && (*gateway)[0] == 0xfe && ((*gateway)[1] & 0xc0) == 0x80;
    if (linkLocal && !interfaceName.empty()) result += "%" + interfaceName;
    return result;
}

std::optional<std::vector<DefaultRoute>> readDefaultRoutes() {
    NetlinkSocket socket;
    if (socket.fd < 0) return std::nullopt;
    std::vector<DefaultRoute> routes;
    if (!dump(socket.fd, AF_INET, routes) || !dump(socket.fd, AF_INET6, routes)) return std::nullopt;
    // Stable, so routes of equal metric keep the dump order, IPv4 before IPv6. A route without
    // RTA_PRIORITY has metric 0 and comes first.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    return routes;
}

}  // namespace qm::net

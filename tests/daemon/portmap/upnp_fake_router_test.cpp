// The UPnP step against a small scripted gateway on loopback: SSDP answers, the description
// and the SOAP actions, so the retry and clean-up rules can be checked one by one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/portmap/upnp.h"

namespace quillmere_net::portmap {
namespace {

// Binds to port 0 so that the kernel picks a free port, and hands the number back through port. A
// stream socket is also put into listening state.
int bound_socket(int type, const char* ip, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (type == SOCK_STREAM) ::listen(fd, 8);
    return fd;
}

// One thread serves both the UDP search and the HTTP requests, one connection at a time, and notes
// each HTTP request as a short action text. The tests compare that list to see which calls the
// step made and in what order.
class FakeGateway {
public:
    // `ssdp_ip` is where the search is answered from; the HTTP side is always on 127.0.0.1.
    FakeGateway(const char* ssdp_ip, std::deque<std::string> add_answers, std::string address_answer)
        : add_answers_(std::move(add_answers)), address_answer_(std::move(address_answer)) {
        // Both sockets are ready before the thread starts, so the ports are known and an early
        // connection waits in the listen queue.
        udp_ = bound_socket(SOCK_DGRAM, ssdp_ip, ssdp_port_);
        tcp_ = bound_socket(SOCK_STREAM, "127.0.0.1", http_port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeGateway() {
        // The thread notices the flag after its current poll, at most 20 ms when idle. The sockets
        // are closed only after it has ended.
        stop_ = true;
        thread_.join();
        ::close(udp_);
        ::close(tcp_);
    }
    Router router(const char* ssdp_ip) const {
        Router r;
        r.search = SocketAddress::of(Endpoint{*parse_ipv4(ssdp_ip), ssdp_port_});
        r.gateway = Endpoint{{127, 0, 0, 1}, 5351};
        return r;
    }
    std::vector<std::string> actions() {
        // The serving thread adds to the list, so the copy is made under the lock.
        std::lock_guard lock(mutex_);
        return actions_;
    }

private:
    // The answer has no Content-Length; closing the connection marks the end of the body.
    static std::string ok(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
    }

    void serve() {
        while (!stop_) {
            pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            // The short timeout brings the loop back to check stop_ even when nothing arrives.
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char buf[2048];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                if (::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) {
                    const std::string answer = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                               "Location: http://127.0.0.1:" + std::to_string(http_port_) +
                                               "/rootDesc.xml\r\n\r\n";
                    ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
                }
            }
            if (fds[1].revents & POLLIN) handle(::accept(tcp_, nullptr, nullptr));
        }
    }

    void handle(int fd) {
        std::string request;
        char buf[4096];
        // Read the head, then as many body bytes as Content-Length says.
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
            std::size_t head = request.find("\r\n\r\n");
            // Content-Length is looked up only when the whole head has arrived, because its value
            // could be cut in half before that.
            if (head == std::string::npos) continue;
            std::size_t cl = request.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", and stoul stops at the line end. Without the
            // header, as a GET may come, no body is expected.
            std::size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
            if (request.size() >= head + 4 + want) break;
        }
        std::string response;
        std::string action;
        if (request.rfind("GET /rootDesc.xml", 0) == 0) {
            action = "GET";
            response = ok("<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                          "<controlURL>/ctl/IPConn</controlURL></service></root>");
        } else if (request.find("#AddPortMapping") != std::string::npos) {
            // The lease duration becomes part of the action text, so the first try with 7200 can
            // be told from the retry with 0.
            auto lease = element(request, "NewLeaseDuration");
            action = "Add " + lease.value_or("?");
            // This lock is released at the end of the branch. Holding it longer would deadlock
            // with the one taken below, as the mutex isn't recursive.
            std::lock_guard lock(mutex_);
            // The scripted answers are used in order, and once they run out each further add
            // succeeds.
            response = add_answers_.empty() ? ok("") : add_answers_.front();
            if (!add_answers_.empty()) add_answers_.pop_front();
        } else if (request.find("#GetExternalIPAddress") != std::string::npos) {
            action = "GetExternalIPAddress";
            response = address_answer_;
        } else if (request.find("#DeletePortMapping") != std::string::npos) {
            action = "Delete " + upnp::element(request, "NewExternalPort").value_or("?");
            response = ok("");
        }
        {
            // The action is recorded before the response is sent. When the step returns after
            // reading its last response, the list is already complete and a test can compare it
            // without waiting.
            std::lock_guard lock(mutex_);
            actions_.push_back(action);
        }
        ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    static std::optional<std::string> element(const std::string& text, const char* name) {
        return upnp::element(text, name);
    }

    std::deque<std::string> add_answers_;
    std::string address_answer_;
    int udp_ = -1, tcp_ = -1;
    std::uint16_t ssdp_port_ = 0, http_port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> actions_;
    std::thread thread_;
};

// In UPnP IGD, 725 means that the router supports permanent leases only. It is the one fault here
// that calls for a second try.
const std::string fault_725 = "HTTP/1.1 500 Internal Server Error\r\n\r\n<UPnPError><errorCode>725</errorCode></UPnPError>";
// In UPnP IGD, 718 is a conflict with an existing mapping, which a different lease duration
// wouldn't solve.
const std::string fault_718 = "HTTP/1.1 500 Internal Server Error\r\n\r\n<UPnPError><errorCode>718</errorCode></UPnPError>";
const std::string address_ok =
    "HTTP/1.1 200 OK\r\n\r\n<u:R><NewExternalIPAddress>203.0.113.5</NewExternalIPAddress></u:R>";
const Endpoint loopback_client{{127, 0, 0, 1}, 41641};

TEST(UpnpStep, PermanentOnlyRouterGetsARetryWithLeaseZero) {
    // The single scripted fault meets the first add; the second finds the script empty and
    // succeeds.
    FakeGateway gw("127.0.0.1", {fault_725}, address_ok);
    StepResult r = upnp::map(gw.router("127.0.0.1"), loopback_client, std::nullopt);
    ASSERT_TRUE(r.lease);
    EXPECT_EQ(r.lease->lifetime, 0u);
    // A permanent mapping still gets renewed, every 900 seconds.
    EXPECT_EQ(r.lease->renew_after(), 900u);
    EXPECT_EQ(r.lease->external, (Endpoint{{203, 0, 113, 5}, 41641}));
    ASSERT_TRUE(r.lease->service);
    EXPECT_EQ(r.lease->service->path, "/ctl/IPConn");
    EXPECT_EQ(gw.actions(), (std::vector<std::string>{"GET", "Add 7200", "Add 0", "GetExternalIPAddress"}));

    upnp::release(*r.lease);
    EXPECT_EQ(gw.actions().back(), "Delete 41641");
}

TEST(UpnpStep, OtherFaultFailsAnsweredWithoutRetry) {
    FakeGateway gw("127.0.0.1", {fault_718}, address_ok);
    StepResult r = upnp::map(gw.router("127.0.0.1"), loopback_client, std::nullopt);
    EXPECT_FALSE(r.lease);
    EXPECT_TRUE(r.answered);
    // No mapping was made, so the step neither asks for the external address nor deletes anything.
    EXPECT_EQ(gw.actions(), (std::vector<std::string>{"GET", "Add 7200"}));
}

TEST(UpnpStep, UnknownExternalAddressDeletesTheNewMapping) {
    // With an empty script the add succeeds, but the address reply has an empty element and can't
    // be used.
    FakeGateway gw("127.0.0.1", {}, "HTTP/1.1 200 OK\r\n\r\n<NewExternalIPAddress></NewExternalIPAddress>");
    StepResult r = upnp::map(gw.router("127.0.0.1"), loopback_client, std::nullopt);
    EXPECT_FALSE(r.lease);
    EXPECT_FALSE(r.answered);
    // The mapping exists by the time the address turns out to be unknown, so the step deletes it
    // itself; the caller gets no lease to release.
    EXPECT_EQ(gw.actions(), (std::vector<std::string>{"GET", "Add 7200", "GetExternalIPAddress", "Delete 41641"}));
}

TEST(UpnpStep, SearchAnswerFromAnotherDeviceIsIgnored) {
    // The answer comes from 127.0.0.2 although its LOCATION is on the router.
    FakeGateway gw("127.0.0.2", {}, address_ok);
    StepResult r = upnp::map(gw.router("127.0.0.2"), loopback_client, std::nullopt);
    EXPECT_FALSE(r.lease);
    EXPECT_FALSE(r.answered);
    // Not even the description was fetched: the answer's sender is checked against the gateway
    // before its location is used.
    EXPECT_TRUE(gw.actions().empty());
}

}  // namespace
}  // namespace quillmere_net::portmap

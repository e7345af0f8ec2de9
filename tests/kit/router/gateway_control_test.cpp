/*
 * Checks on fixed strings, without any network, how a router's answers are filtered and parsed. A
 * search answer counts only if it comes from the gateway and points to a description there, and
 * the control address read from that description must stay on the same host and port. Single
 * values are then read strictly, and the HTTP reader underneath is driven through complete, broken
 * and unfinished responses. Table rows carry a label or their input, which names the failing case.
 */
#include "kit/router/gateway_control.h"
#include "kit/router/router_http.h"

#include <gtest/gtest.h>

namespace qm::reach {
namespace {

TEST(GatewayControl, BelievesOnlyTheGatewaysOwnSearchAnswer) {
    // This text is used with two senders, so the first two rows differ in nothing but the address
    // the answer came from.
    const std::string good = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                             "Location: http://10.55.0.1:34800/rootDesc.xml\r\n\r\n";
    auto answer = [](std::string st, std::string location) {
        return "HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: " + location + "\r\n\r\n";
    };
    const std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    struct Case {
        const char* what;
        std::string text, sender;
        bool accepted;
    } cases[] = {
        {"the gateway", good, "10.55.0.1", true},
        {"another LAN host", good, "10.55.0.20", false},
        {"another search target", answer("upnp:rootdevice", "http://10.55.0.1:34800/d.xml"), "10.55.0.1", false},
        {"no search target", "HTTP/1.1 200 OK\r\nLOCATION: http://10.55.0.1/d.xml\r\n\r\n", "10.55.0.1", false},
        {"loopback description", answer(igd, "http://127.0.0.1:8081/d.xml"), "10.55.0.1", false},
        {"another host's description", answer(igd, "http://10.55.0.2/d.xml"), "10.55.0.1", false},
        {"https", answer(igd, "https://10.55.0.1/d.xml"), "10.55.0.1", false},
        {"a file", answer(igd, "file:///etc/passwd"), "10.55.0.1", false},
        {"user info", answer(igd, "http://x@10.55.0.1/d.xml"), "10.55.0.1", false},
        {"a name for the gateway", answer(igd, "http://router.lan/d.xml"), "10.55.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GatewayControl::acceptSearchAnswer(c.text, c.sender, "10.55.0.1").has_value(), c.accepted) << c.what;
}

TEST(GatewayControl, ControlURLStaysOnTheDescriptionsHostAndPort) {
    const auto base = *HttpURL::parse("http://10.55.0.1:34800/rootDesc.xml");
    auto description = [](std::string control) {
        return "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>" + control +
               "</controlURL>";
    };
    // A bare path takes its scheme, host and port from the description's own address.
    EXPECT_EQ(GatewayControl::connectionControl(description("/ctl/IPConn"), base)->url.text(),
              "http://10.55.0.1:34800/ctl/IPConn");
    // Each address breaks one part of the rule: another host, another port, another host without
    // naming a scheme, and another scheme on the right host and port.
    for (const char* off : {"http://127.0.0.1:34800/ctl", "http://10.55.0.1:80/ctl", "//10.55.0.2:34800/x",
                            "https://10.55.0.1:34800/ctl"})
        EXPECT_FALSE(GatewayControl::connectionControl(description(off), base)) << off;
    // The firewall service has its own lookup, so the same rule has to be checked for it
    // separately.
    const std::string firewall = "<serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>"
                                 "<controlURL>http://127.0.0.1:631/</controlURL>";
    EXPECT_FALSE(GatewayControl::firewallControl(firewall, base));
}

TEST(GatewayControl, ReadsAnswers) {
    EXPECT_EQ(GatewayControl::externalAddress("<NewExternalIPAddress>11.22.33.1</NewExternalIPAddress>"), "11.22.33.1");
    // Only a plain IPv4 address in four parts passes. Nothing is trimmed or repaired, so a leading
    // space or plus sign is enough for a refusal, as is an IPv6 address.
    for (const char* bad : {"<NewExternalIPAddress></NewExternalIPAddress>", "<NewExternalIPAddress>1.2.3</NewExternalIPAddress>",
                            "<NewExternalIPAddress> 1.2.3.4</NewExternalIPAddress>",
                            "<NewExternalIPAddress>::1</NewExternalIPAddress>", "<NewExternalIPAddress>+1.2.3.4</NewExternalIPAddress>",
                            ""})
        EXPECT_FALSE(GatewayControl::externalAddress(bad)) << bad;

    // The identifier is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and fits, while one more
    // must be refused and not wrap round to 0. A leading plus is allowed but needs a digit after
    // it.
    struct Case {
        const char* value;
        std::optional<std::uint32_t> id;
    } cases[] = {{"42", 42u}, {"+42", 42u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
                 {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt}, {"-1", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(GatewayControl::uniqueID(std::string("<UniqueID>") + c.value + "</UniqueID>"), c.id) << c.value;
    EXPECT_FALSE(GatewayControl::uniqueID("<x/>"));
}

}  // namespace
}  // namespace qm::reach

namespace qm::reach {
namespace {

TEST(HttpResponseReader, ReadsLengthsChunksAndTheEndOfTheStream) {
    using Step = HttpResponseReader::Step;
    // Status and body are compared only when the step is done; in the other rows 0 and the empty
    // string are mere fillers.
    struct Case {
        const char* what;
        std::string wire;
        bool closed;  // the peer closes after the bytes
        Step step;
        unsigned status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Step::done, 200, "hello"},
        {"chunks", "HTTP/1.1 500 Internal\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
         Step::done, 500, "abcde"},
        {"until closed", "HTTP/1.0 200 OK\r\n\r\n<root/>", true, Step::done, 200, "<root/>"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, Step::failed, 0, ""},
        {"over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", false, Step::failed, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Step::failed, 0, ""},
        {"more to come", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, Step::more, 0, ""},
    };
    for (const auto& c : cases) {
        // The body limit is 16 bytes. The row that announces 17 ends right after its headers, so
        // it must fail on the announced length before any of the body arrives.
        HttpResponseReader reader(16);
        // Byte by byte, as a slow router might send it.
        Step step = Step::more;
        for (char ch : c.wire) {
            step = reader.feed(std::string_view(&ch, 1));
            // Nothing more is fed once the reader has finished or failed.
            if (step != Step::more) break;
        }
        // Closing matters only while the reader still wants bytes. Without a length it completes
        // the body, as for <root/>; with 5 of 9 announced bytes it is a failure. The last row
        // stays open and so remains at more.
        if (step == Step::more && c.closed) step = reader.finish();
        ASSERT_EQ(step, c.step) << c.what;
        if (step == Step::done) {
            auto answer = reader.take();
            EXPECT_EQ(answer.status, c.status) << c.what;
            EXPECT_EQ(answer.body, c.body) << c.what;
        }
    }
}

}  // namespace
}  // namespace qm::reach

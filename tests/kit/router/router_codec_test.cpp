/*
 * Checks the NAT-PMP, PCP and UPnP message builders and parsers, and the URL type they rely on,
 * against hand-written bytes and text. Binary messages are spelled as hex strings and compared
 * whole or by byte range, so a moved field fails at its offset. Parsers get one valid message and
 * then copies with a single part damaged, which shows which check rejects it. The UPnP cases
 * follow the order of a real exchange: search, location, description, control URL, SOAP request,
 * value in the answer.
 */
#include <gtest/gtest.h>

#include "kit/router/port_mapping.h"
#include "kit/router/upnp_igd.h"

namespace qm::reach {
namespace {

// Drops everything that is not a hex digit, so spaces in the text serve only for reading: "B7 AD"
// and "B7AD" give the same two bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    // The bound i + 1 leaves out an unpaired last digit instead of reading half a byte.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}
// Turns the fixed-size arrays of the request builders into Bytes, so that they can be compared
// with hex().
template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& a) { return Bytes(a.begin(), a.end()); }

TEST(NATPMP, Requests) {
    EXPECT_EQ(bytesOf(NATPMP::externalAddressRequest()), hex("00 00"));
    // Byte 1 is the operation, 2 for TCP and 1 for UDP, chosen by the first argument. Ports and
    // lifetime are big-endian: 47021 is B7 AD and 7200 is 00 00 1C 20.
    EXPECT_EQ(bytesOf(NATPMP::mapRequest(true, 47021, 47021, 7200)), hex("00 02 00 00 B7 AD B7 AD 00 00 1C 20"));
    EXPECT_EQ(bytesOf(NATPMP::mapRequest(true, 47020, 47020, 7200)), hex("00 02 00 00 B7 AC B7 AC 00 00 1C 20"));
    // A lifetime of 0 asks the router to delete the mapping. The differing ports show the order:
    // internal 47200 (B8 60) comes before external 51000 (C7 38).
    EXPECT_EQ(bytesOf(NATPMP::mapRequest(false, 47200, 51000, 0)), hex("00 01 00 00 B8 60 C7 38 00 00 00 00"));
}

TEST(NATPMP, Answers) {
    // Bytes 2 and 3 hold the result code and the last four the address: CB 00 71 07 is
    // 203.0.113.7.
    EXPECT_EQ(*NATPMP::parseExternalAddress(hex("00 80 00 00 00 00 00 10 CB 00 71 07")), "203.0.113.7");
    // One byte short of the full 12, so the address would be incomplete.
    EXPECT_EQ(NATPMP::parseExternalAddress(hex("00 80 00 00 00 00 00 10 CB 00 71")).error(),
              PortMappingError::malformed());
    // A non-zero result code is reported as a refusal carrying that code, apart from a malformed
    // answer.
    EXPECT_EQ(NATPMP::parseExternalAddress(hex("00 80 00 03 00 00 00 10 CB 00 71 07")).error(),
              PortMappingError::refused(3));
    // The version byte must be 0.
    EXPECT_EQ(NATPMP::parseExternalAddress(hex("01 80 00 00 00 00 00 10 CB 00 71 07")).error(),
              PortMappingError::malformed());
    // 81 answers a UDP mapping request; an answer to the address request carries 80.
    EXPECT_EQ(NATPMP::parseExternalAddress(hex("00 81 00 00 00 00 00 10 CB 00 71 07")).error(),
              PortMappingError::malformed());

    // Reads as internal port 47022 (B7 AE), external port 51000 (C7 38) and lifetime 3600 (0E 10).
    // The granted port and lifetime may differ from those requested, so callers need the answer's
    // values.
    const Bytes udpAnswer = hex("00 81 00 00 00 00 00 10 B7 AE C7 38 00 00 0E 10");
    EXPECT_EQ(*NATPMP::parseMapResponse(udpAnswer, false), (NATPMP::MapAnswer{47022, 51000, 3600}));
    // The flag says TCP was asked for, which expects operation 82, so this UDP answer is rejected.
    EXPECT_EQ(NATPMP::parseMapResponse(udpAnswer, true).error(), PortMappingError::malformed());
    EXPECT_EQ(NATPMP::parseMapResponse(Bytes(udpAnswer.begin(), udpAnswer.end() - 1), false).error(),
              PortMappingError::malformed());
    Bytes refused = udpAnswer;
    // Byte 3 is the low byte of the result code, hence refused(2).
    refused[3] = 2;
    EXPECT_EQ(NATPMP::parseMapResponse(refused, false).error(), PortMappingError::refused(2));
    // The answer's internal port is not compared with anything.
    EXPECT_EQ(NATPMP::parseMapResponse(hex("00 82 00 00 00 00 00 10 00 01 00 02 00 00 00 03"), true)->internalPort, 1);
}

TEST(PCP, MapRequest) {
    const Bytes nonce = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C");
    auto r = PCP::mapRequest("192.168.1.20", PCP::Proto::tcp, 47020, 3600, nonce);
    ASSERT_TRUE(r);
    const Bytes b = bytesOf(*r);
    EXPECT_EQ(b.size(), 60u);
    // Version 2, operation 1 (MAP), and the lifetime 3600 as 00 00 0E 10 in bytes 4 to 7.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), hex("02 01 00 00 00 00 0E 10"));
    // The client address always takes 16 bytes, so IPv4 is written in mapped form: ten zero bytes,
    // FF FF, then C0 A8 01 14 for 192.168.1.20.
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), hex("00000000000000000000FFFFC0A80114"));
    EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 36), nonce);
    // Protocol 6 (TCP), three reserved bytes, then the internal port and the suggested external
    // port, both 47020.
    EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 44), hex("06 00 00 00 B7 AC B7 AC"));
    // An all-zero suggested external address leaves the choice to the router.
    EXPECT_EQ(Bytes(b.begin() + 44, b.end()), Bytes(16, 0));

    // The zone after the percent sign has no place in the 16 address bytes and is dropped; the
    // address itself is still accepted.
    auto v6 = PCP::mapRequest("fe80::1%en0", PCP::Proto::udp, 47021, 0, nonce);
    ASSERT_TRUE(v6);
    EXPECT_EQ(Bytes(v6->begin() + 8, v6->begin() + 24), hex("FE800000000000000000000000000001"));
    EXPECT_EQ((*v6)[36], 17);

    // The nonce must be exactly 12 bytes; 11 gives no request instead of a padded one.
    EXPECT_FALSE(PCP::mapRequest("192.168.1.20", PCP::Proto::tcp, 1, 1, Bytes(11, 0)));
    // Accepts literal addresses without a port; host names are not looked up.
    for (const char* bad : {"", "192.168.1", "fe80::g", "host.example", "1.2.3.4:5"})
        EXPECT_FALSE(PCP::mapRequest(bad, PCP::Proto::tcp, 1, 1, nonce)) << bad;
    EXPECT_EQ(PCP::protoFromNumber(6), PCP::Proto::tcp);
    EXPECT_EQ(PCP::protoFromNumber(17), PCP::Proto::udp);
    EXPECT_FALSE(PCP::protoFromNumber(1));
}

TEST(PCP, MapResponse) {
    const Bytes nonce = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C");
    Bytes a(60, 0);
    // 129 is the response bit 0x80 plus operation 1, the MAP request being answered.
    a[0] = 2, a[1] = 129;
    a[7] = 0x10;  // lifetime 16
    std::copy(nonce.begin(), nonce.end(), a.begin() + 24);
    // External port 51000 at bytes 42 and 43. The protocol and internal port before it stay zero,
    // and the answer is still accepted.
    a[42] = 0xC7, a[43] = 0x38;
    const Bytes mapped = hex("00000000000000000000FFFFCB007107");
    std::copy(mapped.begin(), mapped.end(), a.begin() + 44);
    auto r = PCP::parseMapResponse(a, nonce);
    ASSERT_TRUE(r);
    // The external address keeps its mapped IPv6 form instead of being shortened to 203.0.113.7.
    // Code that compares it with a dotted address must allow for that.
    EXPECT_EQ(*r, (PCP::MapResponse{0, 16, 51000, "::ffff:203.0.113.7"}));
    EXPECT_TRUE(r->succeeded());

    Bytes refused = a;
    refused[3] = 2;
    // Unlike in NAT-PMP, a refusal still parses here, so callers have to ask succeeded() before
    // using the port.
    EXPECT_FALSE(PCP::parseMapResponse(refused, nonce)->succeeded());
    Bytes request = a;
    // Without the response bit this is a request, for example one of our own coming back.
    request[1] = 1;
    EXPECT_FALSE(PCP::parseMapResponse(request, nonce));
    Bytes otherNonce = a;
    // Changes one bit in the last nonce byte (24 + 11 = 35). The nonce ties an answer to its
    // request, so a single differing bit rejects it.
    otherNonce[35] ^= 1;
    EXPECT_FALSE(PCP::parseMapResponse(otherNonce, nonce));
    EXPECT_FALSE(PCP::parseMapResponse(Bytes(a.begin(), a.end() - 1), nonce));
    // A NAT-PMP style refusal of version 2.
    EXPECT_FALSE(PCP::parseMapResponse(hex("00 81 00 01 00 00 00 00"), nonce));
}

TEST(UPnPIGD, SearchMessage) {
    const auto m = UPnPIGD::searchMessage();
    // Pins the whole length, so a change to a header that the searches below do not look at is
    // noticed too.
    EXPECT_EQ(m.size(), 137u);
    EXPECT_TRUE(m.ends_with("\r\n\r\n"));
    EXPECT_NE(m.find("\r\nMX: 2\r\n"), std::string::npos);
    EXPECT_NE(m.find("MAN: \"ssdp:discover\"\r\n"), std::string::npos);
}

TEST(UPnPIGD, LocationOfAnSSDPAnswer) {
    // The first Location with a value decides: an empty one is passed over, but an unreadable one
    // ends the search even if a good one follows. Header names match in either case, and spaces
    // and tabs around the value are cut. The result is the normalised URL, so the default port 80
    // disappears.
    struct Case {
        const char* answer;
        std::optional<std::string> url;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nLocation: \t http://10.55.0.1:5000/rootDesc.xml \t\r\n\r\n",
         "http://10.55.0.1:5000/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\nLOCATION:http://[fe80::1]:80/d.xml\r\n", "http://[fe80::1]/d.xml"},
        {"HTTP/1.1 200 OK\r\nLocation: not a url\r\nLocation: http://10.0.0.1/d.xml\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation:\r\nST: x\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLocation:\r\nlocation: http://10.0.0.1/x\r\n", "http://10.0.0.1/x"},
        {":Location:http://10.0.0.1/x\r\n", "http://10.0.0.1/x"},
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = UPnPIGD::location(c.answer);
        EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, c.url) << c.answer;
    }
}

// The order is WANIPConnection:2, then WANIPConnection:1, then WANPPPConnection:1, wherever they
// stand in the description. Whitespace around a control URL is cut, but the service type must
// match exactly, so a leading space there hides the service.
TEST(UPnPIGD, ControlURLFollowsThePreferenceOrder) {
    const auto base = *HttpURL::parse("http://10.55.0.1:5000/rootDesc.xml");
    const std::string ppp = "<serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
                            "<controlURL>/ctl/PPP</controlURL>";
    const std::string ip1 = "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                            "<controlURL>\r\n  /ctl/IP1 \t</controlURL>";
    const std::string ip2 = "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
                            "<controlURL>ctl/IP2</controlURL>";
    // A service with an empty control URL cannot be called, so the choice must fall through to the
    // next one in order.
    const std::string emptyIp2 = "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
                                 "<controlURL></controlURL>";
    struct Case {
        std::string description;
        std::optional<std::string> service, url;
    } cases[] = {
        {ppp + ip2, "urn:schemas-upnp-org:service:WANIPConnection:2", "http://10.55.0.1:5000/ctl/IP2"},
        {ppp + ip1, "urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.55.0.1:5000/ctl/IP1"},
        {ppp, "urn:schemas-upnp-org:service:WANPPPConnection:1", "http://10.55.0.1:5000/ctl/PPP"},
        {emptyIp2 + ip1, "urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.55.0.1:5000/ctl/IP1"},
        {"<serviceType> urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/x</controlURL>",
         std::nullopt, std::nullopt},
        {"<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType></controlURL><controlURL>/x",
         std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = UPnPIGD::controlURL(c.description, base);
        EXPECT_EQ(found ? std::optional(found->serviceType) : std::nullopt, c.service) << c.description;
        EXPECT_EQ(found ? std::optional(found->url.text()) : std::nullopt, c.url) << c.description;
    }
    const std::string fw = "<serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType>"
                           "<controlURL>/ctl/IP6FCtl</controlURL>";
    // The IP connection service stands first in the text, so this also shows that the firewall
    // lookup does not take the first control URL it meets.
    EXPECT_EQ(UPnPIGD::firewallControlURL(ip1 + fw, base)->text(), "http://10.55.0.1:5000/ctl/IP6FCtl");
    EXPECT_FALSE(UPnPIGD::firewallControlURL(ip1, base));
}

TEST(UPnPIGD, SoapRequestAndArguments) {
    const auto control = *HttpURL::parse("http://10.55.0.1:5000/ctl/IPConn");
    const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // Arguments appear in the body in the order given, and an empty value still gets its element.
    const auto r = UPnPIGD::soapRequest(control, service, "DeletePortMapping",
                                        {{"NewRemoteHost", ""}, {"NewExternalPort", "47022"}, {"NewProtocol", "UDP"}});
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
              "<NewExternalPort>47022</NewExternalPort><NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"
              "</s:Body></s:Envelope>");
    // The quotation marks belong to the header value itself.
    EXPECT_EQ(r.soapAction, "\"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"");
    EXPECT_EQ(r.contentType, "text/xml; charset=\"utf-8\"");
    // Argument values are written as markup text: an entity already in a value is escaped again.
    const auto marked = UPnPIGD::soapRequest(control, service, "AddPortMapping",
                                             {{"NewPortMappingDescription", "a<b&c>\"'&amp;"}});
    // The ampersand of the entity is escaped like any other, so "&amp;" in the value becomes
    // "&amp;amp;" in the body. Callers must pass plain text, not text escaped beforehand.
    EXPECT_NE(marked.body.find("<NewPortMappingDescription>a&lt;b&amp;c&gt;&quot;&apos;&amp;amp;"
                               "</NewPortMappingDescription>"),
              std::string::npos);

    // The last argument selects UDP, so false gives TCP here.
    const auto add = UPnPIGD::addPortMappingArguments(47020, "10.55.0.10", 47020, 7200, "Quillmere", false);
    EXPECT_EQ(add, (UPnPIGD::Arguments{{"NewRemoteHost", ""},
                                       {"NewExternalPort", "47020"},
                                       {"NewProtocol", "TCP"},
                                       {"NewInternalPort", "47020"},
                                       {"NewInternalClient", "10.55.0.10"},
                                       {"NewEnabled", "1"},
                                       {"NewPortMappingDescription", "Quillmere"},
                                       {"NewLeaseDuration", "7200"}}));
    // Pinholes name the protocol by number, 17 for UDP, where port mappings use the word. An empty
    // remote host and remote port 0 admit any sender.
    EXPECT_EQ(UPnPIGD::addPinholeArguments("2001:db8::5", 47021, 17, 7200),
              (UPnPIGD::Arguments{{"RemoteHost", ""},
                                  {"RemotePort", "0"},
                                  {"InternalClient", "2001:db8::5"},
                                  {"InternalPort", "47021"},
                                  {"Protocol", "17"},
                                  {"LeaseTime", "7200"}}));
}

// Looks for the literal tags and does not parse XML, so attributes and namespace prefixes prevent
// a match. Text between the tags comes back with its spaces.
TEST(UPnPIGD, ValueOfAnElement) {
    EXPECT_EQ(UPnPIGD::value("NewExternalIPAddress", "<a><NewExternalIPAddress>11.22.33.1</NewExternalIPAddress>"),
              "11.22.33.1");
    // An empty element gives an empty string, which callers can tell from a missing element, which
    // gives no value.
    EXPECT_EQ(UPnPIGD::value("X", "<X></X>"), "");
    EXPECT_EQ(UPnPIGD::value("X", "<X> a </X>"), " a ");
    // The first closing tag stands before the first opening tag, and the search does not go on to
    // the complete element after it.
    EXPECT_FALSE(UPnPIGD::value("X", "</X><X>1</X>"));
    EXPECT_FALSE(UPnPIGD::value("X", "<X>1"));
    EXPECT_FALSE(UPnPIGD::value("X", "<X a=\"1\">1</X>"));
    EXPECT_FALSE(UPnPIGD::value("X", "<u:X>1</u:X>"));
}

TEST(HttpURL, ReadsAndResolves) {
    struct Case {
        const char* base;
        const char* reference;
        std::optional<std::string> resolved;
    } cases[] = {
        {"http://10.0.0.1:5000/a/b.xml", "/ctl", "http://10.0.0.1:5000/ctl"},
        {"http://10.0.0.1:5000/a/b.xml", "ctl/x", "http://10.0.0.1:5000/a/ctl/x"},
        {"http://10.0.0.1:5000/a/b.xml", "../../../c", "http://10.0.0.1:5000/c"},
        {"http://10.0.0.1:5000/a/b.xml", "http://10.0.0.2/x", "http://10.0.0.2/x"},
        {"http://10.0.0.1:5000/a/b.xml", "//10.0.0.3:81/y", "http://10.0.0.3:81/y"},
        {"http://10.0.0.1:5000/a/b.xml", "?q=1", "http://10.0.0.1:5000/a/b.xml?q=1"},
        {"http://10.0.0.1:5000/a/b.xml", "/x y", std::nullopt},
        {"http://10.0.0.1/", "http://user@10.0.0.1/", std::nullopt},
    };
    for (const auto& c : cases) {
        auto base = HttpURL::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        // A relative path replaces the last segment of the base: "ctl/x" against /a/b.xml gives
        // /a/ctl/x. Surplus ".." steps stop at the root, and a reference with only a query keeps
        // the base path. Spaces and user names are rejected, not repaired.
        auto r = base->resolve(c.reference);
        EXPECT_EQ(r ? std::optional(r->text()) : std::nullopt, c.resolved) << c.reference;
    }
    // Ports must be decimal digits from 1 to 65535, hosts must not be empty, and brackets must be
    // closed and hold an IPv6 address.
    for (const char* bad : {"", "10.0.0.1/x", "http://", "http://:80/", "http://a:0/", "http://a:65536/",
                            "http://a:8x/", "http://[::1/", "http://a\nb/", "q://[HTTP]//1.", "http://[10.0.0.1]/"})
        EXPECT_FALSE(HttpURL::parse(bad)) << bad;
    auto v6 = HttpURL::parse("HTTP://[fe80::1]:8080");
    ASSERT_TRUE(v6);
    // The scheme is lowered, the host loses its brackets, and a missing path becomes "/", so later
    // code can use the fields as they are.
    EXPECT_EQ(v6->scheme, "http");
    EXPECT_EQ(v6->host, "fe80::1");
    EXPECT_EQ(v6->port, 8080);
    EXPECT_EQ(v6->target, "/");
}

}  // namespace
}  // namespace qm::reach

/*
 * Feeds literal text to the UPnP helpers and compares what comes back with exact values. The tests
 * follow a conversation with a router: the search message, the location URL in its answer, the
 * device description with its control URL, then the SOAP request and the HTTP reply. A URL becomes
 * a Target of address and path only when its host is the router's own address, and that Target is
 * the base for relative URLs found later. Failures are empty optionals, so a rejected input shows
 * as EXPECT_FALSE.
 */
#include <gtest/gtest.h>

#include "daemon/portmap/upnp_text.h"

namespace quillmere_net::portmap::upnp {
namespace {

const Ipv4 gw{192, 168, 1, 1};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UpnpText, SearchMessage) {
    // Pins the length in bytes, so that even a lost line ending in the message is noticed.
    EXPECT_EQ(search_message.size(), 137u);
}

TEST(UpnpText, LocationAndOnRouter) {
    // The header name is in lower case, with two spaces before the value and one after it: the
    // lookup must ignore case and trim both ends.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nlocation:  http://192.168.1.1:5000/rootDesc.xml \r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
    auto url = location(answer);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "http://192.168.1.1:5000/rootDesc.xml");
    EXPECT_EQ(on_router(*url, gw), (Target{{gw, 5000}, "/rootDesc.xml"}));
    EXPECT_FALSE(location("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"));

    struct Case {
        const char* url;
        std::optional<Target> expected;
    };
    // The first URL has neither port nor path, so they become 80 and "/". The scheme is accepted
    // in all lower or all upper case but not mixed. The router must be given as its IPv4 address:
    // a host name is refused, even one that might lead to it.
    const Case cases[] = {
        {"http://192.168.1.1", Target{{gw, 80}, "/"}},
        {"HTTP://192.168.1.1:80/a/b", Target{{gw, 80}, "/a/b"}},
        {"Http://192.168.1.1/", std::nullopt},
        {"https://192.168.1.1/", std::nullopt},
        {"http://192.168.1.2:5000/rootDesc.xml", std::nullopt},
        {"http://router.lan:5000/rootDesc.xml", std::nullopt},
        {"http://[fe80::1]:5000/", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(on_router(c.url, gw), c.expected) << c.url;
}

// Version 1 stands first, so taking the first match would give the wrong service. The second path
// has spaces around it to be trimmed.
const char* description_two_services = R"(<?xml version="1.0"?>
<root><device><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<controlURL>/ctl/IPConn1</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
<controlURL> /ctl/IPConn2 </controlURL></service>
</serviceList></device></root>)";

TEST(UpnpText, ControlPrefersTheNewestService) {
    const Target base{{gw, 5000}, "/rootDesc.xml"};
    auto s = control(description_two_services, base, gw);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
    EXPECT_EQ(s->path, "/ctl/IPConn2");
    EXPECT_EQ(s->address, (Endpoint{gw, 5000}));

    // A relative controlURL replaces what follows the last slash of the base path: "/dev/desc.xml"
    // keeps "/dev/", and "ctl/PPP" is added to it.
    const char* ppp = "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
                      "<controlURL>ctl/PPP</controlURL></service>";
    s = control(ppp, Target{{gw, 5000}, "/dev/desc.xml"}, gw);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->path, "/dev/ctl/PPP");

    // The controlURL of one service doesn't leak into a service without one.
    const char* missing = "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                          "</service><service><controlURL>/other</controlURL></service>";
    EXPECT_FALSE(control(missing, base, gw));

    // URLBase on the router replaces the base; one elsewhere is ignored.
    const char* with_base = "<URLBase>http://192.168.1.1:6000/x/</URLBase><service><serviceType>"
                            "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                            "<controlURL>ctl</controlURL></service>";
    s = control(with_base, base, gw);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->address, (Endpoint{gw, 6000}));
    EXPECT_EQ(s->path, "/x/ctl");
    const char* foreign_base = "<URLBase>http://10.0.0.1:6000/x/</URLBase><service><serviceType>"
                               "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                               "<controlURL>ctl</controlURL></service>";
    s = control(foreign_base, base, gw);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->address, (Endpoint{gw, 5000}));
    EXPECT_EQ(s->path, "/ctl");
}

TEST(UpnpText, Resolve) {
    const Target root{{gw, 5000}, "/rootDesc.xml"};
    const Target dev{{gw, 5000}, "/dev/desc.xml"};
    EXPECT_EQ(resolve("ctl/IPConn", root, gw), (Target{{gw, 5000}, "/ctl/IPConn"}));
    EXPECT_EQ(resolve("ctl/IPConn", dev, gw), (Target{{gw, 5000}, "/dev/ctl/IPConn"}));
    EXPECT_EQ(resolve("/abs", dev, gw), (Target{{gw, 5000}, "/abs"}));
    // An empty reference gives the folder of the base path, not the base document.
    EXPECT_EQ(resolve("", dev, gw), (Target{{gw, 5000}, "/dev/"}));
    EXPECT_EQ(resolve("http://192.168.1.1:7000/c", dev, gw), (Target{{gw, 7000}, "/c"}));
    // An absolute URL may change the port, as 7000 does above, but not the host.
    EXPECT_FALSE(resolve("http://192.168.1.9:7000/c", dev, gw));
}

TEST(UpnpText, ParseHttp) {
    auto plain = parse_http(bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi there"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, "hi there");  // Content-Length is not used

    // The coding's name is matched in any case and the extension after the semicolon is skipped. A
    // 500 is still parsed into status and body, because a SOAP fault arrives with that status.
    auto chunked = parse_http(bytes("HTTP/1.1 500 Err\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                    "5;ext=1\r\nhello\r\n0\r\n\r\n"));
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 500);
    EXPECT_EQ(chunked->body, "hello");

    // "chunked" is found within a list, and the gzip coding beside it is not undone. Chunk sizes
    // are hexadecimal: 3 and A give 3 + 10 = 13 characters.
    auto two = parse_http(bytes("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n"
                                "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->body, "abc0123456789");

    // The status is the second word of the first line. The word before it is not checked, and a
    // plus sign is accepted.
    auto plus = parse_http(bytes("X +404\r\n\r\n"));
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->status, 404);

    // The byte 0xff can't occur in UTF-8 and becomes U+FFFD, three bytes long. The literals are
    // split because "b" would otherwise be read as another hex digit of the escape.
    auto invalid = parse_http(bytes("HTTP/1.1 200 OK\r\n\r\na\xff" "b"));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->body, "a\xEF\xBF\xBD" "b");

    // In order: no closing zero chunk, a size that isn't hexadecimal, a size that is only a sign,
    // no status, a status one above the 16-bit limit, a letter in the status, no blank line, and
    // too few bytes for one.
    for (const char* bad : {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\nhello\r\n0\r\n\r\n",
                            "HTTP/1.1\r\n\r\n", "HTTP/1.1 65536 Big\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                            "HTTP/1.1 200 OK\r\n", "\r\n\r"})
        EXPECT_FALSE(parse_http(bytes(bad))) << bad;
}

TEST(UpnpText, SoapRequestAndEscaping) {
    // An argument's value is written as text, never as markup.
    const std::string escaped = soap({gw, 5000}, "/ctl", "urn:t", "Act", {{"NewDescription", "a<b&c>\"d'"}});
    // The ampersands that escaping adds must not be escaped a second time.
    EXPECT_NE(escaped.find("<NewDescription>a&lt;b&amp;c&gt;&quot;d&apos;</NewDescription>"), std::string::npos);
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string req = soap({gw, 5000}, "/ctl/IPConn", type, "DeletePortMapping", delete_arguments(50000));
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>50000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
        "</u:DeletePortMapping></s:Body></s:Envelope>";
    // Content-Length counts the body alone, and the SOAPAction is the service type and the action
    // joined by "#", in quotes.
    const std::string head = "POST /ctl/IPConn HTTP/1.1\r\nHost: 192.168.1.1:5000\r\n"
                             "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                             "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(req, head + body);

    auto args = add_arguments(50000, {192, 168, 1, 20}, 41641, 7200);
    // The indexes below pin the order of the arguments as well as their values.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[4], (std::pair<std::string, std::string>{"NewInternalClient", "192.168.1.20"}));
    EXPECT_EQ(args[6].second, "Quillmere");
    EXPECT_EQ(args[7].second, "7200");

    EXPECT_EQ(description_request(Target{{gw, 80}, "/d.xml"}),
              "GET /d.xml HTTP/1.1\r\nHost: 192.168.1.1:80\r\nConnection: close\r\n\r\n");
}

TEST(UpnpText, ElementAndErrorCode) {
    EXPECT_EQ(element("<a> x </a>", "a"), "x");
    // Nesting isn't tracked: the text ends at the first closing tag, so the inner opening tag
    // stays in the result.
    EXPECT_EQ(element("<a><a>in</a></a>", "a"), "<a>in");
    // Only a bare opening tag matches, so one with an attribute counts as absent.
    EXPECT_FALSE(element("<a x='1'>v</a>", "a"));
    EXPECT_FALSE(element("<a>v", "a"));
    EXPECT_EQ(error_code("<UPnPError><errorCode>725</errorCode></UPnPError>"), 725u);
    EXPECT_EQ(error_code("<errorCode>+718</errorCode>"), 718u);
    EXPECT_FALSE(error_code("<errorCode></errorCode>"));
    EXPECT_FALSE(error_code("<errorCode>-1</errorCode>"));
    // This is 2 to the power of 32, one more than 32 bits hold. It must be refused, not wrapped
    // round to 0.
    EXPECT_FALSE(error_code("<errorCode>4294967296</errorCode>"));
}

}  // namespace
}  // namespace quillmere_net::portmap::upnp

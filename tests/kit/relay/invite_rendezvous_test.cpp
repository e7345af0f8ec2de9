#include "kit/relay/invite_rendezvous.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "tests/kit/relay/fake_relay.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;
using Routes = InviteRendezvous::Routes;

// Fixed bytes 3, 10, 17 and so on up to 31 * 7 + 3 = 220, so nothing wraps. Every call gives the
// same secret, which lets separately built clients agree.
std::vector<std::uint8_t> secret() {
    std::vector<std::uint8_t> s(32);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return s;
}

TEST(InviteRendezvous, DerivesTheSameCapabilitiesFromIdAndSecret) {
    const auto a = InviteRendezvous::fromSecret("0123456789abcdef", secret(), {});
    const auto hash = crypto::sha256(crypto::ByteView(secret().data(), 32));
    // The constructor takes the secret's hash where fromSecret takes the secret itself, so equal
    // capabilities show that fromSecret hashes first. The third client differs only in the last
    // character of its id.
    const InviteRendezvous b("0123456789abcdef", hash, {});
    const auto other = InviteRendezvous::fromSecret("0123456789abcdee", secret(), {});
    EXPECT_EQ(a.capability(), b.capability());
    EXPECT_EQ(a.relayCapability(), b.relayCapability());
    EXPECT_NE(a.capability(), other.capability());
    EXPECT_NE(a.relayCapability(), other.relayCapability());
    // An HMAC-SHA256 is 32 bytes, or 256 bits; at 6 bits a character that makes 43 base64url
    // characters once the padding is dropped.
    ASSERT_EQ(a.capability().size(), 43u);
    EXPECT_EQ(a.capability().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Checked independently: HMAC-SHA256 keyed with the secret's hash over label ‖ id.
    const auto shell = test::shell(
        "printf 'quillmere-invite-knock-key0123456789abcdef' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
        [&] {
            std::string hex;
            for (auto byte : hash) {
                char two[3];
                // Two digits for each byte, with the leading zero kept: 0x0a must become "0a", as
                // a lone "a" would shift the rest of the key.
                std::snprintf(two, sizeof two, "%02x", byte);
                hex += two;
            }
            return hex;
        }() +
        " -binary | basenc --base64url | tr -d '=\\n'");
    EXPECT_EQ(shell.output, a.capability());
    EXPECT_EQ(a.traceID().size(), 12u);
    EXPECT_EQ(a.traceID().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.traceID(), b.traceID());
}

// Ports are taken in input order. 47022 is kept, its repeat on the IPv6 address is dropped, 80 is
// too low and "x" has no port; 50000, 50001 and 50002 fill the four places, so 50003 is left out.
TEST(InviteRendezvous, KnocksWithAtMostFourDistinctHighPorts) {
    EXPECT_EQ(InviteRendezvous::ports({"10.0.0.2:47022", "[fe80::1]:47022", "10.0.0.3:80", "10.0.0.4:50000", "x",
                                       "10.0.0.5:50001", "10.0.0.6:50002", "10.0.0.7:50003"}),
              (std::vector<std::uint16_t>{47022, 50000, 50001, 50002}));
    // The body carries ports only, without the addresses they came with. The arguments are
    // enrollment first, then desktop, while the JSON has desktop first.
    EXPECT_EQ(InviteRendezvous::knockBody({"10.0.0.2:47022"}, {"10.0.0.2:47020"}),
              R"({"desktop":[47020],"enrollment":[47022]})");
    // Enrollment ports are required: a desktop port alone gives no body, whether the enrollment
    // list starts empty or, as with port 80 below, ends up empty after filtering.
    EXPECT_FALSE(InviteRendezvous::knockBody({}, {"10.0.0.2:47020"}));
    EXPECT_FALSE(InviteRendezvous::knockBody({"10.0.0.2:80"}, {"10.0.0.2:47020"}));
    // Without a port nothing is sent: the relay address is never looked at.
    const auto rendezvous = InviteRendezvous::fromSecret("0123456789abcdef", secret(), {"https://256.0.0.1:1", ""});
    EXPECT_EQ(rendezvous.knock({}, {"10.0.0.2:47020"}), make_error_code(KnockErrc::notConnectedToInternet));
    EXPECT_EQ(rendezvous.knockIPv4({"x"}, {"10.0.0.2:47020"}), make_error_code(KnockErrc::notConnectedToInternet));
}

TEST(InviteRendezvous, ReadsRoutesAndDropsThoseThatMayNotBeProbed) {
    // A "null" body is a valid answer meaning that nobody has knocked, so it gives neither routes
    // nor an error.
    EXPECT_EQ(InviteRendezvous::parseRoutes("null").routes, std::nullopt);
    EXPECT_FALSE(InviteRendezvous::parseRoutes("null").error);
    const auto read = InviteRendezvous::parseRoutes(
        R"({"enrollment":["127.0.0.1:47022","0.0.0.0:47022","224.0.0.9:47022","relay.example:47022",)"
        R"("[fe80::1]:47022","10.77.0.5:47022","198.51.100.7:80","198.51.100.7:47022","[2001:DB8::7]:47022"],)"
        R"("desktop":["[::1]:5000","203.0.113.4:5000"]})");
    // Nine routes are too many.
    EXPECT_EQ(read.error, make_error_code(KnockErrc::cannotParseResponse));
    // Eight enrollment routes and two desktop routes pass, so the limit holds for each list and
    // not for their sum. It also counts entries before filtering: of the nine above, only two
    // could have been kept. The unknown key "extra" is ignored.
    const auto kept = InviteRendezvous::parseRoutes(
        R"({"enrollment":["127.0.0.1:47022","0.0.0.0:47022","224.0.0.9:47022","relay.example:47022",)"
        R"("[fe80::1]:47022","10.77.0.5:47022","198.51.100.7:80","[2001:DB8::7]:47022"],)"
        R"("desktop":["[::1]:5000","203.0.113.4:5000"],"extra":1})");
    ASSERT_FALSE(kept.error);
    ASSERT_TRUE(kept.routes);
    // Loopback, unspecified, multicast, link-local and private addresses, a host name and a low
    // port are each dropped without an error. The survivor comes back in lower case.
    EXPECT_EQ(kept.routes->enrollment, (std::vector<std::string>{"[2001:db8::7]:47022"}));
    EXPECT_EQ(kept.routes->desktop, (std::vector<std::string>{"203.0.113.4:5000"}));
    // Here the whole answer is refused: a wrong top-level type, a missing list, an entry that is
    // no string, text that is no route, and cut-off JSON. A well-formed route that may not be
    // probed is merely dropped.
    for (const char* bad : {"[]", R"({"enrollment":[]})", R"({"enrollment":[1],"desktop":[]})",
                            R"({"enrollment":["nonsense"],"desktop":[]})", "{"})
        EXPECT_EQ(InviteRendezvous::parseRoutes(bad).error, make_error_code(KnockErrc::cannotParseResponse)) << bad;
}

// The relay of this tree with TLS from the test CA, in a namespace of the test's own where the
// client has an address that is not loopback.
TEST(InviteRendezvous, KnocksAndReadsThroughTheRelay) {
    QM_REQUIRE_NAMESPACES();
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path(), "relay", {"localhost"}, {"10.213.0.1"});
    // Has the same names and address as the relay's certificate but another authority, so that
    // trust is the only thing that can fail later on.
    const auto stranger = test::make_test_pki(dir.path(), "other", {"localhost"}, {"10.213.0.1"}, "Other CA");
    ASSERT_TRUE(pki.ok && stranger.ok);
    test::NetNamespace ns("knock");
    ASSERT_TRUE(ns.ok());
    // The address must exist before the relay listens on it. A client connecting to it from the
    // same namespace also has it as its source, which is why the routes read below start with
    // 10.213.0.1.
    ASSERT_EQ(ns.run({"ip", "addr", "add", "10.213.0.1/32", "dev", "lo"}).exit_status, 0);
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());
    auto settings = test::loopback_settings();
    settings.listen_address = "10.213.0.1";
    settings.certificate_file = pki.cert_file;
    settings.key_file = pki.key_file;
    test::RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();
    const std::string base = "https://10.213.0.1:" + std::to_string(relay.port());

    const auto rendezvous = InviteRendezvous::fromSecret("0123456789abcdef", secret(), {base, pki.ca_file});
    auto before = rendezvous.read();
    EXPECT_FALSE(before.error) << before.error.message();
    EXPECT_FALSE(before.routes);

    EXPECT_EQ(rendezvous.knock({"192.168.1.9:47022", "192.168.1.9:50000"}, {"192.168.1.9:47020"}), std::error_code());
    auto after = rendezvous.read();
    ASSERT_FALSE(after.error) << after.error.message();
    ASSERT_TRUE(after.routes);
    EXPECT_EQ(after.routes->enrollment, (std::vector<std::string>{"10.213.0.1:47022", "10.213.0.1:50000"}));
    EXPECT_EQ(after.routes->desktop, (std::vector<std::string>{"10.213.0.1:47020"}));

    EXPECT_EQ(rendezvous.knockIPv4({"x:51000"}, {"x:47020"}), std::error_code());
    // A later knock adds to the earlier ones instead of replacing them, and its port comes first.
    EXPECT_EQ(rendezvous.read().routes->enrollment,
              (std::vector<std::string>{"10.213.0.1:51000", "10.213.0.1:47022", "10.213.0.1:50000"}));

    // A reader of another invite sees nothing.
    const auto other = InviteRendezvous::fromSecret("fedcba9876543210", secret(), {base, pki.ca_file});
    EXPECT_FALSE(other.read().routes);

    // A relay certificate from another authority fails in TLS, before any request.
    const auto refusedBefore = relay.stats().refused;
    const auto untrusting = InviteRendezvous::fromSecret("0123456789abcdef", secret(), {base, stranger.ca_file});
    const auto failed = untrusting.read();
    EXPECT_TRUE(failed.error);
    // The error comes from the layer below and not from the client's own codes, which describe
    // answers from a relay. The unchanged refused count agrees that no request got through.
    EXPECT_NE(failed.error.category(), knock_category());
    EXPECT_TRUE(untrusting.knockIPv4({"x:51000"}, {"x:47020"}));
    EXPECT_EQ(relay.stats().refused, refusedBefore);
}

struct StandIn {
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path());
    test::ChildProcess child;
    std::uint16_t port = 0;

    explicit StandIn(const std::string& mode) {
        child = test::ChildProcess({"python3", qm::test::sourcePath(QM_KNOCK_STAND_IN), pki.cert_file, pki.key_file, mode, dir.file("requests")},
                                   dir.file("out"));
        // Waits at most 400 * 50 ms = 20 seconds. The newline shows that the number is complete;
        // without that check a partly written 47815 could be read as 478.
        for (int i = 0; i < 400 && port == 0; ++i) {
            std::this_thread::sleep_for(50ms);
            const auto out = child.log();
            if (out.find('\n') != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(out));
        }
    }
    InviteRendezvous rendezvous() const {
        return InviteRendezvous::fromSecret("0123456789abcdef", secret(),
                                            {"https://127.0.0.1:" + std::to_string(port), pki.ca_file});
    }
    // The request log so far, one line per request; empty if the file does not exist.
    std::string requests() const {
        std::ifstream in(dir.file("requests"));
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST(InviteRendezvous, RefusesWhatARelayMustNotAnswer) {
    QM_REQUIRE_PROGRAM("python3");
    {
        StandIn redirect("redirect");
        ASSERT_NE(redirect.port, 0) << redirect.child.log();
        EXPECT_EQ(redirect.rendezvous().read().error, make_error_code(KnockErrc::badServerResponse));
        EXPECT_EQ(redirect.requests(), "GET /v1/knock\n");  // the Location was not asked for
    }
    {
        StandIn ok("ok");
        ASSERT_NE(ok.port, 0);
        EXPECT_FALSE(ok.rendezvous().read().error);
        // A knock must be answered 204.
        EXPECT_EQ(ok.rendezvous().knock({"x:47022"}, {"x:47020"}), make_error_code(KnockErrc::badServerResponse));
        // Exactly one line for each call: the refused knock was not tried again.
        EXPECT_EQ(ok.requests(), "GET /v1/knock\nPOST /v1/knock\n");
    }
    {
        StandIn big("big");
        ASSERT_NE(big.port, 0);
        EXPECT_EQ(big.rendezvous().read().error, make_error_code(KnockErrc::badServerResponse));
    }
    {
        StandIn silent("silent");
        ASSERT_NE(silent.port, 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(silent.rendezvous().read().error, make_error_code(KnockErrc::timedOut));
        // The lower bound shows that the client really waited for an answer, rather than reporting
        // a timeout at once.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    }
    {
        StandIn routes("routes");
        ASSERT_NE(routes.port, 0);
        const auto read = routes.rendezvous().read();
        ASSERT_FALSE(read.error) << read.error.message();
        // An empty desktop list is still a valid answer, distinct from having no routes at all.
        EXPECT_EQ(read.routes, (Routes{{"198.51.100.7:47022"}, {}}));
    }
}

TEST(InviteRendezvous, WebSocketKnockNeedsTheTextOkInTime) {
    test::TempDir dir;
    const auto pki = test::make_test_pki(dir.path());
    ASSERT_TRUE(pki.ok);
    const auto knockAt = [&](std::uint16_t port) {
        return InviteRendezvous::fromSecret("0123456789abcdef", secret(),
                                            {"https://127.0.0.1:" + std::to_string(port), pki.ca_file})
            .knockIPv4({"x:47022"}, {"x:47020"});
    };
    {
        // The same two letters in a binary message are not accepted. The target checked below
        // shows that the client got as far as the upgrade, so the message type is what failed.
        test::FakeRelay binary(pki, "ok", true);
        EXPECT_TRUE(knockAt(binary.port()));
        EXPECT_EQ(binary.request().target(), "/v1/knock4");
    }
    {
        test::FakeRelay text(pki, "ok", false);
        EXPECT_EQ(knockAt(text.port()), std::error_code());
        const auto request = text.request();
        // The capability depends on the id and secret alone, so a client built without relay
        // settings gives the expected value.
        EXPECT_EQ(request["Authorization"],
                  "Bearer " + InviteRendezvous::fromSecret("0123456789abcdef", secret(), {}).capability());
        EXPECT_EQ(request.count("X-Quillmere-Role"), 0u);
    }
    {
        // With no first message the server completes the upgrade and then only reads, so the
        // client's own time limit has to end the knock. The bounds of 4 and 8 seconds catch both
        // giving up early and hanging on.
        test::FakeRelay silent(pki, std::nullopt, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(knockAt(silent.port()), make_error_code(KnockErrc::timedOut));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 4s);
        EXPECT_LT(took, 8s);
    }
}

}  // namespace
}  // namespace qm::relay

// IPv4/UDP packets and the overlay DNS responder: byte-level rules on crafted packets, then the
// responder behind a real TUN device answering dig, with tcpdump checking what it writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "kit/mesh/mesh_dns.h"
#include "platform/tun/tun_device.h"
#include "tests/support/test_env.h"

namespace {

using qm::mesh::IPv4UDP;
using qm::mesh::MeshDNS;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Names are stored in lower case, as the lookup ignores the case of the query. The second entry
// provides a known name whose address cannot be parsed.
const MeshDNS::Table table{{"mac.quillmere", "10.77.3.4"}, {"broken.quillmere", "not-an-address"}};

// A query message: id 0x1234, recursion desired, one question of the given labels and type.
Bytes query(const std::vector<std::string>& labels, std::uint16_t type, bool additional = false) {
    // The 12-byte header holds six 16-bit fields: id, flags, then the counts of questions,
    // answers, authority and additional records. The last byte must agree with whether a record is
    // appended below.
    Bytes q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, std::uint8_t(additional ? 1 : 0)};
    for (const auto& label : labels) {
        // The length is written unchecked, which lets a test build a label of 64 bytes, one more
        // than DNS allows.
        q.push_back(std::uint8_t(label.size()));
        q.insert(q.end(), label.begin(), label.end());
    }
    // A zero length ends the name; type and class follow with the high byte first, class 1 being
    // Internet.
    q.insert(q.end(), {0, std::uint8_t(type >> 8), std::uint8_t(type), 0, 1});
    if (additional) q.insert(q.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // an EDNS record
    return q;
}

Bytes packetTo(std::array<std::uint8_t, 4> destination, std::uint16_t port, const Bytes& payload) {
    const std::array<std::uint8_t, 4> source{10, 77, 0, 9};
    return IPv4UDP::build(source, destination, 40000, port, payload);
}

TEST(IPv4UDP, BuildWritesTheFixedHeaderAndAValidChecksum) {
    const std::array<std::uint8_t, 4> a{10, 0, 0, 1}, b{10, 0, 0, 2};
    const Bytes payload{'h', 'i', '!'};
    const Bytes p = IPv4UDP::build(a, b, 1000, 53, payload);
    // Total length is 20 + 8 + 3 = 31. 0x40 sets "don't fragment", 64 is the time to live and 17
    // means UDP. The comparison stops before the checksum, which is verified by summing below.
    const Bytes header{0x45, 0, 0, 31, 0, 0, 0x40, 0, 64, 17};
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 10), header);
    // Port 1000 is 0x03e8, and the UDP length 11 covers its 8-byte header and 3 bytes of payload.
    // A UDP checksum of zero means "not computed", which IPv4 permits.
    EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 28), (Bytes{0x03, 0xe8, 0, 53, 0, 11, 0, 0}));
    std::uint32_t sum = 0;
    // Adds the ten 16-bit words, checksum included, and then folds the carries back in. In ones'
    // complement arithmetic an intact header comes to 0xffff.
    for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << "the header checksum does not check out";

    const auto parsed = IPv4UDP::parse(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (IPv4UDP::Parsed{a, b, 1000, 53, payload}));
}

TEST(IPv4UDP, MalformedPacketsParseToNothing) {
    const Bytes good = packetTo({10, 77, 0, 53}, 53, query({"mac", "quillmere"}, 1));
    // The unchanged packet has to parse first, so that a refusal below can be put down to the one
    // change made.
    ASSERT_TRUE(IPv4UDP::parse(good));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // The good packet is 59 bytes long: 20 of IP header, 8 of UDP header and 31 of query. Its
    // total length therefore becomes 60 in the case past the end, and its UDP length goes from 39
    // to 40. 27 is one less than the smallest total, 28.
    const std::vector<Case> cases{
        {"27 bytes", [](Bytes& p) { p.resize(27); }},
        {"IPv6", [](Bytes& p) { p[0] = 0x65; }},
        {"TCP", [](Bytes& p) { p[9] = 6; }},
        {"header of 4 words", [](Bytes& p) { p[0] = 0x44; }},
        {"total length past the end", [](Bytes& p) { p[3] = std::uint8_t(p.size() + 1); }},
        {"total length below header + 8", [](Bytes& p) { p[2] = 0, p[3] = 27; }},
        {"UDP length 7", [](Bytes& p) { p[24] = 0, p[25] = 7; }},
        {"UDP length past the total", [](Bytes& p) { p[25] = std::uint8_t(p[25] + 1); }},
    };
    for (const auto& c : cases) {
        Bytes p = good;
        c.change(p);
        EXPECT_FALSE(IPv4UDP::parse(p)) << c.what;
        // The responder must stay silent on the same bytes instead of answering half a packet.
        EXPECT_FALSE(MeshDNS::handle(p, table)) << c.what;
    }
}

TEST(IPv4UDP, TrailingBytesAndHeaderOptionsAreRespected) {
    Bytes p = packetTo({10, 77, 0, 53}, 53, Bytes{1, 2, 3, 4});
    // 10 is the 8-byte header plus 2, although the IP total leaves room for 4. The smaller UDP
    // length decides the payload.
    p[25] = 10;  // the UDP length says two payload bytes
    p.insert(p.end(), {9, 9, 9});  // beyond the total length
    auto parsed = IPv4UDP::parse(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->payload, (Bytes{1, 2}));

    // A header of 6 words: the ports are read after the option word.
    Bytes withOption = packetTo({10, 77, 0, 53}, 53, Bytes{7});
    // The option goes in right after the fixed 20 bytes, moving the UDP header to offset 24. 0x46
    // announces 6 words, and the total grows from 29 to 33. The header checksum is left as it was,
    // so parse does not depend on it.
    withOption.insert(withOption.begin() + 20, {1, 1, 1, 1});
    withOption[0] = 0x46;
    withOption[3] = std::uint8_t(withOption.size());
    parsed = IPv4UDP::parse(withOption);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sourcePort, 40000);
    EXPECT_EQ(parsed->destinationPort, 53);
    EXPECT_EQ(parsed->payload, Bytes{7});
}

TEST(IPv4UDP, Octets) {
    const std::vector<std::pair<std::string, std::array<std::uint8_t, 4>>> cases{
        {"10.77.0.53", {10, 77, 0, 53}}, {"1.2.3", {0, 0, 0, 0}},       {"1.2.3.4.5", {0, 0, 0, 0}},
        {"1.x.2.3.4", {1, 2, 3, 4}},     {"1..2.3.4", {1, 2, 3, 4}},     {"1.2.3.256", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},              {"255.255.255.255", {255, 255, 255, 255}},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(IPv4UDP::octets(text), bytes) << text;
}

TEST(MeshDNS, AnswersFromTheTable) {
    // Known name in other case, type A: one record by pointer, TTL 60.
    auto reply = MeshDNS::answer(query({"Mac", "Quillmere"}, 1), table);
    ASSERT_TRUE(reply);
    // The reply starts as a copy of the query, so the name comes back in the asker's own spelling.
    const Bytes q = query({"Mac", "Quillmere"}, 1);
    Bytes expected = q;
    // 0x85 combines response (0x80), authoritative (0x04) and the recursion-desired bit copied
    // from the query (0x01).
    expected[2] = 0x85;
    expected[7] = 1;
    // 0xc00c points back to offset 12, where the question's name starts. Then come type A, class
    // Internet, a 32-bit TTL of 60, the data length 4 and the address.
    expected.insert(expected.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 77, 3, 4});
    EXPECT_EQ(*reply, expected);

    // ANY answers like A; AAAA of a known name has no answer and no error.
    reply = MeshDNS::answer(query({"mac", "quillmere"}, 255), table);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[7], 1);
    reply = MeshDNS::answer(query({"mac", "quillmere"}, 28), table);
    ASSERT_TRUE(reply);
    // No error with zero answers says that the name exists but has no such record. A name error
    // here could make a client give up on its A record as well.
    EXPECT_EQ((*reply)[3], 0);
    EXPECT_EQ((*reply)[7], 0);
    EXPECT_EQ(reply->size(), q.size());

    // Unknown name: name error for every type.
    for (std::uint16_t type : {1, 28}) {
        reply = MeshDNS::answer(query({"other", "quillmere"}, type), table);
        ASSERT_TRUE(reply);
        // The low four bits of byte 3 are the response code; 3 is NXDOMAIN.
        EXPECT_EQ((*reply)[3], 3);
        EXPECT_EQ((*reply)[7], 0);
    }

    // A table entry that is no address answers 0.0.0.0.
    reply = MeshDNS::answer(query({"broken", "quillmere"}, 1), table);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Bytes(reply->end() - 4, reply->end()), (Bytes{0, 0, 0, 0}));

    // Without recursion desired the flag stays clear; an additional record is not copied.
    Bytes plain = query({"mac", "quillmere"}, 1, true);
    plain[2] = 0;
    reply = MeshDNS::answer(plain, table);
    ASSERT_TRUE(reply);
    // Response and authoritative are set, 0x80 + 0x04, without the recursion bit.
    EXPECT_EQ((*reply)[2], 0x84);
    EXPECT_EQ((*reply)[11], 0);
    // 16 is the size of one answer record: pointer 2, type 2, class 2, TTL 4, length 2 and address
    // 4. The 11 bytes of the EDNS record are not in the reply.
    EXPECT_EQ(reply->size(), query({"mac", "quillmere"}, 1).size() + 16);
}

TEST(MeshDNS, IgnoresWhatIsNotAPlainQuery) {
    Bytes response = query({"mac", "quillmere"}, 1);
    // The top bit marks a response; answering those could set two responders replying to each
    // other.
    response[2] |= 0x80;
    Bytes twoQuestions = query({"mac", "quillmere"}, 1);
    twoQuestions[5] = 2;
    // The pointer sits at offset 12 and refers to offset 12, so following it would never end.
    Bytes pointer{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};
    Bytes noClass = query({"mac", "quillmere"}, 1);
    noClass.resize(noClass.size() - 1);
    Bytes noEnd = query({"mac", "quillmere"}, 1);
    // Keeps the header and the first label, one length byte plus "mac", and cuts before the next
    // length.
    noEnd.resize(12 + 4);
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"short", Bytes(11, 0)},
        {"a response", response},
        {"two questions", twoQuestions},
        {"a compression pointer", pointer},
        {"a label of 64 bytes", query({std::string(64, 'a'), "quillmere"}, 1)},
        {"no room for the class", noClass},
        {"no end of the name", noEnd},
    };
    for (const auto& [what, q] : cases) {
        EXPECT_FALSE(MeshDNS::answer(q, table)) << what;
        EXPECT_FALSE(MeshDNS::handle(packetTo({10, 77, 0, 53}, 53, q), table)) << what;
    }
    // The name is not in the table, so this reply is a name error; what counts is that the query
    // is not ignored.
    EXPECT_TRUE(MeshDNS::answer(query({std::string(63, 'a')}, 1), table));  // 63 bytes is a label
}

TEST(MeshDNS, HandleAnswersOnlyTheServerAddressAndPort) {
    const Bytes q = query({"mac", "quillmere"}, 1);
    // The payload would be answered, so the wrong port and then the wrong address are the sole
    // reasons for silence.
    EXPECT_FALSE(MeshDNS::handle(packetTo({10, 77, 0, 53}, 5353, q), table));
    EXPECT_FALSE(MeshDNS::handle(packetTo({10, 77, 0, 54}, 53, q), table));

    const auto reply = MeshDNS::handle(packetTo({10, 77, 0, 53}, 53, q), table);
    ASSERT_TRUE(reply);
    const auto parsed = IPv4UDP::parse(*reply);
    ASSERT_TRUE(parsed);
    // Addresses and ports are swapped against the query; a client would not match the reply to its
    // question otherwise.
    EXPECT_EQ(parsed->source, (std::array<std::uint8_t, 4>{10, 77, 0, 53}));
    EXPECT_EQ(parsed->destination, (std::array<std::uint8_t, 4>{10, 77, 0, 9}));
    EXPECT_EQ(parsed->sourcePort, 53);
    EXPECT_EQ(parsed->destinationPort, 40000);
    EXPECT_EQ(parsed->payload, *MeshDNS::answer(q, table));
}

// The responder behind a TUN device in a namespace, answering the system's own DNS client.
class MeshDNSTun : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        QM_REQUIRE_PROGRAM("dig");
        QM_REQUIRE_PROGRAM("tcpdump");
        ns_ = std::make_unique<qm::test::NetNamespace>("dns");
        ASSERT_TRUE(ns_->ok());
        {
            // The device belongs to the namespace the thread is in when it is opened. Its
            // descriptor keeps working after the scope ends, so serve() can run on a thread
            // outside.
            qm::test::EnterNamespace inside(*ns_);
            ASSERT_TRUE(inside.ok());
            std::string error;
            tun_ = qm::tun::TunDevice::open(qm::test::unique_name("qd"), error);
            ASSERT_TRUE(tun_) << error;
        }
        const std::string dev = tun_->name();
        const auto up = ns_->shell("ip addr add 10.77.0.1/32 dev " + dev + " && ip link set " + dev +
                                   " up && ip route add 10.77.0.53/32 dev " + dev);
        ASSERT_EQ(up.exit_status, 0) << up.output;
        loop_ = std::thread([this] { serve(); });
    }
    void TearDown() override {
        // The flag must be set before the join, or the loop would not end. joinable() covers a
        // SetUp that stopped before starting the thread.
        stop_ = true;
        if (loop_.joinable()) loop_.join();
    }

    // Reads packets off the device and writes back what the responder answers.
    void serve() {
        // Large enough for the biggest IPv4 packet, 65535 bytes.
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd fd{tun_->fd(), POLLIN, 0};
            // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
            if (::poll(&fd, 1, 50) <= 0) continue;
            const auto read = tun_->read_packet(buffer);
            if (!read.ok() || read.size == 0) continue;
            // Counts whatever arrives, including packets the responder ignores; the TCP check
            // relies on that difference.
            ++received_;
            if (auto reply = MeshDNS::handle(std::span(buffer.data(), read.size), table)) {
                tun_->write_packet(*reply);
                ++answered_;
            }
        }
    }

    std::string dig(const std::string& arguments) {
        // A single try of two seconds keeps an unanswered query short and avoids repeated packets.
        return ns_->shell("dig @10.77.0.53 " + arguments + " +tries=1 +time=2", 20s).output;
    }

    // Members are destroyed in reverse order, so the device closes before its namespace goes. The
    // thread uses the device and has been joined by then.
    std::unique_ptr<qm::test::NetNamespace> ns_;
    std::unique_ptr<qm::tun::TunDevice> tun_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::atomic<int> answered_{0};
};

TEST_F(MeshDNSTun, DigGetsAuthoritativeAnswersWithSoundPackets) {
    qm::test::TempDir dir;
    // -vv makes tcpdump verify checksums and print TTL and flags, and -l writes line by line so
    // the log can be watched. The filter keeps just the responder's packets.
    auto capture = ns_->spawn({"tcpdump", "-vv", "-n", "-l", "-i", tun_->name(), "udp and src host 10.77.0.53"},
                              dir.file("tcpdump.log"));
    // Queries wait until the capture is running, since an earlier reply would be missing from the
    // log; after 10 seconds the test goes on regardless.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         capture.log().find("listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);

    const std::string a = dig("Mac.Quillmere A");
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    // The semicolon right after rd matters: it shows that "recursion available" is not set.
    EXPECT_NE(a.find("flags: qr aa rd;"), std::string::npos) << a;
    EXPECT_NE(a.find("ANSWER: 1,"), std::string::npos) << a;
    EXPECT_NE(a.find("Mac.Quillmere.\t\t60\tIN\tA\t10.77.3.4"), std::string::npos) << a;
    EXPECT_EQ(a.find("OPT PSEUDOSECTION"), std::string::npos) << "the EDNS record was copied:\n" << a;

    const std::string aaaa = dig("mac.quillmere AAAA");
    EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
    EXPECT_NE(aaaa.find("ANSWER: 0,"), std::string::npos) << aaaa;

    const std::string unknown = dig("nobody.quillmere");
    EXPECT_NE(unknown.find("status: NXDOMAIN"), std::string::npos) << unknown;

    // Over TCP the query reaches the device but nothing answers it.
    const int before = answered_;
    const std::string tcp = dig("+tcp Mac.Quillmere");
    EXPECT_EQ(tcp.find("status:"), std::string::npos) << tcp;
    EXPECT_EQ(answered_, before);
    // The TCP connection attempts were read and counted but got no reply, so received_ has to be
    // ahead.
    EXPECT_GT(received_, answered_);

    // Gives tcpdump time to write out the last packets before it is stopped and its log read.
    std::this_thread::sleep_for(200ms);
    capture.stop();
    const std::string log = capture.log();
    EXPECT_NE(log.find("ttl 64"), std::string::npos) << log;
    EXPECT_NE(log.find("flags [DF]"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad cksum"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad udp cksum"), std::string::npos) << log;
}

}  // namespace

// Our stack against the Linux kernel's TCP through a TUN device in a private network namespace:
// the kernel at 10.77.0.1 on the TUN, our stack at 10.77.9.9 behind it. Our clock can be moved
// ahead of the wall clock, so the 30 s time-out and keep-alive cost no real waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "core/tcp/stack.h"
#include "platform/tun/tun_device.h"
#include "tests/support/test_env.h"

namespace quillmere_net::tcp {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kernel_address = 0x0a4d0001;  // 10.77.0.1
constexpr std::uint32_t our_address = 0x0a4d0909;     // 10.77.9.9
constexpr const char* kernel_text = "10.77.0.1";
constexpr const char* our_text = "10.77.9.9";

// Deterministic stream of bytes, different per salt, cheap to produce at any offset.
void fill_pattern(std::uint8_t salt, std::uint64_t offset, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint64_t x = offset + i;
        out[i] = static_cast<std::uint8_t>((x * 2654435761u >> 7) ^ (x >> 17) ^ salt);
    }
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::span<const std::uint8_t> d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
    std::string hex() {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &n);
        std::string s;
        char b[3];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", md[i]);
            s += b;
        }
        return s;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string pattern_hash(std::uint8_t salt, std::uint64_t size) {
    Sha256 h;
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::uint64_t off = 0; off < size; off += buf.size()) {
        const std::size_t n = std::min<std::uint64_t>(buf.size(), size - off);
        fill_pattern(salt, off, std::span(buf).first(n));
        h.update(std::span(buf).first(n));
    }
    return h.hex();
}

// The kernel's view of one connection, for a failing test.
std::string kernel_tcp_info(int fd) {
    tcp_info i{};
    socklen_t len = sizeof i;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &i, &len) != 0) return std::string("TCP_INFO: ") + std::strerror(errno);
    std::string out;
    const auto put = [&](const char* name, std::uint64_t v) { out += std::string(name) + "=" + std::to_string(v) + " "; };
    put("state", i.tcpi_state);
    put("ca_state", i.tcpi_ca_state);
    put("retransmits", i.tcpi_retransmits);
    put("probes", i.tcpi_probes);
    put("backoff", i.tcpi_backoff);
    put("rto_us", i.tcpi_rto);
    put("snd_cwnd", i.tcpi_snd_cwnd);
    put("unacked", i.tcpi_unacked);
    put("lost", i.tcpi_lost);
    put("retrans", i.tcpi_retrans);
    put("total_retrans", i.tcpi_total_retrans);
    put("rcv_space", i.tcpi_rcv_space);
    put("rcv_ssthresh", i.tcpi_rcv_ssthresh);
    put("last_data_sent_ms", i.tcpi_last_data_sent);
    put("last_data_recv_ms", i.tcpi_last_data_recv);
    put("last_ack_recv_ms", i.tcpi_last_ack_recv);
    int queued = 0;
    if (::ioctl(fd, SIOCINQ, &queued) == 0) put("inq", std::uint64_t(queued));
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0) put("outq", std::uint64_t(queued));
    return out;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The kernel's side of one connection, run on a thread of its own inside the namespace.
struct KernelResult {
    std::uint64_t received = 0;
    std::string hash;
    int error = 0;  // errno of the first failing call
};

// Sends `send_size` pattern bytes (then shuts down writing) while reading and hashing until EOF.
void kernel_transfer(int fd, std::uint64_t send_size, KernelResult& result) {
    std::thread writer([&] {
        std::vector<std::uint8_t> buf(1 << 16);
        for (std::uint64_t off = 0; off < send_size;) {
            const std::size_t n = std::min<std::uint64_t>(buf.size(), send_size - off);
            fill_pattern(2, off, std::span(buf).first(n));
            const ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += std::uint64_t(w);
        }
        ::shutdown(fd, SHUT_WR);
    });
    Sha256 h;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r < 0) {
            result.error = errno;
            break;
        }
        if (r == 0) break;
        h.update(std::span(buf).first(std::size_t(r)));
        result.received += std::uint64_t(r);
    }
    writer.join();
    result.hash = h.hex();
}

class KernelTcp : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        QM_REQUIRE_PROGRAM("ip");
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        ns_ = std::make_unique<qm::test::NetNamespace>("tcp");
        ASSERT_TRUE(ns_->ok());
        enter_ = std::make_unique<qm::test::EnterNamespace>(*ns_);
        ASSERT_TRUE(enter_->ok());
        std::string error;
        tun_ = qm::tun::TunDevice::open("qmtcp%d", error);
        ASSERT_TRUE(tun_) << error;
        ASSERT_TRUE(tun_->set_mtu(1200, error)) << error;
        ASSERT_TRUE(tun_->set_up(true, error)) << error;
        auto r = ns_->run({"ip", "addr", "add", std::string(kernel_text) + "/16", "dev", tun_->name()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        InterfaceConfig ic;
        ic.address = our_address;
        ic.seed = 0x5eed;
        stack_ = std::make_unique<Stack>(ic);
        config_.rx_buffer = config_.tx_buffer = 4 << 20;
        config_.keep_alive = 5s;
        config_.timeout = 30s;
    }

    void TearDown() override {
        if (kernel_.joinable()) kernel_.join();
        stack_.reset();
        tun_.reset();
        enter_.reset();
        ns_.reset();
    }

    Instant now() const { return std::chrono::steady_clock::now() + skew_; }

    // Moves packets both ways and runs the stack's timers, waiting at most `wait` for a packet.
    void pump(std::chrono::milliseconds wait = 1ms) {
        auto delay = stack_->poll_delay(now());
        int timeout = int(wait.count());
        if (delay) timeout = std::min<int>(timeout, int(std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count()));
        pollfd p{tun_->fd(), POLLIN, 0};
        ::poll(&p, 1, std::max(timeout, 0));
        std::uint8_t buf[2048];
        for (int i = 0; i < 256; ++i) {
            auto r = tun_->read_packet(buf);
            if (!r.ok()) break;
            const std::uint64_t n = packets_in_++;
            if (lose_ && lose_(n)) continue;
            if (watch_) watch_(true, std::span<const std::uint8_t>(buf, r.size));
            stack_->receive(std::span(buf, r.size), now());
        }
        stack_->poll(now());
        for (auto& pkt : stack_->take_outbound()) {
            if (watch_) watch_(false, pkt);
            for (int attempt = 0; attempt < 1000; ++attempt) {
                auto w = tun_->write_packet(pkt);
                if (w.ok() || !w.would_block()) break;
                pollfd o{tun_->fd(), POLLOUT, 0};
                ::poll(&o, 1, 10);
            }
            ++packets_out_;
        }
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            pump();
        }
        return done();
    }

    // Our stack listens on `port` and the kernel connects to it.
    SocketHandle accept_from_kernel(std::uint16_t port, Fd& kernel_fd) {
        const SocketHandle h = stack_->add_socket(config_);
        EXPECT_TRUE(stack_->listen(h, port));
        kernel_fd.fd = -1;
        std::atomic<int> connected{-2};
        std::thread t([&] {
            qm::test::EnterNamespace in(*ns_);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            auto to = address(our_text, port);
            connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? fd : -1;
        });
        pump_until([&] { return connected != -2 && stack_->socket(h)->state() == State::Established; });
        t.join();
        kernel_fd.fd = connected;
        EXPECT_GE(kernel_fd.fd, 0);
        EXPECT_EQ(stack_->socket(h)->state(), State::Established);
        return h;
    }

    // The kernel listens on `port` and our stack connects to it.
    SocketHandle connect_to_kernel(std::uint16_t port, Fd& kernel_fd) {
        Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto at = address(kernel_text, port);
        EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(listener.fd, 4), 0);
        const SocketHandle h = stack_->add_socket(config_);
        EXPECT_TRUE(stack_->connect(h, {kernel_address, port}, 45000, now()));
        // Our side is established once it sent the last ACK of the handshake; the kernel's only
        // when that ACK arrived. If it was lost, only our answer to the kernel's repeated SYN-ACK
        // completes the connection: keep pumping until the kernel hands it over.
        ::fcntl(listener.fd, F_SETFL, O_NONBLOCK);
        EXPECT_TRUE(pump_until([&] {
            if (kernel_fd.fd < 0) kernel_fd.fd = ::accept(listener.fd, nullptr, nullptr);
            return kernel_fd.fd >= 0 && stack_->socket(h)->state() == State::Established;
        })) << stack_->socket(h)->describe(now());
        EXPECT_GE(kernel_fd.fd, 0);
        return h;
    }

    // Both directions at once: we send `size` bytes of pattern 1 and read the kernel's pattern 2.
    void transfer(SocketHandle h, int kernel_fd, std::uint64_t size, std::chrono::milliseconds limit = 60s) {
        KernelResult kr;
        kernel_ = std::thread([&, kernel_fd] { kernel_transfer(kernel_fd, size, kr); });
        Socket* s = stack_->socket(h);
        std::uint64_t sent = 0, received = 0;
        Sha256 ours;
        std::vector<std::uint8_t> out(1 << 16), in(1 << 16);
        bool closed = false;
        const bool ok = pump_until([&] {
            while (sent < size) {
                const std::size_t n = std::min<std::uint64_t>(out.size(), size - sent);
                fill_pattern(1, sent, std::span(out).first(n));
                const auto took = s->send(std::span(out).first(n));
                if (!took || *took == 0) break;
                sent += *took;
            }
            if (sent == size && !closed) {
                s->close();  // our FIN after the data: the kernel's reader sees EOF
                closed = true;
            }
            for (;;) {
                auto r = s->recv(in);
                if (!r || *r == 0) break;
                ours.update(std::span(in).first(*r));
                received += *r;
            }
            // TIME-WAIT when our FIN went first, CLOSED after LAST-ACK when the kernel's did.
            return received == size && kr.received == size &&
                   (s->state() == State::TimeWait || s->state() == State::Closed);
        }, limit);
        if (!ok) {
            // Both ends as they stood when the transfer stalled; then the kernel's reader and
            // writer are woken by a shut-down socket, so the join below cannot hang.
            ADD_FAILURE() << "stalled: we got " << received << " and sent " << sent << ", kernel got "
                          << kr.received << "\n  ours:   " << s->describe(now())
                          << "\n  kernel: " << kernel_tcp_info(kernel_fd);
            ::shutdown(kernel_fd, SHUT_RDWR);
        }
        kernel_.join();
        EXPECT_EQ(kr.received, size);
        EXPECT_EQ(received, size);
        const std::string expect_ours = pattern_hash(1, size);
        EXPECT_EQ(kr.hash, expect_ours);
        EXPECT_EQ(ours.hex(), pattern_hash(2, size));
    }

    void nft(const std::string& rules) {
        auto r = ns_->shell("nft -f - <<'EOF'\n" + rules + "\nEOF");
        ASSERT_EQ(r.exit_status, 0) << r.output;
    }

    std::unique_ptr<qm::test::NetNamespace> ns_;
    std::unique_ptr<qm::test::EnterNamespace> enter_;
    std::unique_ptr<qm::tun::TunDevice> tun_;
    std::unique_ptr<Stack> stack_;
    SocketConfig config_;
    std::chrono::steady_clock::duration skew_{0};
    std::thread kernel_;
    std::uint64_t packets_in_ = 0, packets_out_ = 0;
    // Loses the kernel's n-th packet to us (counted from 0) when it says so.
    std::function<bool(std::uint64_t n)> lose_;
    // Sees the kernel's packets as they reach our stack, and ours as they leave.
    std::function<void(bool from_kernel, std::span<const std::uint8_t>)> watch_;
};

constexpr std::uint64_t big = 64ull << 20;

TEST_F(KernelTcp, KernelConnectsToUs64MiBEachWay) {
    Fd k;
    const SocketHandle h = accept_from_kernel(7001, k);
    transfer(h, k.fd, big);
}

TEST_F(KernelTcp, KernelRepairsLossOfItsSegmentsWithoutStalling) {
    // Without selective acknowledgements the kernel finds a lost resend only by a time-out, and
    // without a clean round-trip sample it keeps that time-out backed off: a few such losses in
    // a row held the transfer for many seconds. With them the loss is repaired as it happens.
    struct LossCase {
        const char* name;
        std::function<bool(std::uint64_t)> lose;
    };
    const std::vector<LossCase> cases = {
        {"one packet in a hundred", [](std::uint64_t n) { return n % 100 == 37; }},
        // A burst on a link lasts a while, not a number of packets: counted in packets alone, a
        // run that began on the last flight would lose every resend after it too, one per
        // backed-off time-out, for minutes. So a run also ends 100 ms after its first loss.
        {"runs of 25 in every 3000, each over within 100 ms",
         [began = std::optional<std::chrono::steady_clock::time_point>()](std::uint64_t n) mutable {
             if (n % 3000 < 1500 || n % 3000 >= 1525) {
                 began.reset();
                 return false;
             }
             const auto now = std::chrono::steady_clock::now();
             if (!began) began = now;
             return now - *began < 100ms;
         }},
    };
    std::uint16_t port = 7020;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lose_ = c.lose;
        packets_in_ = 0;
        Fd k;
        const SocketHandle h = accept_from_kernel(port++, k);
        transfer(h, k.fd, big / 2, 30s);
        stack_->remove_socket(h);
    }
}

TEST_F(KernelTcp, WeConnectToKernel64MiBEachWay) {
    Fd k;
    const SocketHandle h = connect_to_kernel(7002, k);
    transfer(h, k.fd, big);
}

TEST_F(KernelTcp, TwoPercentLossStillDeliversEverything) {
    QM_REQUIRE_PROGRAM("nft");
    nft("table ip qmloss {\n"
        "  chain in { type filter hook input priority 0; ip saddr 10.77.9.9 numgen random mod 100 < 2 drop; }\n"
        "  chain out { type filter hook output priority 0; ip daddr 10.77.9.9 numgen random mod 100 < 2 drop; }\n"
        "}");
    Fd k;
    const SocketHandle h = connect_to_kernel(7003, k);
    Socket* s = stack_->socket(h);
    // The kernel's selective acknowledgements reach our scoreboard: what it says it holds (since
    // our last time-out) is never sent to it again.
    std::vector<std::pair<Seq, Seq>> held;
    std::uint64_t timeouts = 0, blocks = 0, resent_held = 0;
    Seq highest;
    bool any = false;
    watch_ = [&](bool from_kernel, std::span<const std::uint8_t> pkt) {
        auto parsed = parse_segment(pkt);
        const auto* seg = std::get_if<Segment>(&parsed);
        if (!seg || seg->destination.port == 0) return;
        if (s->timeouts() != timeouts) {
            timeouts = s->timeouts();
            held.clear();
        }
        if (from_kernel) {
            for (std::size_t i = 0; i < seg->sack_count; ++i) held.push_back(seg->sack[i]);
            blocks += seg->sack_count;
            return;
        }
        if (seg->payload.empty()) return;
        const Seq end = seg->seq + seg->payload.size();
        if (any && seg->seq < highest) {
            for (const auto& h : held) {
                if (h.first <= seg->seq && end <= h.second) ++resent_held;
            }
        }
        highest = any ? seq_max(highest, end) : end;
        any = true;
    };
    transfer(h, k.fd, 8ull << 20);
    watch_ = nullptr;
    EXPECT_GT(s->retransmitted_segments(), 0u);
    EXPECT_GT(blocks, 0u) << "the kernel sent no selective acknowledgements";
    EXPECT_GT(s->scoreboard_retransmits(), 0u) << s->describe(now());
    EXPECT_EQ(resent_held, 0u);
    std::printf("resent %llu segments, %llu of them in recovery steered by the kernel's %llu blocks, %llu time-outs\n",
                static_cast<unsigned long long>(s->retransmitted_segments()),
                static_cast<unsigned long long>(s->scoreboard_retransmits()),
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(s->timeouts()));
}

TEST_F(KernelTcp, WeCloseFirst) {
    Fd k;
    const SocketHandle h = connect_to_kernel(7004, k);
    Socket* s = stack_->socket(h);
    ASSERT_EQ(s->send(std::vector<std::uint8_t>(3000, 7)), 3000u);
    s->close();
    std::uint64_t got = 0;
    std::atomic<bool> eof{false};
    kernel_ = std::thread([&] {
        std::uint8_t buf[4096];
        for (;;) {
            ssize_t r = ::recv(k.fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got += std::uint64_t(r);
        }
        eof = true;
        ::close(k.fd);
        k.fd = -1;
    });
    ASSERT_TRUE(pump_until([&] { return eof.load() && s->state() == State::TimeWait; }));
    kernel_.join();
    EXPECT_EQ(got, 3000u);
}

TEST_F(KernelTcp, KernelClosesFirstAndWeStillWriteInCloseWait) {
    Fd k;
    const SocketHandle h = accept_from_kernel(7005, k);
    Socket* s = stack_->socket(h);
    const char hello[] = "bye";
    ASSERT_EQ(::send(k.fd, hello, 3, 0), 3);
    ASSERT_EQ(::shutdown(k.fd, SHUT_WR), 0);
    ASSERT_TRUE(pump_until([&] { return s->state() == State::CloseWait; }));
    std::uint8_t buf[16];
    EXPECT_EQ(s->recv(buf), 3u);
    EXPECT_EQ(s->recv(buf), std::nullopt);  // the end of the kernel's data
    // Half-closed: our data still reaches the kernel, then our FIN ends the connection.
    ASSERT_EQ(s->send(std::vector<std::uint8_t>(5000, 9)), 5000u);
    s->close();
    EXPECT_EQ(s->state(), State::LastAck);
    std::uint64_t got = 0;
    std::atomic<bool> eof{false};
    kernel_ = std::thread([&] {
        std::uint8_t b[4096];
        for (;;) {
            ssize_t r = ::recv(k.fd, b, sizeof b, 0);
            if (r <= 0) break;
            got += std::uint64_t(r);
        }
        eof = true;
    });
    ASSERT_TRUE(pump_until([&] { return eof.load() && s->state() == State::Closed; }));
    kernel_.join();
    EXPECT_EQ(got, 5000u);
}

TEST_F(KernelTcp, AbortResetsEitherSide) {
    {
        Fd k;
        const SocketHandle h = connect_to_kernel(7006, k);
        stack_->socket(h)->abort();
        pump();
        pump();
        std::uint8_t b[16];
        pollfd p{k.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        errno = 0;
        EXPECT_EQ(::recv(k.fd, b, sizeof b, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
    {
        Fd k;
        const SocketHandle h = accept_from_kernel(7007, k);
        linger l{1, 0};  // close with a reset
        ASSERT_EQ(::setsockopt(k.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
        ::close(k.fd);
        k.fd = -1;
        ASSERT_TRUE(pump_until([&] { return stack_->socket(h)->state() == State::Closed; }, 5s));
        std::uint8_t b[16];
        EXPECT_EQ(stack_->socket(h)->recv(b), std::nullopt);
    }
}

TEST_F(KernelTcp, KeepAliveOnIdleStreamThenTimeoutOnceKernelFallsSilent) {
    QM_REQUIRE_PROGRAM("nft");
    Fd k;
    const SocketHandle h = connect_to_kernel(7008, k);
    Socket* s = stack_->socket(h);
    pump_until([&] { return false; }, 1s);  // settle
    // Idle: move our clock 5 s ahead; a probe goes out and the kernel answers it.
    for (int round = 0; round < 3; ++round) {
        // The kernel answers out-of-window segments at most twice a second (real time).
        pump_until([&] { return false; }, 600ms);
        const auto in_before = packets_in_, out_before = packets_out_;
        skew_ += 5s;
        ASSERT_TRUE(pump_until([&] { return packets_in_ > in_before && packets_out_ > out_before; }, 5s))
            << "no keep-alive exchange in round " << round;
        EXPECT_EQ(s->state(), State::Established);
    }
    // The kernel's packets to us are dropped from now on.
    nft("table ip qmsilence {\n"
        "  chain out { type filter hook output priority 0; ip daddr 10.77.9.9 drop; }\n"
        "}");
    pump_until([&] { return false; }, 200ms);
    const Instant silent = now();
    Instant closed_at{};
    for (int step = 0; step < 60 && s->state() != State::Closed; ++step) {
        skew_ += 1s;
        pump_until([&] { return false; }, 20ms);
        closed_at = now();
    }
    ASSERT_EQ(s->state(), State::Closed);
    // The first unanswered probe leaves within 5 s; 30 s of silence after it end the stream.
    EXPECT_GE(closed_at - silent, 30s);
    EXPECT_LE(closed_at - silent, 37s);
}

}  // namespace
}  // namespace quillmere_net::tcp

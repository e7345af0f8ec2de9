// The retransmission cap as the kernel reads it back: the cap itself and the give-up time, kept
// within a second and an hour, on a TCP socket; a socket that is no TCP one is refused.
#include "platform/tcp_backoff/retransmission_cap.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qm::net {
namespace {

using namespace std::chrono_literals;

struct Descriptor {
    explicit Descriptor(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

int readOption(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, option, &value, &length) != 0) return -1;
    return value;
}

TEST(RetransmissionCap, TheKernelHoldsTheCapAndTheGiveUpTimeWithinItsBounds) {
    if (!retransmissionCapAvailable()) GTEST_SKIP() << "this kernel has no cap on the retransmission back-off";
    constexpr int rtoMaxOption = 44;
    const struct {
        std::chrono::milliseconds asked;
        int held;
    } cases[] = {{0ms, 1000}, {250ms, 1000}, {60'000ms, 60'000}, {36'000'000ms, 3'600'000}};
    for (const auto& c : cases) {
        Descriptor tcp(SOCK_STREAM);
        ASSERT_GE(tcp.fd, 0);
        EXPECT_TRUE(capRetransmissionBackoff(tcp.fd, c.asked)) << c.asked.count();
        EXPECT_EQ(readOption(tcp.fd, rtoMaxOption), int(retransmissionCapLimit.count()));
        EXPECT_EQ(readOption(tcp.fd, TCP_USER_TIMEOUT), c.held) << c.asked.count();
    }
}

TEST(RetransmissionCap, ASocketThatIsNoTcpOneIsRefused) {
    Descriptor udp(SOCK_DGRAM);
    ASSERT_GE(udp.fd, 0);
    EXPECT_FALSE(capRetransmissionBackoff(udp.fd, 60'000ms));
    EXPECT_FALSE(capRetransmissionBackoff(-1, 60'000ms));
}

}  // namespace
}  // namespace qm::net

// The wake pipe, waiting, private files, huge-page blocks and the classification of socket errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <atomic>

#include "core/system/huge_pages.h"
#include "core/system/unix.h"
#include "core/system/waker.h"
#include "tests/support/test_env.h"

namespace quillmere_net::sys {
namespace {

using namespace std::chrono_literals;

TEST(EngineSystemWaker, ManyWakesOneDrainAndAFullPipeIsHarmless) {
    std::error_code error;
    auto waker = Waker::create(error);
    ASSERT_TRUE(waker) << error.message();
    for (int i = 0; i < 70000; ++i) waker->wake();  // well past the pipe's capacity
    int fd = waker->reader();
    EXPECT_FALSE(wait_readable(std::span(&fd, 1), 0ms));
    waker->drain();
    unsigned char byte;
    EXPECT_EQ(::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Nothing pending: a zero wait returns at once, a short one times out.
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_readable(std::span(&fd, 1), 0ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    // A 30-day timeout is capped, not overflowed: with a byte waiting it returns at once.
    waker->wake();
    before = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_readable(std::span(&fd, 1), std::chrono::hours(24 * 30)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST(EngineSystemWaker, APendingWakeWritesNothingAndNoWakeIsLost) {
    std::error_code error;
    auto waker = Waker::create(error);
    ASSERT_TRUE(waker) << error.message();
    for (int i = 0; i < 1000; ++i) waker->wake();
    EXPECT_EQ(waker->writes(), 1u);
    waker->drain();
    waker->wake();
    EXPECT_EQ(waker->writes(), 2u);
    waker->drain();

    // Four threads each publish a count and wake; the waiting side drains, then reads the
    // counts. A wake skipped while no turn was still to come would leave it waiting for ever.
    constexpr int threads = 4, each = 20000;
    std::atomic<int> published{0};
    std::vector<std::thread> wakers;
    for (int t = 0; t < threads; ++t)
        wakers.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                published.fetch_add(1);
                waker->wake();
            }
        });
    int fd = waker->reader();
    int seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (seen < threads * each && std::chrono::steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a wake was lost after " << seen;
        waker->drain();
        seen = published.load();
    }
    for (auto& t : wakers) t.join();
    EXPECT_EQ(seen, threads * each);
    EXPECT_LT(waker->writes(), std::uint64_t(threads * each));
}

// Whole huge pages, aligned to one, zero-filled and writable to the last byte; each block its
// own memory. A size no mapping can hold gives nothing.
TEST(EngineSystemHugeBlock, WholeAlignedZeroedPagesOfItsOwn) {
    for (std::size_t asked : {std::size_t(1), huge_page_size - 1, huge_page_size, huge_page_size + 1, 3 * huge_page_size}) {
        SCOPED_TRACE(asked);
        auto block = HugeBlock::map(asked);
        ASSERT_TRUE(block);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->data()) % huge_page_size, 0u);
        EXPECT_EQ(block->size(), (asked + huge_page_size - 1) / huge_page_size * huge_page_size);
        auto other = HugeBlock::map(asked);
        ASSERT_TRUE(other);
        EXPECT_TRUE(other->data() + other->size() <= block->data() || block->data() + block->size() <= other->data());
        for (std::size_t i = 0; i < block->size(); i += 4096) ASSERT_EQ(block->data()[i], 0) << i;
        block->data()[0] = 1;
        block->data()[block->size() - 1] = 2;
        EXPECT_EQ(other->data()[0], 0);
        EXPECT_EQ(block->data()[block->size() - 1], 2);
    }
    EXPECT_FALSE(HugeBlock::map(0));
    EXPECT_FALSE(HugeBlock::map(SIZE_MAX - 10));
    EXPECT_FALSE(HugeBlock::map(std::size_t(1) << 62));  // more than any address space holds
}

TEST(EngineSystemFiles, PrivateFilesMustBeOursAndMode0600) {
    qm::test::TempDir dir;
    std::string good = dir.path() + "/good";
    std::error_code error;
    {
        auto fd = create_private(good, error);
        ASSERT_TRUE(fd) << error.message();
    }
    EXPECT_FALSE(create_private(good, error));
    EXPECT_EQ(error, std::errc::file_exists);
    std::string message;
    EXPECT_TRUE(open_private(good, error, message)) << message;

    std::string loose = dir.path() + "/loose";
    { std::ofstream(loose) << "x"; }
    ::chmod(loose.c_str(), 0640);
    EXPECT_FALSE(open_private(loose, error, message));
    EXPECT_EQ(message, "unsafe key owner or permissions");

    EXPECT_FALSE(open_private(dir.path(), error, message));
    EXPECT_EQ(message, "unsafe key owner or permissions");

    std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    EXPECT_FALSE(open_private(link, error, message));
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
    EXPECT_NE(message, "unsafe key owner or permissions");

    if (::geteuid() == 0) {
        std::string foreign = dir.path() + "/foreign";
        { auto fd = create_private(foreign, error); }
        ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
        EXPECT_FALSE(open_private(foreign, error, message));
        EXPECT_EQ(message, "unsafe key owner or permissions");
    }
}

TEST(EngineSystemErrors, IcmpReportsAreTheFourUnreachableErrors) {
    for (int e : {ENETUNREACH, ECONNRESET, ECONNREFUSED, EHOSTUNREACH})
        EXPECT_TRUE(is_icmp_report(std::error_code(e, std::generic_category()))) << e;
    for (int e : {EAGAIN, EINTR, EBADF})
        EXPECT_FALSE(is_icmp_report(std::error_code(e, std::generic_category()))) << e;
    EXPECT_FALSE(is_icmp_report(std::make_error_code(std::io_errc::stream)));
}

TEST(EngineSystemInterfaces, LoopbackIsListedWhenUp) {
    auto list = interface_addresses();
    bool loopback = false;
    for (const auto& a : list) loopback = loopback || (!a.v6 && a.bytes[0] == 127);
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace quillmere_net::sys

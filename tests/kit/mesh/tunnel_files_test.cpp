/*
 * Tests the files a tunnel leaves on disk: a text log that is shortened as it grows, and a JSON
 * status that is saved, loaded and removed. Log lines go in through TunnelLog::write() and come
 * back through recent() and lastLine(), while keepingEnd() does the shortening on plain strings.
 * Functions take the file's location as an argument, and a missing location is allowed. The
 * fixture gives each test a fresh folder, so the sizes measured come from that test's own writes.
 */
#include "kit/mesh/tunnel_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace qm::mesh {
namespace {

class TunnelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qm-tunnel-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A file that can't be opened reads as an empty string, so a missing log shows up as a failed
    // comparison.
    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::path dir_;
};

TEST_F(TunnelFiles, LogLinesAndTheSizeRule) {
    const auto log = dir_ / "vpn-log.txt";
    TunnelLog::write("started", "tunnel", log);
    const std::string first = read(log);
    // A line is the UTC time to the millisecond, the source with its process id in brackets, and
    // the message.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z tunnel\[\d+\] started\n)")))
        << first;

    // 524,000 bytes of lines and a 1,000-byte line: cut to at most the last 262,144 bytes at a
    // line boundary, then the line appended.
    std::string big;
    while (big.size() < 524000) big += std::string(99, 'a') + "\n";
    big.resize(524000);
    big.back() = '\n';
    std::ofstream(log, std::ios::trunc) << big;
    // The time, source and process id take about 40 bytes, which brings the whole line to about
    // 1,000.
    const std::string message(1000 - 40, 'm');
    TunnelLog::write(message, "tunnel", log);
    const std::string cut = read(log);
    EXPECT_LT(cut.size(), 262144u + 1100u);
    EXPECT_EQ(cut.front(), 'a');
    // The file has to begin with a full line of 99 letters. A cut in the middle of a line would
    // leave a shorter first one.
    EXPECT_EQ(cut.substr(0, 100), std::string(99, 'a') + "\n");
    EXPECT_NE(cut.find(message + "\n"), std::string::npos);
    EXPECT_LT(cut.size(), TunnelLog::limit);

    // A file that reaches exactly the limit with the new line is not cut.
    const std::string line = "x";
    // The length of a line depends on the digits of the process id, so it is measured by appending
    // to ten known bytes.
    std::ofstream(log, std::ios::trunc) << std::string(10, 'z');
    TunnelLog::write(line, "t", log);
    const auto lineSize = read(log).size() - 10;
    // The filler and its line break come to limit - lineSize bytes, so the appended line ends
    // exactly at the limit.
    std::ofstream(log, std::ios::trunc) << std::string(TunnelLog::limit - lineSize - 1, 'q') << "\n";
    TunnelLog::write(line, "t", log);
    EXPECT_EQ(read(log).size(), TunnelLog::limit);

    // The last 6 bytes are "ef\nghi"; the broken first line is dropped and "ghi" stays. Without a
    // line break, as in the next case, the bytes are kept as they are.
    EXPECT_EQ(TunnelLog::keepingEnd("abc\ndef\nghi", 6), "ghi");
    EXPECT_EQ(TunnelLog::keepingEnd("abcdefghij", 4), "ghij");
    EXPECT_EQ(TunnelLog::keepingEnd("short", 100), "short");
}

TEST_F(TunnelFiles, RecentAndLastLine) {
    const auto log = dir_ / "vpn-log.txt";
    TunnelLog::write("one", "tunnel", log);
    TunnelLog::write("two", "mytunnel", log);
    TunnelLog::write("three", "host", log);
    // "mytunnel" wrote later and ends in the same letters, but the source has to match as a whole,
    // so the answer is "one".
    const auto last = TunnelLog::lastLine("tunnel", log);
    ASSERT_TRUE(last);
    EXPECT_NE(last->find("] one"), std::string::npos);
    EXPECT_FALSE(TunnelLog::lastLine("nobody", log));
    EXPECT_EQ(TunnelLog::recent(100, std::nullopt), "");
    EXPECT_EQ(TunnelLog::recent(5, dir_ / "missing"), "");
    const auto all = read(log);
    EXPECT_EQ(TunnelLog::recent(all.size(), log), all);
    // The last ten bytes hold one line break, at their very end, so dropping the broken first line
    // leaves nothing.
    EXPECT_EQ(TunnelLog::recent(10, log), all.substr(all.size() - 10).substr(all.substr(all.size() - 10).find('\n') + 1));
    TunnelLog::write("lost", "tunnel", std::nullopt);  // no location: nothing happens
}

TEST(TunnelLogNames, SafeNames) {
    // The curly apostrophe is three bytes but becomes one "-", so characters are replaced, not
    // bytes. Letters, digits and accents of other scripts stay. A name with nothing left becomes
    // "device", and 60 characters are the most kept.
    const std::pair<std::string, std::string> cases[] = {
        {"Lab\u2019s iPhone (2)", "Lab-s iPhone -2-"},
        {"//", "--"},
        {"   ", "device"},
        {"", "device"},
        {"\u00c9milie\u0301 \u0661\u0662", "\u00c9milie\u0301 \u0661\u0662"},
        {"  padded\t", "padded-"},  // a tab is no space: it becomes "-" before the trim
        {std::string(70, 'x'), std::string(60, 'x')},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(TunnelLog::safeName(name), safe) << name;
}

TEST_F(TunnelFiles, StatusFile) {
    const auto file = dir_ / "tunnel-status.json";
    const coding::Bytes relayKey(32, 0xab), otherKey(32, 0xcd), healthKey(32, 0xef);
    TunnelStatus status{{"192.0.0.2:4500", "10.0.0.5:4500"},
                        {{TunnelStatus::hex(relayKey), "relay"}},
                        std::nullopt,
                        coding::Date{100.5}};
    // There is no health map yet, so the answer is built from the older map with its single word,
    // and the other two fields stay empty.
    EXPECT_EQ(status.healthOf(relayKey), (DeviceHealth{"relay", {}, {}}));
    EXPECT_EQ(status.healthOf(otherKey), std::nullopt);
    EXPECT_FALSE(status.hasPublicAddress());
    // An IPv6 address doesn't count as public here; the IPv4 address added next does.
    status.candidates.push_back("[2001:db8::1]:4500");
    EXPECT_FALSE(status.hasPublicAddress());
    status.candidates.push_back("203.0.113.7:4500");
    EXPECT_TRUE(status.hasPublicAddress());
    status.health = std::map<std::string, DeviceHealth>{{TunnelStatus::hex(healthKey), {"device", "aa", "ports"}}};
    EXPECT_EQ(status.healthOf(healthKey), (DeviceHealth{"device", "aa", "ports"}));

    // save() returns nothing on success and an error otherwise. Saving without a location is an
    // error, unlike writing a log line without one.
    EXPECT_EQ(status.save(file), std::nullopt);
    const auto loaded = TunnelStatus::load(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, status);
    auto later = status;
    later.updated = coding::Date{200};
    // sameAs() leaves out the update time, so a status that merely got a new date counts as
    // unchanged.
    EXPECT_TRUE(later.sameAs(status));
    EXPECT_FALSE(later == status);
    TunnelStatus::remove(file);
    EXPECT_FALSE(TunnelStatus::load(file));
    EXPECT_TRUE(status.save(std::nullopt).has_value());
}

}  // namespace
}  // namespace qm::mesh

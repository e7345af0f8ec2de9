/*
 * Checks the host's log at two levels: LogFile, which stamps and appends lines to a file, and
 * hostLog, which writes the same messages to standard output and to the file in the user's state
 * folder. The LogFile tests append, call flush() and only then read the file back, comparing stamp
 * and message separately. The hostLog test runs in a forked child, because it changes the
 * environment and standard output, which belong to the whole process.
 */
#include "host/server/log/host_log.h"
#include "host/server/log/log_file.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::host {
namespace {

namespace fs = std::filesystem;

// A newline at the end of the file does not add an empty last line, so the size is the number of
// lines written. Binary mode leaves the bytes as they are.
std::vector<std::string> linesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stamp has a fixed width of 24 characters, from the year to the Z, and is followed by one
// space.
const std::regex stampedLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");

// A line without a valid stamp comes back marked and in full, so the comparison fails and shows
// what was in the file.
std::string messageOf(const std::string& line) {
    std::smatch match;
    if (!std::regex_match(line, match, stampedLine)) return "<unstamped: " + line + ">";
    return match[1];
}

TEST(LogFile, LinesAreStampedAndKeepTheOrderOfCallsFromSeveralThreads) {
    test::TempDir temp;
    // The "logs" folder does not exist yet, so LogFile has to create it.
    const fs::path path = fs::path(temp.path()) / "logs" / "Quillmere Host.log";
    LogFile file(path);
    // The calls are ordered by a lock the threads share; the file must show that order.
    std::mutex callOrder;
    int next = 0;
    auto logger = [&] {
        for (int i = 0; i < 500; ++i) {
            std::lock_guard lock(callOrder);
            // Taking the number and appending happen under the same lock. Otherwise a thread could
            // take 7, be overtaken by 8, and the file would rightly differ from the numbering.
            file.append("line " + std::to_string(next++));
        }
    };
    std::thread a(logger), b(logger);
    a.join();
    b.join();
    file.flush();
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(messageOf(lines[i]), "line " + std::to_string(i));
    // With a fixed width, comparing the stamps as text compares them in time. Equal stamps are
    // allowed, since many lines fall into the same millisecond.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].substr(0, 24), lines[i].substr(0, 24));
}

TEST(LogFile, AFileOverTheLimitIsStartedAnewAndOneAtTheLimitIsKept) {
    const struct {
        std::uintmax_t seeded;
        // The limit is 2'000'000 bytes. One byte more and the old content is gone, leaving just
        // the new line; exactly at the limit the old line stays and the new one makes two. With 0
        // no file is made beforehand.
        std::size_t linesAfter;
    } cases[] = {{2'000'001, 1}, {2'000'000, 2}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seeded);
        test::TempDir temp;
        const fs::path path = fs::path(temp.path()) / "Quillmere Host.log";
        if (c.seeded > 0) {
            // The newline is the last of the seeded bytes, so the file has exactly the size under
            // test and holds a single line.
            std::ofstream(path) << std::string(c.seeded - 1, 'x') << '\n';
        }
        LogFile file(path);
        file.append("network: the new line");
        file.flush();
        const auto lines = linesOf(path);
        ASSERT_EQ(lines.size(), c.linesAfter);
        EXPECT_EQ(messageOf(lines.back()), "network: the new line");
        if (c.linesAfter == 2) {
            EXPECT_EQ(lines.front().size(), c.seeded - 1);
        }
    }
}

TEST(LogFile, ControlCharactersCannotStartALineOfTheirOwn) {
    // Control bytes, including 0x7f, are written as a backslash, x and two lowercase hex digits,
    // so a newline becomes \x0a. UTF-8 text passes unchanged, and an empty message still gets a
    // stamped line.
    const struct {
        const char* message;
        const char* written;
    } cases[] = {
        {"Phone\n2026-01-01T00:00:00.000Z forged", "Phone\\x0a2026-01-01T00:00:00.000Z forged"},
        {"tab\there\r\x1b[2J\x7f", "tab\\x09here\\x0d\\x1b[2J\\x7f"},
        {"Bür\xC3\xB6 \xE2\x80\x94 ok", "Bür\xC3\xB6 \xE2\x80\x94 ok"},
        {"", ""},
    };
    test::TempDir temp;
    const fs::path path = fs::path(temp.path()) / "Quillmere Host.log";
    LogFile file(path);
    for (const auto& c : cases) file.append(c.message);
    file.flush();
    const auto lines = linesOf(path);
    // One line for each message, even for those with a newline inside.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(messageOf(lines[i]), cases[i].written);
}

TEST(LogFile, TimestampsAreUtcWithMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(logTimestamp(runtime::WallTime(seconds(1772384709) + milliseconds(42))), "2026-03-01T17:05:09.042Z");
    // One millisecond before 1970 has to round down to the previous second. Rounding toward zero
    // would give the wrong day and a negative fraction.
    EXPECT_EQ(logTimestamp(runtime::WallTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

// hostLog in a child process with a fresh home: what reaches standard output and the file.
TEST(HostLog, WritesStandardOutputAndTheFileInAFolderItCreatesPrivate) {
    test::TempDir home;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        hostLog("presence: first");
        // Joined at once, so the second message surely follows the first, although it comes from
        // another thread.
        std::thread([] { hostLog("Anna's phone closed the connection\nforged line"); }).join();
        std::exit(0);  // runs the log file's final flush
    }
    ::close(out[1]);
    std::string printed;
    char buffer[4096];
    // Reads until end of file, which comes only when all write ends are closed; that is why the
    // parent closed its own before. Reading before waitpid also keeps the child from blocking on a
    // full pipe.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Standard output carries a program prefix and no stamp, the file a stamp and no prefix. The
    // newline in the message is escaped in both.
    EXPECT_EQ(printed,
              "[quillmere-host] presence: first\n"
              "[quillmere-host] Anna's phone closed the connection\\x0aforged line\n");
    const fs::path folder = fs::path(home.path()) / ".local" / "state" / "quillmere" / "logs";
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask keeps the special bits as well, so the folder must be open to its owner and have
    // nothing else set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const auto lines = linesOf(folder / "Quillmere Host.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(messageOf(lines[0]), "presence: first");
    EXPECT_EQ(messageOf(lines[1]), "Anna's phone closed the connection\\x0aforged line");
}

}  // namespace
}  // namespace qm::host

/*
 * Checks the folder through which the command line and the running host exchange files, along with
 * the answer format and the text QR code. A request is written as a private file into a private
 * folder, listing the folder takes it out and names the answer file that belongs to it, and the
 * answer goes back as JSON. Functions that return an optional failure give nothing on success, so
 * ASSERT_FALSE on such a call means that it worked. Each test has a temporary directory of its
 * own, and file ages are set by changing timestamps, so no test has to wait for a file to grow
 * old.
 */
#include "host/linking/invite_requests/invite_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "host/linking/invite_requests/command_line.h"
#include "kit/coding/uuid.h"
#include "tests/support/test_env.h"

namespace qm::host::invite_requests {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would show its own mode and not that of its target. The mask
// keeps the set-id and sticky bits, so a stray one fails the comparison too.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Makes a file without the code under test. The mode is set after writing because the umask limits
// what a new file gets.
void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Moves both timestamps back by the given seconds, which makes a file stale at once.
void age(const fs::path& path, int seconds) {
    struct utimbuf times {};
    times.actime = times.modtime = ::time(nullptr) - seconds;
    ::utime(path.c_str(), &times);
}

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(InviteRequestFiles, WriterCreatesPrivateFilesOnceAndReaderTakesOnlyThose) {
    test::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "f";
    ASSERT_FALSE(requestFolder(folder));
    EXPECT_EQ(modeOf(folder), 0700u);

    // With a umask of 0 nothing is masked out, so the 0600 below can only come from the writer
    // itself.
    const mode_t old = ::umask(0);
    const auto written = writePrivateFile("hello", folder / "a.request");
    ::umask(old);
    ASSERT_FALSE(written);
    EXPECT_EQ(modeOf(folder / "a.request"), 0600u);
    EXPECT_EQ(readPrivateFile(folder / "a.request").bytes, "hello");

    // A name can be written once. The second call fails and the first content stays.
    const auto again = writePrivateFile("other", folder / "a.request");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, "Could not create a new private file.");
    EXPECT_EQ(readPrivateFile(folder / "a.request").bytes, "hello");
    EXPECT_EQ(names(folder), (std::vector<std::string>{"a.request"}));  // no .tmp left

    // One file for each reason to refuse: a mode that lets others read, and 8,193 bytes, one over
    // the limit. The one with exactly 8,192 bytes must still be read.
    writeFile(folder / "open", "x", 0644);
    writeFile(folder / "big", std::string(8193, 'x'));
    writeFile(folder / "edge", std::string(8192, 'x'));
    fs::create_symlink(folder / "a.request", folder / "link");
    EXPECT_EQ(readPrivateFile(folder / "open").failure->message, "Invalid private file.");
    EXPECT_EQ(readPrivateFile(folder / "big").failure->message, "Invalid private file.");
    EXPECT_EQ(readPrivateFile(folder / "edge").bytes.size(), 8192u);
    // The link points to a file that reads well by its own name, so the refusal is due to the
    // link. It is reported just like a missing file.
    EXPECT_EQ(readPrivateFile(folder / "link").failure->message, std::strerror(ENOENT));
    EXPECT_EQ(readPrivateFile(folder / "missing").failure->message, std::strerror(ENOENT));

    // A pipe giving more than 8,192 bytes is refused while it is read.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writes from a second thread, so that a write the pipe cannot take whole waits for the reader
    // and does not block the test.
    std::thread writer([fd = fds[1]] {
        const std::string chunk(8193, 'y');
        (void)!::write(fd, chunk.data(), chunk.size());
        ::close(fd);
    });
    EXPECT_EQ(readAll(fds[0]).failure->message, "Invite message is too large.");
    // The read end stays open until the writer is done. Closing it earlier could end the whole
    // test process with SIGPIPE.
    writer.join();
    ::close(fds[0]);
}

TEST(InviteRequestFiles, FolderMustBePrivateToItsOwner) {
    test::TempDir dir;
    const fs::path open = fs::path(dir.path()) / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    ASSERT_TRUE(requestFolder(open));
    EXPECT_EQ(requestFolder(open)->message, "Invite request directory must be private to its owner.");
    EXPECT_EQ(modeOf(open), 0755u);  // refused, not repaired

    const fs::path real = fs::path(dir.path()) / "real";
    ASSERT_FALSE(requestFolder(real));
    const fs::path link = fs::path(dir.path()) / "link";
    // The target was accepted just above, so only the link itself can be the reason for the
    // refusal.
    fs::create_symlink(real, link);
    EXPECT_TRUE(requestFolder(link));

    // The name is valid, and in a private folder such a file would be listed. The empty result
    // therefore comes from the folder's mode.
    writeFile(open / (coding::Uuid::random().text() + ".request"), "{}");
    EXPECT_TRUE(pending(open).empty());
    EXPECT_EQ(folderIn("/home/a"), fs::path("/home/a/.local/share/Quillmere Host/Invite Requests"));
}

TEST(InviteRequestFiles, ListingTakesFreshRequestsAndClearsStaleFiles) {
    test::TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "q";
    ASSERT_FALSE(requestFolder(folder));
    const auto uuid = [] { return coding::Uuid::random().text(); };

    // Unreadable content does not drop a request: it is listed without a message, so its sender
    // can still be given an answer.
    const std::string invalid = uuid();
    writeFile(folder / (invalid + ".request"), "not json");
    // The ages lie on either side of 120 seconds: files of 121 seconds are cleared, the answer of
    // 119 seconds stays.
    const std::string staleAnswer = uuid(), freshAnswer = uuid(), staleTmp = uuid();
    writeFile(folder / (staleAnswer + ".answer"), "{}");
    age(folder / (staleAnswer + ".answer"), 121);
    writeFile(folder / (freshAnswer + ".answer"), "{}");
    age(folder / (freshAnswer + ".answer"), 119);
    writeFile(folder / (staleTmp + ".tmp"), "");
    age(folder / (staleTmp + ".tmp"), 121);
    // Files whose names do not fit are left alone, even one that is 500 seconds old.
    writeFile(folder / "not-a-uuid.request", "{}");
    age(folder / "not-a-uuid.request", 500);
    writeFile(folder / (uuid() + ".other"), "{}");
    // A UUID in lower case counts as well, and the answer file keeps the spelling of the request,
    // since its sender looks for that name.
    const std::string lower = [&] {
        auto text = uuid();
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }();
    writeFile(folder / (lower + ".request"), "");

    auto taken = pending(folder);
    ASSERT_EQ(taken.size(), 2u);
    for (const auto& queued : taken) EXPECT_FALSE(queued.message);
    std::vector<fs::path> answers{taken[0].answerFile, taken[1].answerFile};
    std::sort(answers.begin(), answers.end());
    std::vector<fs::path> expected{folder / (invalid + ".answer"), folder / (lower + ".answer")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answers, expected);
    const auto left = names(folder);
    EXPECT_EQ(left.size(), 3u);  // the fresh answer, the wrong name, the other extension
    EXPECT_NE(std::find(left.begin(), left.end(), freshAnswer + ".answer"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), "not-a-uuid.request"), left.end());

    // One listing takes at most 16 requests and leaves the others for the next: 20 files come out
    // as 16, then 4, then none.
    for (int i = 0; i < 20; ++i) writeFile(folder / (uuid() + ".request"), "{}");
    EXPECT_EQ(pending(folder).size(), 16u);
    EXPECT_EQ(pending(folder).size(), 4u);
    EXPECT_EQ(pending(folder).size(), 0u);
}

TEST(InviteRequestAnswer, WritesOnlySetMembersAndReadsStrictTypes) {
    Answer answer;
    answer.name = "Studio";
    answer.enrollmentCandidates = std::vector<std::string>{"192.0.2.4:47022"};
    EXPECT_EQ(answer.json(), R"({"name":"Studio","enrollmentCandidates":["192.0.2.4:47022"]})");
    EXPECT_EQ(Answer::refusal().json(),
              R"({"error":"Request refused. Check enrollment, sharing and the request deadline."})");
    EXPECT_EQ(Answer::fromJson(answer.json()), answer);
    // A null member counts as not set and an unknown one is skipped, but a known member of the
    // wrong type, as in the list below, fails the whole answer.
    const auto read = Answer::fromJson(R"({"error":null,"addresses":["a:1"],"name":"N","x":5})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "N");
    EXPECT_FALSE(read->error);
    for (const char* bad : {R"({"name":5})", R"({"addresses":"a:1"})", R"({"addresses":[1]})", "[]", "{"})
        EXPECT_FALSE(Answer::fromJson(bad)) << bad;
}

TEST(InviteTextQR, DrawsLightModulesWithAMargin) {
    const auto qr = textQR("QMINVITE1.eyJhIjoxfQ");
    ASSERT_TRUE(qr);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = qr->find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(qr->substr(start, end - start));
    // The loop collects only lines that end in a newline. The drawing has none at its end, so the
    // last line is added here.
    lines.push_back(qr->substr(start));
    EXPECT_NE(qr->back(), '\n');
    // The full block takes three bytes in UTF-8, so lines are compared in steps of that size and
    // the margin of two columns is six bytes.
    const std::string full = "\u2588";
    const auto onlyFull = [&](const std::string& line) {
        for (std::size_t i = 0; i < line.size(); i += full.size())
            if (line.compare(i, full.size(), full) != 0) return false;
        return true;
    };
    // Each text line draws two rows of modules. The first holds only margin, and 29 rows need 15
    // lines, so the lower half of the last one lies beyond the drawing and has to be light too.
    EXPECT_TRUE(onlyFull(lines.front()));
    EXPECT_TRUE(onlyFull(lines.back()));
    for (const auto& line : lines) {
        EXPECT_EQ(line.substr(0, 2 * full.size()), full + full);
        EXPECT_EQ(line.substr(line.size() - 2 * full.size()), full + full);
    }
    // A version 2 code (25 modules) with the margin: 29 columns, rows -2 to 26 two at a time.
    EXPECT_EQ(lines.size(), 15u);
}

}  // namespace
}  // namespace qm::host::invite_requests

// "service.json": private-file rules, the read bound, the record forms, crash leftovers, and
// merging answers passed on by devices.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/memory/service_memory.h"
#include "tests/support/test_env.h"

namespace quillmere_net::daemon {
namespace {

// Unlinking first gives each case a new file, even where a link or another mode was left behind.
// chmod then sets the exact mode, since the one given at creation depends on the umask.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    ::unlink(path.c_str());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so a comparison fails with a readable difference.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An answer must come back unchanged, and a missing file must load as no answer.
TEST(DaemonServiceMemory, SavesAndLoadsAcrossRestarts) {
    qm::test::TempDir dir;
    const std::string path = dir.file("service.json");
    EXPECT_FALSE(ServiceMemory::load(path));
    ASSERT_TRUE(ServiceMemory::save(service::Answer{true, 1700000000}, path));
    EXPECT_EQ(read_file(path), R"({"learned":{"allowed":true,"at":1700000000}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission and set-id bits and leaves out the file type, so the mode must
    // be exactly 0600, the privacy load insists on.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ServiceMemory::load(path), (service::Answer{true, 1700000000}));
    // The temporary name must be gone once the save has succeeded.
    EXPECT_NE(::access(dir.file("service.new").c_str(), F_OK), 0);

    // Having no answer is written as null rather than by deleting the file, and it loads the same
    // way as a missing file.
    ASSERT_TRUE(ServiceMemory::save(std::nullopt, path));
    EXPECT_EQ(read_file(path), R"({"learned":null})");
    EXPECT_FALSE(ServiceMemory::load(path));
}

// save goes through "service.new" beside the target, so whatever already has that name must not
// stop it or leak into the result.
TEST(DaemonServiceMemory, ReplacesAStaleTemporaryFileAndNeverWritesThroughALink) {
    qm::test::TempDir dir;
    const std::string path = dir.file("service.json");
    write_file(dir.file("service.new"), "left by a crash", 0644);
    ASSERT_TRUE(ServiceMemory::save(service::Answer{false, 5}, path));
    // Loading also proves the mode: the leftover was 0644, and had the new file kept that, load
    // would have refused it.
    EXPECT_EQ(ServiceMemory::load(path), (service::Answer{false, 5}));

    // A link planted where the temporary file goes is removed, not followed.
    write_file(dir.file("victim"), "precious", 0644);
    // Writing through this link would have replaced the victim's text, which is checked after the
    // save.
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("service.new").c_str()), 0);
    ASSERT_TRUE(ServiceMemory::save(service::Answer{true, 6}, path));
    EXPECT_EQ(read_file(dir.file("victim")), "precious");
    EXPECT_EQ(ServiceMemory::load(path), (service::Answer{true, 6}));
}

// load gives no answer for a file that others can reach or that holds no full record. Unknown keys
// and the array form are accepted.
TEST(DaemonServiceMemory, IgnoresFilesThatAreNotPrivateOrNotRecords) {
    qm::test::TempDir dir;
    const std::string good = R"({"learned":{"allowed":true,"at":9}})";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        bool loads;
    };
    // The two long cases show how the read bound works. With 5000 blanks after the record, the
    // part that is read already holds all of it, so it loads. With 4100 blanks inside the braces,
    // the record is cut off before its end and fails.
    const Case cases[] = {
        {"private", good, 0600, true},
        {"readable by others", good, 0644, false},
        {"group writable", good, 0620, false},
        {"array form", R"([{"allowed":false,"at":3}])", 0600, true},
        {"unknown keys", R"({"x":1,"learned":{"allowed":true,"at":9,"y":2}})", 0600, true},
        {"blank padding past the bound", good + std::string(5000, ' '), 0600, true},
        {"record ending past the bound", "{" + std::string(4100, ' ') + R"("learned":null})", 0600, false},
        {"answer without at", R"({"learned":{"allowed":true}})", 0600, false},
        {"not JSON", "learned", 0600, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("service.json");
        write_file(path, c.text, c.mode);
        EXPECT_EQ(ServiceMemory::load(path).has_value(), c.loads) << c.name;
    }
    // The target is private and well formed, so the link is the sole reason for the refusal.
    write_file(dir.file("real.json"), good);
    ASSERT_EQ(::symlink(dir.file("real.json").c_str(), dir.file("link.json").c_str()), 0);
    EXPECT_FALSE(ServiceMemory::load(dir.file("link.json")));
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(ServiceMemory::load(dir.file("fifo.json")));  // and does not block
}

// merge_answers updates the known answer in place and returns true when it changed. The calls
// build on one another, so their order matters.
TEST(DaemonServiceMemory, MergesNewerAnswersAndRefusesFarFutureOnes) {
    const std::uint64_t now = 1'000'000;
    std::optional<service::Answer> known;
    const service::Answer first{true, 500}, older{false, 400};
    // With nothing known, the answer from 500 is taken, and the one from 400 in the same batch
    // does not replace it.
    EXPECT_TRUE(merge_answers(known, std::vector{first, older}, now));
    EXPECT_EQ(known, first);

    EXPECT_TRUE(merge_answers(known, std::vector{service::Answer{false, 500}}, now));  // refusal wins the tie
    // A permission with the same time can't undo the refusal, so the outcome of a tie does not
    // depend on which answer arrives first.
    EXPECT_FALSE(merge_answers(known, std::vector{service::Answer{true, 500}}, now));
    // The same answer again is no change, so it returns false.
    EXPECT_FALSE(merge_answers(known, std::vector{service::Answer{false, 500}}, now));

    // An answer dated more than a day ahead would pin the choice; it is not taken.
    EXPECT_FALSE(merge_answers(known, std::vector{service::Answer{true, now + 86401}}, now));
    // Exactly one day ahead is still accepted: with now at 1000000 the limit is 1086400, and
    // 1086401 was refused just above.
    EXPECT_TRUE(merge_answers(known, std::vector{service::Answer{true, now + 86400}}, now));
    EXPECT_FALSE(merge_answers(known, std::vector<service::Answer>{}, now));
}

}  // namespace
}  // namespace quillmere_net::daemon

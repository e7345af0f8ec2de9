/*
 * Runs load_or_create_key against real files and checks creation, accepted contents, and refusal
 * by mode, link, file type and owner. The fixture gives each test a new temporary directory with
 * nothing at path_ yet, and removes it afterwards. Tests put a file there with write and read the
 * outcome as one string from load_error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/keys/key_file.h"
#include "core/keys/key_text.h"

namespace qk = quillmere_net::keys;
namespace fs = std::filesystem;

namespace {

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/qm-keyfile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "key").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& content, mode_t mode = 0600) {
        // The stream is a temporary and closes at the end of this statement, so the content is on
        // file before the mode changes. The chmod is needed because the umask affects the mode of
        // a new file.
        std::ofstream(path_, std::ios::binary) << content;
        chmod(path_.c_str(), mode);
    }
    std::string load_error() {
        // With no file at path_ this creates one and answers "ok", so put the file in place first.
        auto r = qk::load_or_create_key(path_);
        return r.key ? "ok" : r.error.text;
    }

    fs::path dir_;
    std::string path_;
};

// 64 hex digits for 32 bytes. The letter f makes the upper-case variant a different text.
const std::string good = "4f" + std::string(62, '1');

}  // namespace

TEST_F(KeyFile, CreatesOnceWithPrivateModeAndNoTemporaryLeft) {
    auto first = qk::load_or_create_key(path_);
    ASSERT_TRUE(first.key) << first.error.text;
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(path_, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, qk::hex(first.key->bytes()));
    EXPECT_EQ(content.size(), 64u);
    // A new key is stored already clamped for X25519: the low three bits of the first byte are
    // clear, and the top two bits of the last byte are 01.
    EXPECT_EQ(first.key->bytes()[0] & 7, 0);
    EXPECT_EQ(first.key->bytes()[31] & 0xC0, 0x40);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1);

    auto again = qk::load_or_create_key(path_);
    ASSERT_TRUE(again.key);
    EXPECT_EQ(again.key->bytes(), first.key->bytes());
}

TEST_F(KeyFile, ContentRules) {
    struct Case {
        std::string content;
        std::string result;
    };
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    // 64 digits plus "\r\n" make 66 bytes and pass; 67 bytes give the length error whatever they
    // hold. Texts of 63 or 65 digits stay under that limit and fail as keys instead.
    for (const auto& c : {Case{good, "ok"}, Case{good + "\r\n", "ok"}, Case{upper, "ok"},
                          Case{good + "\r\n ", "invalid network key length"},
                          Case{std::string(67, '0'), "invalid network key length"},
                          Case{good.substr(1), "invalid network key"}, Case{good + "0", "invalid network key"},
                          Case{good.substr(1) + "x", "invalid network key"}}) {
        write(c.content);
        EXPECT_EQ(load_error(), c.result) << c.content;
        fs::remove(path_);
    }
}

TEST_F(KeyFile, UnsafeFilesRefused) {
    write(good, 0644);
    EXPECT_EQ(load_error(), "unsafe key owner or permissions");

    std::string target = (dir_ / "real").string();
    fs::rename(path_, target);
    // The target gets a good mode, so the link itself is the one reason left to refuse.
    chmod(target.c_str(), 0600);
    fs::create_symlink(target, path_);
    EXPECT_EQ(load_error(), "unsafe key owner or permissions");
    // Removes the link and leaves its target.
    fs::remove(path_);

    fs::create_directory(path_);
    chmod(path_.c_str(), 0600);
    EXPECT_NE(load_error(), "ok");
    fs::remove(path_);

    // Without root the test stops here and is reported as skipped, after the checks above have
    // run.
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    write(good);
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(load_error(), "unsafe key owner or permissions");
}

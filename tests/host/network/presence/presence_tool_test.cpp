// The command-line face: the board check as the "cloudCheck" mode prints it, and the account
// carried from one computer's secret store to another's in a "join my account" code.
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/rendezvous/secret_stores.h"
#include "platform/secret_store/file_secret_store.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::host {
namespace {

std::string tool(const std::string& env, const std::string& arguments) {
    auto result = test::shell(env + " " + qm::test::buildPath(QM_PRESENCE_TOOL) + " " + arguments + " 2>&1; echo \"exit $?\"");
    return result.output;
}

TEST(PresenceTool, ChecksTheBoardFolderAndCarriesTheAccount) {
    test::TempDir dir;
    const std::string board = dir.file("board");
    std::filesystem::create_directory(board);
    const std::string clean = "env -u QUILLMERE_NOTE_BOARD XDG_CONFIG_HOME=" + dir.file("config") +
                              " XDG_DATA_HOME=" + dir.file("data");

    EXPECT_EQ(tool(clean + " QUILLMERE_NOTE_BOARD=" + board, "check"),
              "\u2713 note board: available\n\u2713 presence: written\n\u2713 presence: read back and opened\n"
              "\u2713 knock: written, read back and opened\n\u2713 push subscription: saved\n"
              "\u2713 test notes: deleted\nnote board check passed\nexit 0\n");
    EXPECT_TRUE(std::filesystem::is_empty(board));
    EXPECT_EQ(tool(clean + " QUILLMERE_NOTE_BOARD=off", "check"),
              "\u2717 note board check failed: No note board is set up.\nexit 1\n");
    EXPECT_TRUE(std::filesystem::is_empty(board));

    const std::string a = "XDG_DATA_HOME=" + dir.file("a"), b = "XDG_DATA_HOME=" + dir.file("b");
    // The first code makes the account's keys; the same code comes out again.
    auto exported = tool(a, "account-code");
    ASSERT_TRUE(exported.starts_with("quillmere-account:1:")) << exported;
    const std::string line = exported.substr(0, exported.find('\n'));
    EXPECT_EQ(tool(a, "account-code"), exported);
    secret_store::FileSecretStore storeA(dir.file("a/quillmere/secrets"));
    const auto key = rendezvous::SyncedKeyStore(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                                std::shared_ptr<secret_store::SecretStore>(&storeA, [](auto*) {}))
                         .load();
    ASSERT_TRUE(key);
    // Another computer, which had an account of its own, joins this one.
    ASSERT_TRUE(tool(b, "account-code").starts_with("quillmere-account:1:"));
    EXPECT_EQ(tool("echo '" + line + "' | " + b, "join-account"), "exit 0\n");
    EXPECT_EQ(tool(b, "account-code"), line + "\nexit 0\n");
    EXPECT_EQ(tool("echo nonsense | " + b, "join-account"),
              "quillmere-presence: This is not a \u201cjoin my account\u201d code.\nexit 1\n");
}

}  // namespace
}  // namespace qm::host

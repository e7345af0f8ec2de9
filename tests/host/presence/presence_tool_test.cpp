// The command-line face: the board check as the "cloudCheck" mode prints it, and the account
// network key carried from one computer's secret store to another's.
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

TEST(PresenceTool, ChecksTheBoardFolderAndCarriesTheAccountKey) {
    test::TempDir dir;
    const std::string board = dir.file("board");
    std::filesystem::create_directory(board);
    const std::string clean = "env -u QUILLMERE_NOTE_BOARD XDG_CONFIG_HOME=" + dir.file("config");

    EXPECT_EQ(tool(clean + " QUILLMERE_NOTE_BOARD=" + board, "check"),
              "\u2713 iCloud account: available\n\u2713 presence: written\n\u2713 presence: read back and opened\n"
              "\u2713 knock: written, read back and opened\n\u2713 push subscription: saved\n"
              "\u2713 test notes: deleted\niCloud check passed\nexit 0\n");
    EXPECT_TRUE(std::filesystem::is_empty(board));
    EXPECT_EQ(tool(clean, "check"), "\u2717 iCloud check failed: Not signed in to iCloud.\nexit 1\n");
    EXPECT_TRUE(std::filesystem::is_empty(board));

    const std::string a = "XDG_DATA_HOME=" + dir.file("a"), b = "XDG_DATA_HOME=" + dir.file("b");
    EXPECT_EQ(tool(a, "export-account-key"), "quillmere-presence: this computer holds no account network key yet\nexit 1\n");
    secret_store::FileSecretStore storeA(dir.file("a/quillmere/secrets"));
    const auto key = rendezvous::PresenceSecret::random();
    ASSERT_EQ(rendezvous::SyncedKeyStore(std::string(rendezvous::SyncedKeyStore::accountNetworkService),
                                         std::shared_ptr<secret_store::SecretStore>(&storeA, [](auto*) {}))
                  .save(key),
              0);
    auto exported = tool(a, "export-account-key");
    ASSERT_TRUE(exported.starts_with("quillmere-account-key:1:")) << exported;
    const std::string line = exported.substr(0, exported.find('\n'));
    EXPECT_EQ(tool("echo '" + line + "' | " + b, "import-account-key"), "exit 0\n");
    EXPECT_EQ(tool(b, "export-account-key"), line + "\nexit 0\n");
    EXPECT_EQ(tool("echo nonsense | " + b, "import-account-key"),
              "quillmere-presence: This is not an account network key.\nexit 1\n");
}

}  // namespace
}  // namespace qm::host

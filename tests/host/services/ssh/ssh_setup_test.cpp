#include "host/services/ssh/ssh_setup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/test_env.h"

namespace qm::host::ssh {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEKuxIueTKY5N9SQkLz5ooeFFyEY6NfrJBLQjMdWRD3X";
constexpr std::string_view rsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDJOfL0qsgVCZcx9aOrhkqhg2aJcdJ1UvKMWL4cxqZGYLJkvC3y6TUgJumXf8xA";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

mode_t modeOf(const fs::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

std::string marked(std::string_view device) { return std::string(ed) + " quillmere-device:" + std::string(device); }

// Port nothing listens on, and one a socket of ours does.
SSHSetupOptions probeAt(unsigned short port) { return {"/nonexistent", "127.0.0.1", port}; }

TEST(SSHSetup, FirstKeyCreatesThePrivateFolderAndFile) {
    test::TempDir home;
    const auto answer = info(std::string(ed) + " phone@comment", "FP1", home.path(), probeAt(1));
    EXPECT_TRUE(answer.keyInstalled);
    EXPECT_EQ(answer.problem, std::nullopt);
    EXPECT_FALSE(answer.remoteLogin);
    EXPECT_TRUE(answer.hostKeys.empty());
    EXPECT_EQ(answer.username, userName());
    ASSERT_TRUE(answer.hostName);
    EXPECT_TRUE(answer.hostName->ends_with(".local"));
    const fs::path folder = fs::path(home.path()) / ".ssh";
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "authorized_keys"), 0600u);
    EXPECT_EQ(readFile(folder / "authorized_keys"), marked("FP1") + "\n");

    // The same key again from the same device appends nothing.
    EXPECT_TRUE(info(std::string(ed), "FP1", home.path(), probeAt(1)).keyInstalled);
    EXPECT_EQ(readFile(folder / "authorized_keys"), marked("FP1") + "\n");
}

TEST(SSHSetup, RefusesKeysAndPlacesItMustNotTouch) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string key;
        std::string problem;
    };
    const Case cases[] = {
        {"rsa key", [](const fs::path& h) { writeFile(h / ".ssh/authorized_keys", "x\n"); }, std::string(rsa),
         std::string(ssh_text::badKey)},
        {"empty key", [](const fs::path&) {}, "", std::string(ssh_text::badKey)},
        {"linked folder",
         [](const fs::path& h) {
             fs::create_directories(h / "real");
             fs::create_directory_symlink(h / "real", h / ".ssh");
         },
         std::string(ed), std::string(ssh_text::notAFolder)},
        {"linked file",
         [](const fs::path& h) {
             writeFile(h / "elsewhere", "");
             fs::create_directories(h / ".ssh");
             fs::create_symlink(h / "elsewhere", h / ".ssh/authorized_keys");
         },
         std::string(ed), std::string(ssh_text::notAFile)},
        {"folder as file", [](const fs::path& h) { fs::create_directories(h / ".ssh/authorized_keys"); }, std::string(ed),
         std::string(ssh_text::notAFile)},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        c.prepare(home.path());
        const auto before = fs::exists(fs::path(home.path()) / ".ssh/authorized_keys")
                                ? fs::last_write_time(fs::path(home.path()) / ".ssh/authorized_keys")
                                : fs::file_time_type{};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto answer = info(c.key, "FP", home.path(), probeAt(1));
        EXPECT_FALSE(answer.keyInstalled) << c.name;
        EXPECT_EQ(answer.problem, c.problem) << c.name;
        if (fs::is_regular_file(fs::path(home.path()) / ".ssh/authorized_keys")) {
            EXPECT_EQ(fs::last_write_time(fs::path(home.path()) / ".ssh/authorized_keys"), before) << c.name;
        }
        EXPECT_EQ(readFile(fs::path(home.path()) / "elsewhere"), "") << c.name;
    }
}

TEST(SSHSetup, SharedKeysStayWithTheirOwners) {
    test::TempDir home;
    const fs::path file = fs::path(home.path()) / ".ssh/authorized_keys";

    // A user line with options whose quoted text looks like a key type: left exactly as it is.
    const std::string user = "command=\"x ssh-foo y\" " + std::string(ed) + " me@laptop";
    writeFile(file, "# mine\n" + user);  // no final line feed
    EXPECT_TRUE(info(std::string(ed), "FPA", home.path(), probeAt(1)).keyInstalled);
    EXPECT_EQ(readFile(file), "# mine\n" + user);
    EXPECT_TRUE(removeKeys(home.path(), "FPA"));
    EXPECT_EQ(readFile(file), "# mine\n" + user);

    // Device A's line is never re-marked for B; B gets a line of its own.
    writeFile(file, "# mine");
    ASSERT_TRUE(info(std::string(ed), "FPA", home.path(), probeAt(1)).keyInstalled);
    EXPECT_EQ(readFile(file), "# mine\n" + marked("FPA") + "\n");
    ASSERT_TRUE(info(std::string(ed), "FPB", home.path(), probeAt(1)).keyInstalled);
    EXPECT_EQ(readFile(file), "# mine\n" + marked("FPA") + "\n" + marked("FPB") + "\n");
    EXPECT_TRUE(removeKeys(home.path(), "FPA"));
    EXPECT_EQ(readFile(file), "# mine\n" + marked("FPB") + "\n");
    EXPECT_TRUE(removeKeys(home.path(), "FPB"));
    EXPECT_EQ(readFile(file), "# mine\n");
}

TEST(SSHSetup, RemovalKeepsEveryOtherByteModeAndNothingElseIsRewritten) {
    test::TempDir home;
    const fs::path file = fs::path(home.path()) / ".ssh/authorized_keys";
    const std::string other = "\n\n  # c\xff\xfe not utf-8 " + marked("FPA") + "\n" + std::string(rsa) + " x\n\n";
    writeFile(file, marked("FPA") + "\n" + other + marked("FPB") + "\n" + marked("FPC"), 0640);
    struct stat before{};
    ::stat(file.c_str(), &before);

    EXPECT_TRUE(removeKeys(home.path(), "nobody"));
    struct stat same{};
    ::stat(file.c_str(), &same);
    EXPECT_EQ(same.st_ino, before.st_ino);  // nothing to remove: not rewritten

    EXPECT_TRUE(removeKeys(home.path(), "FPA"));
    EXPECT_EQ(readFile(file), other + marked("FPB") + "\n" + marked("FPC"));
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_TRUE(removeKeysExcept(home.path(), [](std::string_view d) { return d == "FPB"; }));
    // The file had no final line feed and still has none.
    EXPECT_EQ(readFile(file), other + marked("FPB"));
    EXPECT_TRUE(removeAllKeys(home.path()));
    EXPECT_EQ(readFile(file), other.substr(0, other.size() - 1));
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "authorized_keys");  // no temporary file left
    }

    // Absent file: nothing to remove. A file that is no plain file: the removal fails.
    test::TempDir empty;
    EXPECT_TRUE(removeKeys(empty.path(), "FPA"));
    fs::create_directories(fs::path(empty.path()) / ".ssh/authorized_keys");
    EXPECT_FALSE(removeKeys(empty.path(), "FPA"));
}

TEST(SSHSetup, HostKeysAndRemoteLoginProbe) {
    test::TempDir folder;
    writeFile(fs::path(folder.path()) / "ssh_host_ed25519_key.pub", std::string(ed) + " root@host\n");
    writeFile(fs::path(folder.path()) / "ssh_host_ecdsa_key.pub", "onlyonefield\n");
    writeFile(fs::path(folder.path()) / "ssh_host_rsa_key.pub", std::string(rsa) + "\n");
    EXPECT_EQ(readHostKeys(folder.path()), (std::vector<std::string>{std::string(ed), std::string(rsa)}));
    EXPECT_EQ(readHostKey("dsa", folder.path()), std::nullopt);

    std::uint16_t port = 0;
    {
        test::LoopbackListener listener;
        ASSERT_TRUE(listener.ok());
        port = listener.port;
        EXPECT_TRUE(remoteLoginIsOn(probeAt(port)));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(remoteLoginIsOn(probeAt(port)));  // closed since
    EXPECT_FALSE(remoteLoginIsOn({"/", "192.0.2.1", 22}));  // nothing answers: gives up after 500 ms
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// The real sshd in a network namespace of the test's own, reading keys from the test's home.
TEST(SSHSetup, SshdAcceptsTheInstalledKeyUntilTheDeviceIsRemoved) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("sshd");
    QM_REQUIRE_PROGRAM("ssh");
    QM_REQUIRE_PROGRAM("ssh-keygen");
    test::TempDir home;
    const fs::path h = home.path();
    ASSERT_EQ(test::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (h / "key").string()}).exit_status, 0);
    std::string publicKey = readFile(h / "key.pub");
    publicKey.pop_back();  // the line feed
    writeFile(h / ".ssh/authorized_keys", "# user's own\n" + std::string(rsa) + " other\n");
    const std::string userLines = readFile(h / ".ssh/authorized_keys");

    const auto answer = info(publicKey, "FPSSH", h);
    ASSERT_TRUE(answer.keyInstalled) << answer.problem.value_or("");
    const auto keys = readHostKeys("/etc/ssh");
    EXPECT_EQ(answer.hostKeys, keys);

    std::string hostKeys;
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        const std::string path = std::string("/etc/ssh/ssh_host_") + type + "_key";
        if (fs::exists(path)) hostKeys += "HostKey " + path + "\n";
    }
    writeFile(h / "sshd_config", "Port 22\nListenAddress 127.0.0.1\n" + hostKeys + "AuthorizedKeysFile " +
                                     (h / ".ssh/authorized_keys").string() +
                                     "\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                     "PermitRootLogin prohibit-password\nUsePAM no\nPidFile none\n");
    // The login runs the user's own shell, which reads the user's start-up files: inside the
    // namespace's private mounts they are empty, so nothing of the machine's set-up runs.
    writeFile(h / "empty", "");
    const std::string login = "for f in .bashrc .profile .bash_profile .bash_login; do p=~" + userName() +
                              "/$f; [ -f $p ] && mount --bind " + (h / "empty").string() +
                              " $p; done; mkdir -p /run/sshd && /usr/sbin/sshd -D -e -f " + (h / "sshd_config").string() +
                              " & for i in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null && break; "
                              "sleep 0.1; done; ssh -i " + (h / "key").string() +
                              " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                              "-o LogLevel=ERROR " + userName() + "@127.0.0.1 echo logged-in; s=$?; kill %1; exit $s";

    {
        test::NetNamespace ns("ssh");
        ASSERT_TRUE(ns.ok());
        const auto result = ns.shell("bash -c '" + login + "'");
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_NE(result.output.find("logged-in"), std::string::npos) << result.output;
    }
    EXPECT_TRUE(removeKeys(h, "FPSSH"));
    EXPECT_EQ(readFile(h / ".ssh/authorized_keys"), userLines);
    {
        test::NetNamespace ns("ssh2");
        ASSERT_TRUE(ns.ok());
        const auto result = ns.shell("bash -c '" + login + "'");
        EXPECT_NE(result.exit_status, 0);
        EXPECT_NE(result.output.find("Permission denied (publickey)"), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace qm::host::ssh

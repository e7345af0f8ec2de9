#include "platform/install_location/install_location.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::install {
namespace {

TEST(InstallLocation, OnlyRootOwnedPrefixesCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned folders";
    EXPECT_TRUE(isInRootOwnedPrefix("/usr/bin/env"));
    EXPECT_FALSE(isInRootOwnedPrefix("/no/such/program"));

    // /tmp is writable by everyone: nothing under it counts, however its own folders are made.
    qm::test::TempDir dir;
    const std::string program = dir.file("quillmere-host");
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_FALSE(isInRootOwnedPrefix(program));

    // Under a root-owned folder: a group-writable folder or file, or another owner, does not count.
    // /run is root's and volatile: the test's folder there goes with the next boot at the latest.
    const std::string base = "/run/qm-install-test-" + std::to_string(::getpid());
    std::filesystem::create_directories(base + "/bin");
    ::chmod(base.c_str(), 0755);
    ::chmod((base + "/bin").c_str(), 0755);
    const std::string installed = base + "/bin/quillmere-host";
    std::ofstream(installed) << "#!/bin/sh\n";
    ::chmod(installed.c_str(), 0755);
    if (!isInRootOwnedPrefix("/run")) {
        std::filesystem::remove_all(base);
        GTEST_SKIP() << "/run is not root's alone here";
    }
    {
        EXPECT_TRUE(isInRootOwnedPrefix(installed));
        ::chmod((base + "/bin").c_str(), 0775);
        EXPECT_FALSE(isInRootOwnedPrefix(installed));
        ::chmod((base + "/bin").c_str(), 0755);
        ASSERT_EQ(::chown(installed.c_str(), 1000, 1000), 0);
        EXPECT_FALSE(isInRootOwnedPrefix(installed));
        // A link from a safe place to an unsafe file is judged by where it leads.
        std::filesystem::create_symlink(program, base + "/bin/link");
        EXPECT_FALSE(isInRootOwnedPrefix(base + "/bin/link"));
    }
    std::filesystem::remove_all(base);
}

TEST(InstallLocation, AFolderOnlyRootChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned folders";
    // Under /tmp, sticky and writable by all: a folder of root's that only root writes counts.
    qm::test::TempDir dir;
    const std::string spool = dir.file("spool");
    std::filesystem::create_directories(spool);
    ::chmod(spool.c_str(), 0700);
    EXPECT_TRUE(onlyRootChanges(spool));
    // A folder of root's that others may write, or of another owner, does not; nor does one whose
    // folder above others may write without the sticky bit, nor what is not a folder.
    ::chmod(spool.c_str(), 0770);
    EXPECT_FALSE(onlyRootChanges(spool));
    ::chmod(spool.c_str(), 0700);
    ASSERT_EQ(::chown(spool.c_str(), 1000, 1000), 0);
    EXPECT_FALSE(onlyRootChanges(spool));
    ASSERT_EQ(::chown(spool.c_str(), 0, 0), 0);
    const std::string inner = spool + "/inner";
    std::filesystem::create_directories(inner);
    ::chmod(inner.c_str(), 0700);
    EXPECT_TRUE(onlyRootChanges(inner));
    ::chmod(spool.c_str(), 0777);
    EXPECT_FALSE(onlyRootChanges(inner));
    ::chmod(spool.c_str(), 01777);
    EXPECT_TRUE(onlyRootChanges(inner));
    std::ofstream(spool + "/file") << "x";
    EXPECT_FALSE(onlyRootChanges(spool + "/file"));
    EXPECT_FALSE(onlyRootChanges(spool + "/none"));
    ::chmod(spool.c_str(), 0700);
}

}  // namespace
}  // namespace qm::install

// The update feed's format and checks, and the order of package versions.
#include "kit/updates/https_download.h"
#include "kit/updates/package_file.h"
#include "kit/updates/package_version.h"
#include "kit/updates/update_feed.h"

#include "kit/coding/base64.h"
#include "platform/crypto/digests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace qm::updates {
namespace {

crypto::Key32 seed(std::uint8_t fill) {
    crypto::Key32 key{};
    key.fill(fill);
    return key;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PackageVersion, OrdersAsDebianDoes) {
    struct Row {
        const char* a;
        const char* b;
        int order;
    } rows[] = {
        {"1.0", "1.0", 0},       {"1.0", "1.1", -1},       {"1.10", "1.9", 1},      {"1.0~rc1", "1.0", -1},
        {"1.0", "1.0+deb1", -1}, {"1.0-1", "1.0-2", -1},   {"1.0-10", "1.0-9", 1},  {"1:0.1", "9.9", 1},
        {"0.1.0", "0.1", 1},     {"1.0a", "1.0+", -1},     {"1.01", "1.1", 0},      {"2.0", "10.0", -1},
        {"1.0~~", "1.0~", -1},   {"1.0-1", "1.0", 1},      {"0:1.0", "1.0", 0},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(validPackageVersion(row.a)) << row.a;
        ASSERT_TRUE(validPackageVersion(row.b)) << row.b;
        const int order = comparePackageVersions(row.a, row.b);
        EXPECT_EQ((order > 0) - (order < 0), row.order) << row.a << " vs " << row.b;
        EXPECT_EQ(-((order > 0) - (order < 0)), (comparePackageVersions(row.b, row.a) > 0) - (comparePackageVersions(row.b, row.a) < 0));
    }
    for (const char* bad : {"", "a1.0", "1.0 ", "1:", ":1.0", "1.0-", "1.0/2", "x:1.0", "1.0-a-b c", "../1"})
        EXPECT_FALSE(validPackageVersion(bad)) << bad;
}

// The versions builds carry (scripts/version): a release, then builds after it by commit date and
// on one day by commit count (as numbers, not text), then the next release; the commit id decides
// only between builds of one day and count.
TEST(PackageVersion, OrdersBuildsAsTheirHistory) {
    const std::vector<const char*> ascending = {
        "0.1.0",
        "0.1.0+git20261228.1129.g8c826cc",
        "0.1.0+git20261229.0.g2d4ace8",  // a shallow clone's: no count
        "0.1.0+git20261229.999.gffffff0",
        "0.1.0+git20261229.1254.g427acce",
        "0.1.0+git20261229.1255.g2d4ace8",
        "0.1.0+git20261229.1255.g2d4ace9",
        "0.1.0+git20261230.12.g0000000",
        "0.1.0+git20270101.1300.g1111111",
        "0.1.1",
        "0.1.1+git20270102.1301.g2222222",
        "0.2.0",
        "1.0.0",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        ASSERT_TRUE(validPackageVersion(ascending[i])) << ascending[i];
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const int order = comparePackageVersions(ascending[i], ascending[j]);
            EXPECT_EQ((order > 0) - (order < 0), (i > j) - (i < j)) << ascending[i] << " vs " << ascending[j];
        }
    }
}

struct Publisher {
    crypto::Key32 secret = seed(7);
    crypto::Key32 key = crypto::ed25519_public(secret);
    std::string package = "a package's bytes";

    Release release() const {
        Release r;
        r.version = "2.0";
        r.displayVersion = "2.0";
        r.package = "https://updates.test/quillmere-host_2.0_amd64.deb";
        r.size = package.size();
        r.sha256 = crypto::sha256_hex(bytesOf(package));
        const auto signature = signPackage(bytesOf(package), secret);
        r.packageSignature.assign(signature.begin(), signature.end());
        return r;
    }
};

TEST(UpdateFeed, ReadsOnlyASoundReleaseSignedWithTheKey) {
    const Publisher publisher;
    const auto feed = writeFeed(publisher.release(), publisher.secret);
    const auto read = readFeed(feed, publisher.key);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, publisher.release());

    // Another key, a changed byte of the release, a feed that is not one.
    EXPECT_EQ(readFeed(feed, crypto::ed25519_public(seed(8))).error(), FeedProblem::badSignature);
    auto envelope = *coding::decode<SignedFeed>(feed);
    envelope.release[12] ^= 1;
    EXPECT_EQ(readFeed(*coding::encode(envelope), publisher.key).error(), FeedProblem::badSignature);
    EXPECT_EQ(readFeed(bytesOf("{\"release\": 5}"), publisher.key).error(), FeedProblem::unreadable);
    EXPECT_EQ(readFeed(std::vector<std::uint8_t>(largestFeed + 1, ' '), publisher.key).error(), FeedProblem::unreadable);

    // Signed, but not a release this program takes.
    const std::function<void(Release&)> spoil[] = {
        [](Release& r) { r.version = "two"; },
        [](Release& r) { r.displayVersion.clear(); },
        [](Release& r) { r.package = "http://updates.test/p.deb"; },
        [](Release& r) { r.size = 0; },
        [](Release& r) { r.size = largestPackage + 1; },
        [](Release& r) { r.sha256 = std::string(64, 'G'); },
        [](Release& r) { r.packageSignature.resize(10); },
    };
    for (std::size_t i = 0; i < std::size(spoil); ++i) {
        Release bad = publisher.release();
        spoil[i](bad);
        EXPECT_EQ(readFeed(writeFeed(bad, publisher.secret), publisher.key).error(), FeedProblem::badRelease) << i;
    }
    EXPECT_EQ(problemText(FeedProblem::badSignature), "The update feed is not signed with the update key.");
}

TEST(UpdateFeed, APackageMustMatchItsReleaseAndBeSigned) {
    const Publisher publisher;
    const Release release = publisher.release();
    EXPECT_EQ(checkPackage(bytesOf(publisher.package), release, publisher.key), std::nullopt);
    std::string changed = publisher.package;
    changed[0] ^= 1;
    EXPECT_EQ(checkPackage(bytesOf(changed), release, publisher.key), PackageProblem::digestMismatch);
    EXPECT_EQ(checkPackage(bytesOf(publisher.package + "x"), release, publisher.key), PackageProblem::wrongSize);
    // Digest right, signature by another key.
    Release other = release;
    const auto signature = signPackage(bytesOf(publisher.package), seed(9));
    other.packageSignature.assign(signature.begin(), signature.end());
    EXPECT_EQ(checkPackage(bytesOf(publisher.package), other, publisher.key), PackageProblem::badSignature);

    EXPECT_EQ(readPublicKey(coding::base64Encode(publisher.key)), publisher.key);
    EXPECT_FALSE(readPublicKey("k"));
    EXPECT_FALSE(readPublicKey(coding::base64Encode(std::vector<std::uint8_t>(31, 1))));
}

// A package file is checked as it is read, and copied as it is read when asked.
TEST(UpdateFeed, APackageFileIsCheckedAndCopiedPieceByPiece) {
    Publisher publisher;
    publisher.package.resize(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < publisher.package.size(); ++i) publisher.package[i] = char(i * 7919 >> 5);
    const Release release = publisher.release();
    char folder[] = "/tmp/qm-package-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string source = std::string(folder) + "/package.deb", target = std::string(folder) + "/copy.deb";
    const auto write = [&](const std::string& bytes) {
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(fd);
    };
    // What the check says, and how many bytes reached the copy.
    const auto check = [&]() -> std::pair<std::optional<PackageFileProblem>, off_t> {
        const int from = ::open(source.c_str(), O_RDONLY);
        const int copy = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto problem = checkPackageFile(from, release, publisher.key, copy);
        ::close(from);
        ::close(copy);
        struct stat copied{};
        ::stat(target.c_str(), &copied);
        return {problem, copied.st_size};
    };

    write(publisher.package);
    auto [problem, copied] = check();
    EXPECT_FALSE(problem) << problem->text();
    EXPECT_EQ(copied, off_t(publisher.package.size()));
    std::string altered = publisher.package;
    altered[2'000'000] ^= 1;
    write(altered);
    std::tie(problem, copied) = check();
    ASSERT_TRUE(problem && problem->problem);
    EXPECT_EQ(*problem->problem, PackageProblem::digestMismatch);
    EXPECT_EQ(problem->text(), "The downloaded update does not match the feed's digest.");
    // A longer file is given up at the first piece past the size.
    write(publisher.package + std::string(1 << 20, 'x'));
    std::tie(problem, copied) = check();
    ASSERT_TRUE(problem && problem->problem);
    EXPECT_EQ(*problem->problem, PackageProblem::wrongSize);
    EXPECT_LE(copied, off_t(publisher.package.size()));
    write(publisher.package.substr(1));
    EXPECT_EQ(check().first->problem, PackageProblem::wrongSize);
    // Without a copy, and from something that cannot be read.
    write(publisher.package);
    const int from = ::open(source.c_str(), O_RDONLY);
    EXPECT_FALSE(checkPackageFile(from, release, publisher.key));
    ::close(from);
    const auto unreadable = checkPackageFile(-1, release, publisher.key);
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->problem);
    EXPECT_EQ(unreadable->text(), "The downloaded update could not be read: Bad file descriptor.");
    std::filesystem::remove_all(folder);
}

TEST(HttpsAddress, TakesOnlyHttpsAddresses) {
    const auto plain = readHttpsAddress("https://updates.example.org/feed.json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "updates.example.org");
    EXPECT_EQ(plain->port, "443");
    EXPECT_EQ(plain->target, "/feed.json");
    EXPECT_FALSE(plain->hostIsAddress);
    const auto v6 = readHttpsAddress("HTTPS://[::1]:8443?x=1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, "8443");
    EXPECT_EQ(v6->target, "/?x=1");
    EXPECT_TRUE(v6->hostIsAddress);
    for (const char* bad : {"http://updates.example.org/feed", "https://", "https://user@host/feed", "https://host:/x",
                            "https://host:99999999/x", "https://host/a b", "https://host/feed#part", "https://[name]/x",
                            "ftp://host/x"})
        EXPECT_FALSE(readHttpsAddress(bad)) << bad;
    const auto refused = downloadText("http://127.0.0.1:1/feed", {1024, std::chrono::seconds(1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The address is not an https:// address.");
}

}  // namespace
}  // namespace qm::updates

// The update feed: the newest release of Quillmere Host as its publisher describes it, signed
// with the publisher's Ed25519 key, and the checks a downloaded package must pass before it is
// handed to the installer. Formats and checks only: no I/O. Any thread (a PackageCheck: one at
// a time).
//
// The feed is a JSON object {"release": <Base64 of the release's JSON>, "signature": <Base64 of
// the Ed25519 signature of feedContext followed by those release bytes>}. The release names its
// "version" (a package version), "displayVersion", the "package" address (https://), the
// package's "size" in bytes, its "sha256" (64 hex digits) and "packageSignature" (Base64 of the
// Ed25519 signature of packageContext followed by the package's bytes).
#pragma once

#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "platform/crypto/crypto.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::updates {

inline constexpr std::string_view feedContext = "Quillmere update feed v1\n";
inline constexpr std::string_view packageContext = "Quillmere update package v1\n";
// The largest feed read and the largest package downloaded.
inline constexpr std::size_t largestFeed = 64 * 1024;
inline constexpr std::uint64_t largestPackage = 512ull * 1024 * 1024;

struct SignedFeed {
    coding::Bytes release;
    coding::Bytes signature;

    static constexpr std::string_view codingName = "SignedFeed";
    static constexpr auto codingFields() {
        using Self = SignedFeed;
        return coding::fieldList(QM_FIELD("release", release), QM_FIELD("signature", signature));
    }
    QM_RECORD_EQUALITY(SignedFeed)
};

struct Release {
    std::string version;
    std::string displayVersion;
    std::string package;
    std::uint64_t size = 0;
    std::string sha256;
    coding::Bytes packageSignature;

    static constexpr std::string_view codingName = "Release";
    static constexpr auto codingFields() {
        using Self = Release;
        return coding::fieldList(QM_FIELD("version", version), QM_FIELD("displayVersion", displayVersion),
                                 QM_FIELD("package", package), QM_FIELD("size", size), QM_FIELD("sha256", sha256),
                                 QM_FIELD("packageSignature", packageSignature));
    }
    QM_RECORD_EQUALITY(Release)
};

enum class FeedProblem {
    unreadable,    // not a feed at all
    badSignature,  // not signed with the update key
    badRelease,    // signed, but its release is not one this program can take
};

enum class PackageProblem {
    wrongSize,
    digestMismatch,
    badSignature,
};

// The texts the updater logs and shows for each problem.
std::string_view problemText(FeedProblem problem);
std::string_view problemText(PackageProblem problem);

// A 32-byte Ed25519 public key written in Base64; nothing for anything else.
std::optional<crypto::Key32> readPublicKey(std::string_view base64);

// The release the feed describes, when the feed is signed with `key` and its release is sound:
// a valid package version, a display version, an https:// package address, a size within
// largestPackage, a digest of 64 hex digits and a 64-byte package signature.
Expected<Release, FeedProblem> readFeed(std::span<const std::uint8_t> feed, const crypto::Key32& key);

// The checks of a package's bytes against its release, made as the bytes come in pieces, so
// that no package is ever held whole: its size, its SHA-256 and its signature.
class PackageCheck {
public:
    PackageCheck(const Release& release, const crypto::Key32& key);
    ~PackageCheck();
    PackageCheck(const PackageCheck&) = delete;
    PackageCheck& operator=(const PackageCheck&) = delete;

    // The next piece; false once more bytes came than the release's size (they are not looked at).
    bool update(std::span<const std::uint8_t> piece);
    // What is wrong with the bytes fed, or nothing; ends the check.
    std::optional<PackageProblem> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The checks of a whole package's bytes against its release.
std::optional<PackageProblem> checkPackage(std::span<const std::uint8_t> package, const Release& release,
                                           const crypto::Key32& key);

// What a publisher writes: the signed feed for a release and its package (tests use it too).
crypto::Signature64 signPackage(std::span<const std::uint8_t> package, const crypto::Key32& seed);
coding::Bytes writeFeed(const Release& release, const crypto::Key32& seed);

}  // namespace qm::updates

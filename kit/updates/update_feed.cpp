/*
 * Reads and writes the signed update feed, and checks packages against the release it names. A
 * feed is an envelope of encoded release bytes and a signature over them; once that signature
 * holds, the release's size, digest and package signature become what PackageCheck measures the
 * package by. Signing and checking must put the same context text before the bytes, or no
 * signature verifies. Packages can be checked piece by piece or in one call, with the same
 * verdicts.
 */
#include "kit/updates/update_feed.h"

#include "kit/coding/base64.h"
#include "kit/updates/package_version.h"
#include "platform/crypto/digests.h"
#include "platform/crypto/ed25519_stream.h"
#include "platform/crypto/sha256_stream.h"

#include <algorithm>

namespace qm::updates {

namespace {

// Builds a full copy of the bytes behind the context. PackageCheck avoids that copy by feeding the
// context to its stream verifier first.
coding::Bytes withContext(std::string_view context, std::span<const std::uint8_t> bytes) {
    coding::Bytes message(context.begin(), context.end());
    message.insert(message.end(), bytes.begin(), bytes.end());
    return message;
}

bool verify(std::string_view context, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
            const crypto::Key32& key) {
    // The length comes from decoded data, and copying more than 64 bytes would run past the fixed
    // array.
    if (signature.size() != 64) return false;
    crypto::Signature64 sig{};
    std::copy(signature.begin(), signature.end(), sig.begin());
    return crypto::ed25519_verify(key, withContext(context, bytes), sig);
}

// True for an empty text as well; readFeed checks the length itself.
bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string_view problemText(FeedProblem problem) {
    switch (problem) {
        case FeedProblem::unreadable: return "The update feed could not be read.";
        case FeedProblem::badSignature: return "The update feed is not signed with the update key.";
        case FeedProblem::badRelease: return "The update feed names a release that cannot be installed.";
    }
    // Reached only for a value outside the enumerators; the text is then empty.
    return {};
}

std::string_view problemText(PackageProblem problem) {
    switch (problem) {
        case PackageProblem::wrongSize: return "The downloaded update is not the size the feed gives.";
        case PackageProblem::digestMismatch: return "The downloaded update does not match the feed's digest.";
        case PackageProblem::badSignature: return "The downloaded update is not signed with the update key.";
    }
    return {};
}

std::optional<crypto::Key32> readPublicKey(std::string_view base64) {
    const auto bytes = coding::base64Decode(base64);
    // Anything but exactly 32 decoded bytes gives no key, so the copy below fits.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Expected<Release, FeedProblem> readFeed(std::span<const std::uint8_t> feed, const crypto::Key32& key) {
    if (feed.size() > largestFeed) return unexpected(FeedProblem::unreadable);
    const auto envelope = coding::decode<SignedFeed>(feed);
    if (!envelope) return unexpected(FeedProblem::unreadable);
    // The signature is checked over the bytes as received, before they are decoded as a release,
    // so the release's fields are never looked at unless the key's holder signed them.
    if (!verify(feedContext, envelope->release, envelope->signature, key)) return unexpected(FeedProblem::badSignature);
    auto release = coding::decode<Release>(envelope->release);
    if (!release) return unexpected(FeedProblem::badRelease);
    // Later code leans on these limits: comparing versions needs a valid one, and the digest is
    // compared as text with lowercase hex, so uppercase digits would never match.
    const bool sound = validPackageVersion(release->version) && !release->displayVersion.empty() &&
                       release->displayVersion.size() <= 64 && release->package.rfind("https://", 0) == 0 &&
                       release->size > 0 && release->size <= largestPackage && release->sha256.size() == 64 &&
                       isLowerHex(release->sha256) && release->packageSignature.size() == 64;
    if (!sound) return unexpected(FeedProblem::badRelease);
    return std::move(*release);
}

// What is known of the package so far: `expected` and `sha256` come from the release, the rest
// grows with each piece. `signature` stays empty when the release's signature is not 64 bytes
// long, and finish() then reports badSignature.
struct PackageCheck::State {
    std::uint64_t expected = 0;
    std::uint64_t seen = 0;
    std::string sha256;
    crypto::Sha256Stream digest;
    std::optional<crypto::Ed25519StreamVerifier> signature;
};

PackageCheck::PackageCheck(const Release& release, const crypto::Key32& key) : state_(std::make_unique<State>()) {
    state_->expected = release.size;
    state_->sha256 = release.sha256;
    if (release.packageSignature.size() == 64) {
        crypto::Signature64 sig{};
        std::copy(release.packageSignature.begin(), release.packageSignature.end(), sig.begin());
        state_->signature.emplace(key, sig);
        // The context must go in before the first piece, to match the message signPackage signs.
        state_->signature->update(std::span(reinterpret_cast<const std::uint8_t*>(packageContext.data()), packageContext.size()));
    }
}

// Defined here because destroying the state needs the full definition of State.
PackageCheck::~PackageCheck() = default;

bool PackageCheck::update(std::span<const std::uint8_t> piece) {
    // Counted even when the piece is refused, so `seen` stays above `expected` and a later
    // finish() still reports wrongSize. The refused piece reaches neither the digest nor the
    // signature.
    state_->seen += piece.size();
    if (state_->seen > state_->expected) return false;
    state_->digest.update(piece);
    if (state_->signature) state_->signature->update(piece);
    return true;
}

std::optional<PackageProblem> PackageCheck::finish() {
    // The order decides which problem is named: a short package is wrongSize, although its digest
    // and signature would fail too.
    if (state_->seen != state_->expected) return PackageProblem::wrongSize;
    if (crypto::hex_lower(state_->digest.digest()) != state_->sha256) return PackageProblem::digestMismatch;
    if (!state_->signature || !state_->signature->verify()) return PackageProblem::badSignature;
    return std::nullopt;
}

std::optional<PackageProblem> checkPackage(std::span<const std::uint8_t> package, const Release& release,
                                           const crypto::Key32& key) {
    if (package.size() != release.size) return PackageProblem::wrongSize;
    PackageCheck check(release, key);
    // The result can be ignored, since the size was compared above and a single piece of that size
    // cannot exceed it.
    check.update(package);
    return check.finish();
}

// `seed` is the secret signing half; the checking functions take the public key, though both have
// the type Key32.
crypto::Signature64 signPackage(std::span<const std::uint8_t> package, const crypto::Key32& seed) {
    return crypto::ed25519_sign(seed, withContext(packageContext, package));
}

coding::Bytes writeFeed(const Release& release, const crypto::Key32& seed) {
    SignedFeed feed;
    // The encoded bytes are signed and stored as they are, so a reader verifies exactly these and
    // need not encode the release again.
    feed.release = *coding::encode(release);
    const auto signature = crypto::ed25519_sign(seed, withContext(feedContext, feed.release));
    feed.signature.assign(signature.begin(), signature.end());
    return *coding::encode(feed);
}

}  // namespace qm::updates

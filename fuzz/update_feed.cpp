// The update feed as the updater reads it from the network. The first byte picks what the rest
// is: a feed as it arrives (checked against a fixed key), a release that the target signs with
// that key first (so hostile releases reach every check behind the signature), two package
// versions split at the first newline, a key, signature and message checked in pieces, or an
// address the download would take apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kit/updates/https_address.h"
#include "kit/updates/package_version.h"
#include "kit/updates/update_feed.h"
#include "platform/crypto/ed25519_stream.h"

#include <algorithm>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const qm::crypto::Key32& seed() {
    static const qm::crypto::Key32 value = [] {
        qm::crypto::Key32 key{};
        key.fill(0x42);
        return key;
    }();
    return value;
}

const qm::crypto::Key32& publicKey() {
    static const qm::crypto::Key32 key = qm::crypto::ed25519_public(seed());
    return key;
}

void checkRelease(const qm::updates::Release& release) {
    check(qm::updates::validPackageVersion(release.version));
    check(qm::updates::comparePackageVersions(release.version, release.version) == 0);
    check(qm::updates::readHttpsAddress(release.package).has_value() || release.package.rfind("https://", 0) == 0);
    check(release.size > 0 && release.size <= qm::updates::largestPackage && release.sha256.size() == 64);
    // A package of other bytes never passes.
    const std::uint8_t empty = 0;
    check(qm::updates::checkPackage(std::span(&empty, 0), release, publicKey()).has_value());
}

void arriving(std::span<const std::uint8_t> feed) {
    const auto release = qm::updates::readFeed(feed, publicKey());
    if (release) checkRelease(*release);
}

void signedRelease(std::span<const std::uint8_t> json) {
    qm::updates::SignedFeed feed;
    feed.release.assign(json.begin(), json.end());
    std::vector<std::uint8_t> message(qm::updates::feedContext.begin(), qm::updates::feedContext.end());
    message.insert(message.end(), json.begin(), json.end());
    const auto signature = qm::crypto::ed25519_sign(seed(), message);
    feed.signature.assign(signature.begin(), signature.end());
    const auto encoded = qm::coding::encode(feed);
    check(encoded.has_value());
    arriving(*encoded);
}

void versions(std::string_view text) {
    const auto newline = text.find('\n');
    const auto a = text.substr(0, newline);
    const auto b = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!qm::updates::validPackageVersion(a) || !qm::updates::validPackageVersion(b)) return;
    const int ab = qm::updates::comparePackageVersions(a, b);
    const int ba = qm::updates::comparePackageVersions(b, a);
    check((ab > 0) == (ba < 0) && (ab == 0) == (ba == 0));
}

// A key, a signature and a message in pieces, as a package's signature is checked while it is
// read: what the check over pieces takes, the whole-message check takes too; a signature made
// with the fixed key over the same bytes is taken in any pieces.
void pieces(std::span<const std::uint8_t> data) {
    if (data.size() < 97) return;
    qm::crypto::Key32 key{};
    qm::crypto::Signature64 signature{};
    std::copy(data.begin() + 1, data.begin() + 33, key.begin());
    std::copy(data.begin() + 33, data.begin() + 97, signature.begin());
    const auto message = data.subspan(97);
    const std::size_t split = message.empty() ? 0 : data[0] % (message.size() + 1);
    const auto streamed = [&](const qm::crypto::Key32& k, const qm::crypto::Signature64& s) {
        qm::crypto::Ed25519StreamVerifier verifier(k, s);
        verifier.update(message.first(split));
        verifier.update(message.subspan(split));
        return verifier.verify();
    };
    if (streamed(key, signature)) check(qm::crypto::ed25519_verify(key, message, signature));
    check(streamed(publicKey(), qm::crypto::ed25519_sign(seed(), message)));
}

void address(std::string_view text) {
    const auto parsed = qm::updates::readHttpsAddress(text);
    if (parsed) check(!parsed->host.empty() && !parsed->port.empty() && !parsed->target.empty() && parsed->target[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 5) {
    case 0: arriving(rest); break;
    case 1: signedRelease(rest); break;
    case 2: versions(text); break;
    case 4: pieces(rest); break;
    default: address(text); break;
    }
    return 0;
}

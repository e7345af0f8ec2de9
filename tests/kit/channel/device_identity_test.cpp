/*
 * Checks how a device identity follows from its private key and how the store keeps that key
 * between runs. The identity tests use published vectors; the store tests run over a temporary
 * directory or over an in-memory store that can be told to fail. They also look into the backing
 * store directly, because a key that was replaced, or written when it should not be, need not show
 * in the returned result.
 */
#include "kit/channel/device_identity.h"
#include "kit/channel/identity_store.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/secret_store/memory_secret_store.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm::channel {
namespace {

namespace fs = std::filesystem;
namespace ss = secret_store;

// Tests reach behind IdentityStore through this key, so it has to name the very item the store
// uses for the service name given in freshStore(). Otherwise the damaged-item test would damage
// something the store does not read.
const ss::ItemKey identityItem{"app.quillmere.host", "device-identity", ""};

// Gives nullopt both for success and for an error of another kind, so comparing it with an
// expected KeychainError fails in either case.
template <class E>
std::optional<KeychainError> keychainError(const E& result) {
    if (result) return std::nullopt;
    if (const auto* k = std::get_if<KeychainError>(&result.error())) return *k;
    return std::nullopt;
}

TEST(ChannelDeviceIdentity, FingerprintIsFirstEightDigestBytesInLowerHex) {
    // SHA-256 of 32 zero bytes begins 66687aadf862bd77; of nothing, e3b0c44298fc1c14.
    EXPECT_EQ(DeviceIdentity::fingerprint(crypto::Bytes(32, 0)), "66687aadf862bd77");
    EXPECT_EQ(DeviceIdentity::fingerprint({}), "e3b0c44298fc1c14");

    // RFC 8032 test 1: the identity of a known seed has that seed's public key.
    const crypto::Bytes seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    auto identity = DeviceIdentity::fromRawPrivateKey(seed, "Mac");
    ASSERT_TRUE(identity);
    // The first and last bytes are enough to recognise the RFC's public key.
    EXPECT_EQ(identity->publicKey()[0], 0xd7);
    EXPECT_EQ(identity->publicKey()[31], 0x1a);
    // The fingerprint is taken over the public key, so a peer that knows only that key can compute
    // the same 16 digits.
    EXPECT_EQ(identity->fingerprint(), DeviceIdentity::fingerprint(identity->publicKey()));
    EXPECT_EQ(identity->fingerprint().size(), 16u);
    EXPECT_FALSE(identity->invitePairing || identity->healthProbe || identity->desktopSession);

    // 31 and 33 sit on either side of the one valid length. 64, the length of a seed joined to its
    // public key, is refused too and not cut down to 32.
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        auto bad = DeviceIdentity::fromRawPrivateKey(crypto::Bytes(size, 1), "Mac");
        ASSERT_FALSE(bad) << size;
        EXPECT_EQ(bad.error(), CryptoError::incorrectKeySize);
    }
}

class ChannelIdentityStoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qm-identity-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in pattern, so root_ can only be
        // taken from it after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // A fresh store object over the same directory stands for a new run of the program.
    IdentityStore freshStore() const {
        return IdentityStore("app.quillmere.host", std::make_shared<ss::FileSecretStore>(root_ / "secrets"));
    }

    fs::path root_;
};

TEST_F(ChannelIdentityStoreFile, IdentitySurvivesRestartAndNameIsNotStored) {
    auto first = freshStore().loadOrCreateIdentity("Mac");
    ASSERT_TRUE(first);
    ss::FileSecretStore files(root_ / "secrets");
    const ss::ReadResult item = files.read(identityItem);
    ASSERT_EQ(item.status, ss::status_success);
    // The item is the bare 32-byte private key with no room for a name, which is why each load
    // takes the name from its caller.
    EXPECT_EQ(item.data.size(), 32u);

    auto second = freshStore().loadOrCreateIdentity("Other name");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->publicKey(), first->publicKey());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
    EXPECT_EQ(second->name(), "Other name");

    auto existing = freshStore().loadExistingIdentity("Mac");
    // Two layers: the outer one says whether the store could be read, the inner one whether an
    // identity was there.
    ASSERT_TRUE(existing && existing->has_value());
    EXPECT_EQ((*existing)->publicKey(), first->publicKey());
}

TEST_F(ChannelIdentityStoreFile, DamagedItemIsReportedAndLeftInPlace) {
    ss::FileSecretStore files(root_ / "secrets");
    // The empty item matters most: it counts as damaged and not as absent, or loadOrCreateIdentity
    // would put a new key in its place and the device would change its fingerprint.
    for (std::size_t size : {31u, 33u, 0u}) {
        const crypto::Bytes damaged(size, 0x5A);
        ASSERT_EQ(files.write(identityItem, damaged), ss::status_success);
        auto loaded = freshStore().loadOrCreateIdentity("Mac");
        ASSERT_FALSE(loaded) << size;
        EXPECT_EQ(std::get<CryptoError>(loaded.error()), CryptoError::incorrectKeySize);
        EXPECT_FALSE(freshStore().loadExistingIdentity("Mac"));
        // Read again after both kinds of load, so neither may have repaired, deleted or rewritten
        // the item.
        const ss::ReadResult after = files.read(identityItem);
        ASSERT_EQ(after.status, ss::status_success);
        EXPECT_EQ(crypto::Bytes(after.data.view().begin(), after.data.view().end()), damaged);
    }
}

TEST(ChannelIdentityStore, LoadExistingOnEmptyStoreWritesNothing) {
    auto memory = std::make_shared<ss::MemorySecretStore>();
    IdentityStore store("app.quillmere.host", memory);
    auto existing = store.loadExistingIdentity("Mac");
    ASSERT_TRUE(existing);
    // Having no identity yet is a success with an empty value, not an error.
    EXPECT_FALSE(existing->has_value());
    EXPECT_EQ(memory->itemCount(), 0u);
}

TEST(ChannelIdentityStore, StoreFailuresCarryTheirStatus) {
    auto memory = std::make_shared<ss::MemorySecretStore>();
    IdentityStore store("app.quillmere.host", memory);

    memory->failReads(ss::status_interaction_not_allowed);
    EXPECT_EQ(keychainError(store.loadOrCreateIdentity("Mac")), KeychainError{ss::status_interaction_not_allowed});
    EXPECT_EQ(keychainError(store.loadExistingIdentity("Mac")), KeychainError{ss::status_interaction_not_allowed});
    EXPECT_EQ(memory->itemCount(), 0u) << "a failed read must not lead to a new key";
    memory->failReads(0);

    memory->failWrites(ss::status_io);
    // Nothing is stored yet, so this call gets as far as writing a new key. It must return the
    // write error and not an identity that the next run could not load.
    EXPECT_EQ(keychainError(store.loadOrCreateIdentity("Mac")), KeychainError{ss::status_io});
    memory->failWrites(0);
    auto created = store.loadOrCreateIdentity("Mac");
    ASSERT_TRUE(created);
}

TEST(ChannelIdentityStore, ShareIdentityCopiesTheStoredKeyOnce) {
    auto memory = std::make_shared<ss::MemorySecretStore>();
    IdentityStore store("app.quillmere.host", memory);
    // With no identity to copy, sharing fails and does not create one.
    EXPECT_FALSE(store.shareIdentity("group.quillmere"));
    EXPECT_EQ(memory->itemCount(), 0u);

    auto identity = store.loadOrCreateIdentity("Mac");
    ASSERT_TRUE(identity);
    EXPECT_TRUE(store.shareIdentity("group.quillmere"));
    const ss::ReadResult copy = memory->read({"app.quillmere.host", "device-identity", "group.quillmere"});
    ASSERT_EQ(copy.status, ss::status_success);
    EXPECT_TRUE(crypto::equal_constant_time(copy.data.view(), identity->privateKey().view()));

    // Already shared: answered from the existing copy even when writes fail.
    memory->failWrites(ss::status_io);
    EXPECT_TRUE(store.shareIdentity("group.quillmere"));
    // A group without a copy needs a write, which still fails here. The count therefore stays at
    // two: the original and the first group's copy.
    EXPECT_FALSE(store.shareIdentity("group.other"));
    EXPECT_EQ(memory->itemCount(), 2u);
}

}  // namespace
}  // namespace qm::channel

// The secret store on Linux: one private directory (0700) holding one 0600 file per item, each
// replaced by writing a temporary file, flushing it and renaming it over the old one. Item names
// are encoded into file names that cannot leave the directory. Holds no state besides the path:
// any thread may call it; concurrent writers of one item leave one complete version.
#pragma once

#include "platform/secret_store/secret_store.h"

#include <filesystem>
#include <optional>

namespace qm::secret_store {

class FileSecretStore final : public SecretStore {
public:
    // Touches nothing; the directory is made on the first write.
    explicit FileSecretStore(std::filesystem::path directory);

    // $XDG_DATA_HOME/quillmere/secrets, or ~/.local/share/quillmere/secrets; nothing when
    // neither variable is set.
    static std::optional<std::filesystem::path> defaultDirectory();

    // The file name that holds an item (no directory part); exposed for tests.
    static std::string fileName(const ItemKey& key);

    const std::filesystem::path& directory() const { return directory_; }

    ReadResult read(const ItemKey& key) const override;
    std::int32_t write(const ItemKey& key, crypto::ByteView data) override;
    std::int32_t add(const ItemKey& key, crypto::ByteView data) override;
    std::int32_t update(const ItemKey& key, crypto::ByteView data) override;
    std::int32_t remove(const ItemKey& key) override;
    ListResult list(std::string_view service, std::string_view accessGroup = {}) const override;

private:
    enum class Placement { replace, create, exchange };
    std::int32_t ensureDirectory() const;
    std::int32_t store(const ItemKey& key, crypto::ByteView data, Placement placement);

    std::filesystem::path directory_;
};

}  // namespace qm::secret_store

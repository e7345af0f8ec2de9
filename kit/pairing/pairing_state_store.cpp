/*
 * Moves the pairing state between memory and the secret store. save() updates an existing item and
 * does not add one, so load() has to come first: its not-found branch creates the item. When a
 * save would lose an unreadable grant book, keepAside() first writes the raw bytes to a file, and
 * a failure there ends the save before the store is touched.
 */
#include "kit/pairing/pairing_state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "kit/coding/wipe.h"

namespace qm::pairing {

PairingStateStore::PairingStateStore(secret_store::SecretStore& store, std::filesystem::path sideDirectory,
                                     std::function<void(std::string_view)> log)
    : store_(store), sideDirectory_(std::move(sideDirectory)), log_(std::move(log)) {}

Expected<HostPairingState, PairingStateStore::LoadError> PairingStateStore::load() {
    auto read = store_.read(key());
    if (read.status == secret_store::status_item_not_found) {
        HostPairingState empty;
        auto document = coding::encode(empty);
        if (!document) return unexpected(LoadError(document.error()));
        const auto status = store_.add(key(), *document);
        if (status != secret_store::status_success) return unexpected(LoadError(status));
        return empty;
    }
    if (read.status != secret_store::status_success) return unexpected(LoadError(read.status));
    auto state = coding::decode<HostPairingState>(read.data.view());
    if (!state) return unexpected(LoadError(state.error()));
    return std::move(*state);
}

std::int32_t PairingStateStore::save(const HostPairingState& state) {
    // The document would now say null where an unreadable grant book stood: keep that aside first.
    if (state.unreadableGrants && state.savedGrants && !state.savedGrants->value && keptAside_ != state.unreadableGrants) {
        if (!keepAside(*state.unreadableGrants)) return secret_store::status_io;
        // Set only after success, so a failed copy is tried again by the next save.
        keptAside_ = state.unreadableGrants;
    }
    auto document = coding::encode(state);
    if (!document) return secret_store::status_param;
    const auto status = store_.update(key(), *document);
    coding::wipeSecret(*document);
    return status;
}

bool PairingStateStore::keepAside(const coding::Bytes& value) {
    std::error_code error;
    // The error is not looked at here: without the directory the open below fails.
    std::filesystem::create_directories(sideDirectory_, error);
    const std::string path = sideFile().string();
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The mode given to open applies only to a file it creates, so a leftover temporary file is
    // set to owner-only here.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < value.size()) {
        const ssize_t n = ::write(fd, value.data() + written, value.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so the final name does not come to stand for data still
    // unwritten.
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the expression, so the descriptor is released after a failure too.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (log_) log_(keptAsideLog);
    return true;
}

}  // namespace qm::pairing

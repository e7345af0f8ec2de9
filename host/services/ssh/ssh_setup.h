// A device's SSH login to this computer's own sshd: what the device needs to connect (user,
// whether sshd answers, host keys, host name) and its public key in ~/.ssh/authorized_keys,
// marked with a comment naming the device, removed again when the device leaves. The file is
// edited defensively: no symbolic links followed, one O_APPEND write to add, rewrites through a
// temporary file that keeps the mode, owner and every other byte. No state; every operation
// runs on authorizedKeysQueue(), one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/runtime/serial_queue.h"
#include "kit/wire/session_types.h"

namespace qm::host::ssh {

inline constexpr std::string_view markerPrefix = "quillmere-device:";

namespace ssh_text {
inline constexpr std::string_view badKey = "The phone sent a key Quillmere doesn't accept.";
inline constexpr std::string_view notAFolder = "~/.ssh isn't a plain folder, so Quillmere left it alone.";
inline constexpr std::string_view notAFile = "~/.ssh/authorized_keys isn't a plain file, so Quillmere left it alone.";
inline constexpr std::string_view shortWrite = "Couldn't write to ~/.ssh/authorized_keys.";
}  // namespace ssh_text

// Where the facts come from; tests point them at their own sshd and folders.
struct SSHSetupOptions {
    std::filesystem::path hostKeyFolder = "/etc/ssh";
    std::string probeAddress = "127.0.0.1";
    unsigned short probePort = 22;
};

// The serial queue "quillmere.ssh.authorized-keys", made on first use.
runtime::SerialQueue& authorizedKeysQueue();

// $HOME, else the password entry's home folder.
std::filesystem::path homeFolder();
std::string userName();

// The SSH facts, and the key (when given) installed for `device`; failures become `problem`.
wire::SSHInfo info(const std::optional<std::string>& key, std::string_view device,
                   const std::filesystem::path& home, const SSHSetupOptions& options = {});

// Makes `line` (type, key and this device's marker) usable from authorized_keys. Nothing when
// it is, else the reason. A line of the user's own with the same key is left untouched and
// counts as installed; another device's line is never re-marked: this device gets its own.
std::optional<std::string> install(std::string_view line, const std::filesystem::path& home);

// Each removal answers whether the lines it was asked to remove are gone (also when there were
// none); a failure is logged with the device's fingerprint.
bool removeKeys(const std::filesystem::path& home, std::string_view device);
bool removeAllKeys(const std::filesystem::path& home);
// Start-up: removes the marked lines of devices `keep` no longer answers true for.
bool removeKeysExcept(const std::filesystem::path& home, const std::function<bool(std::string_view device)>& keep);

// Whether something accepts a TCP connection at the address and port within 500 ms.
bool remoteLoginIsOn(const SSHSetupOptions& options = {});
// "type key" of the ed25519, ecdsa and rsa host keys present, in that order.
std::vector<std::string> readHostKeys(const std::filesystem::path& folder);
std::optional<std::string> readHostKey(std::string_view type, const std::filesystem::path& folder);
// This computer's name on the local network ("name.local").
std::optional<std::string> localHostName();

}  // namespace qm::host::ssh

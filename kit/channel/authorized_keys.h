// The text logic behind installing a device's SSH public key on this computer: checks a line a
// device sent, adds it to authorized_keys contents unless the key is already there, and marks,
// finds and removes the lines a device owns. Pure functions on text; no file access; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qm::channel::AuthorizedKeys {

// Key types a device may install: exactly ssh-ed25519 and ecdsa-sha2-nistp256.
const std::set<std::string>& allowedTypes();

// The normalised line ("type key[ comment]"), or nothing when the line is not acceptable.
std::optional<std::string> validated(std::string_view line);
// The new contents, or nothing when the line is not acceptable or its key is already present.
std::optional<std::string> adding(std::string_view line, std::string_view contents);
// The contents without the lines marked with `marker`, or nothing when no line was removed.
std::optional<std::string> removing(std::string_view marker, std::string_view contents);
bool isMarked(std::string_view line, std::string_view marker);
bool isMarkedWithPrefix(std::string_view line, std::string_view markerPrefix);
bool sameKey(std::string_view a, std::string_view b);
// The line with its comment replaced by the marker, options kept; nothing without a key part.
std::optional<std::string> marking(std::string_view line, std::string_view marker);
// "type key" of a line, or nothing for comments and lines without one.
std::optional<std::string> keyPart(std::string_view line);

}  // namespace qm::channel::AuthorizedKeys

// Follows the bytes a console client sends to a shell and keeps its own copy of the command line
// being typed, so that the client learns which commands are run and can complete from history
// without asking the shell. It gives up on the line at anything it cannot follow (cursor keys,
// Tab, other control keys) and recovers at the next Enter, Control-C or Control-U. Plain value;
// an owner that shares one across threads serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::console {

struct CommandLineTracker {
    std::string line;       // UTF-8, as typed so far
    bool reliable = true;   // the line is known to equal what the shell holds

    // Takes the bytes just sent to the shell; gives the last command that Enter completed in them
    // while the line could be followed, trimmed of blanks at both ends, or nothing. Invalid UTF-8
    // becomes U+FFFD; a sequence split over two calls therefore arrives as two replacements.
    std::optional<std::string> typed(std::span<const std::uint8_t> bytes);
    void reset();
    // Up to `limit` distinct history entries, in history order, that are longer than the line and
    // start with it; none while the line is empty or could not be followed.
    std::vector<std::string> suggestions(const std::vector<std::string>& history, std::size_t limit) const;

    friend bool operator==(const CommandLineTracker&, const CommandLineTracker&) = default;
};

}  // namespace qm::console

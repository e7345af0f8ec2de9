// What the host's own windows, tray and notifications say on a Linux desktop. The host's models
// keep the protocol's texts (the same ones travel to phones, which must get them unchanged);
// every text a window, the tray or a notification shows passes through linuxWords() on its
// way to the screen, which puts each phrase of the one table below in its Linux form: "this
// Mac" is "this computer", ⌘Q is Ctrl+Q, Finder is the file manager. Plain functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qm::host::wording {

struct Rewording {
    std::string_view from;
    std::string_view to;
};

// The table, longest phrases first; each is replaced wherever it stands as whole words.
std::span<const Rewording> linuxWordTable();

// `text` with each phrase of the table in its Linux form.
std::string linuxWords(std::string_view text);

// Whether `text` still holds a word of the other desktop ("⌘", "Mac", "Apple", "Finder",
// "FileVault", "iCloud"); the check the window tests make of every visible text.
bool holdsForeignWords(std::string_view text);

}  // namespace qm::host::wording

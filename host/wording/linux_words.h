// What the host's own windows, tray and notifications say on a Linux desktop. The sentences sent
// to phones and viewing computers are written in Linux words where they are defined; the texts
// the host's models keep from elsewhere may not be, so every text a window, the tray or a
// notification shows passes through linuxWords() on its way to the screen, which puts each
// phrase of the one table below in its Linux form: "this Mac" is "this computer", ⌘Q is Ctrl+Q,
// Finder is the file manager. Plain functions; any thread.
//
// Only the system's own words are reworded. A name a person or a peer gave (a device called
// "Mac", a file called "Finder notes.txt") goes into a text as givenName(name): set apart by the
// Unicode isolates FSI…PDI, which also keep a right-to-left name from reordering the sentence
// around it, and which linuxWords() and holdsForeignWords() pass over.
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

// `text` with each phrase of the table in its Linux form; given names stay as they are, marks
// included, so a text may pass through here again.
std::string linuxWords(std::string_view text);

// Whether `text` still holds a word of the other desktop ("⌘", "Mac", "Apple", "Finder",
// "FileVault", "iCloud", "Keychain", "System Settings", "menu bar", "Spotlight", …) outside its
// given names; the check the window tests make of every visible text, and the sentence tests of
// every text sent to or written for a phone.
bool holdsForeignWords(std::string_view text);

// `name` marked as given, to stand in a text as it is: text::isolated(name), whose isolates
// are the marks. An empty name stays empty.
std::string givenName(std::string_view name);

// `text` without the marks of its given names: what a person reads.
std::string withoutNameMarks(std::string_view text);

// `text` in Linux words for a reader outside the host's own widgets (the desktop's notification
// service): reworded, then without the marks.
std::string linuxWordsUnmarked(std::string_view text);

}  // namespace qm::host::wording

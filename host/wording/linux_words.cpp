/*
 * Rewords texts for Linux by running an ordered phrase table over them, while names enclosed in
 * Unicode isolate marks pass through untouched. One splitter, eachRun, separates the system's own
 * words from those names, and the rewording, the check for leftover words and the removal of marks
 * all go through it. A name therefore needs its marks before linuxWords sees the text, and they
 * may come off only afterwards. Matching is by exact bytes and case, with a whole-word test at
 * both ends of a phrase.
 */
#include "host/wording/linux_words.h"

#include "kit/text/text_rules.h"

#include <array>
#include <cctype>

namespace qm::host::wording {

namespace {

// Whole texts and phrases first, then the kind of machine ("Mac" as a word) in its usual
// settings, so a device's own name ("Studio Mac") is left as the person wrote it.
constexpr std::array table{
    // Keyboard shortcuts.
    Rewording{"\u2318,", "Ctrl+,"},
    Rewording{"\u2318Q", "Ctrl+Q"},
    Rewording{"You\u2019re using its keyboard and pointer. \u2303\u2325\u238B gives the keyboard back to this Mac.",
              "You\u2019re using its keyboard and pointer. Click outside the window to give the keyboard back to this "
              "computer."},
    // Installing: the package, not a folder to drag to.
    Rewording{"Move Quillmere Host to Applications first.", "Install Quillmere Host first."},
    Rewording{"Quillmere needs to live in your Applications folder to run its background service.",
              "Quillmere Host needs to be installed on this computer to run its background service."},
    Rewording{"Move to Applications", "Install Quillmere Host"},
    Rewording{"Couldn't copy to Applications: ", "Couldn't install Quillmere Host: "},
    Rewording{". Drag Quillmere Host there in Finder instead.", ". Install its package with apt instead."},
    // The system's own places.
    Rewording{"Approve \u201cQuillmere\u201d in System Settings \u2192 General \u2192 Login Items.",
              "Allow the \u201cquillmered\u201d service to start when the system asks for your password."},
    Rewording{"Approve \u201cQuillmere\u201d in Login Items to start the private network.",
              "Allow the \u201cquillmered\u201d service to start the private network."},
    Rewording{"Allow Screen Recording in the host Mac\u2019s Privacy & Security settings.",
              "Allow screen sharing on the host computer."},
    Rewording{"Restart Mac in Quillmere on your phone restarts this Mac so it comes back, FileVault included.",
              "Restart Computer in Quillmere on your phone restarts this computer so it comes back, disk encryption "
              "included."},
    Rewording{"For Macs that must come back by themselves, turn FileVault off in System Settings \u203A Privacy & "
              "Security.",
              "For computers that must come back by themselves, let the disk unlock without a password at start-up "
              "(systemd-cryptenroll can bind it to the TPM)."},
    Rewording{"Turn FileVault off in System Settings \u203A Privacy & Security if it must come back by itself.",
              "If it must come back by itself, let the disk unlock without a password at start-up (systemd-cryptenroll "
              "can bind it to the TPM)."},
    Rewording{"Automatic login needs FileVault off (System Settings \u203A Users & Groups).",
              "Automatic login needs a disk that unlocks without a password at start-up."},
    Rewording{"System Settings \u203A Users & Groups \u203A Automatically log in as.",
              "Settings \u203A Users \u203A Automatic Login (or your display manager's autologin setting)."},
    Rewording{"System Settings \u203A Energy \u203A Start up automatically after a power failure.",
              "Turn on power-on after power loss in the computer's firmware (BIOS or UEFI) settings."},
    Rewording{"System Settings \u203A General \u203A Sharing \u203A Remote Login.",
              "Install and start the SSH server: sudo apt install openssh-server."},
    Rewording{"System Settings \u203A General \u203A Sharing \u203A Screen Sharing.",
              "Run a VNC server on port 5900 (x11vnc, or the desktop's own screen sharing)."},
    Rewording{"On the Mac, turn on Screen Sharing in System Settings \u2192 General \u2192 Sharing.",
              "On the other computer, run a VNC server on port 5900 (x11vnc, or the desktop's own screen sharing)."},
    // The system's permissions and services by what they are here: the screen read from the
    // display or the desktop's portal, the pointer and keyboard driven through it, and the
    // servers a person reaches at the login window.
    Rewording{"Screen Recording", "Screen Capture"},
    Rewording{"Accessibility", "Input Control"},
    Rewording{"Remote Login (SSH)", "SSH Server"},
    Rewording{"You can still log in there with Screen Sharing over the private network",
              "You can still log in there with a VNC viewer over the private network"},
    Rewording{"FileVault", "disk encryption"},
    Rewording{"right-click it in Finder", "right-click it in the file manager"},
    Rewording{"in Finder", "in the file manager"},
    Rewording{"Finder", "The file manager"},
    // The panel and its tray icon.
    Rewording{"drop it here or on the menu bar icon", "drop it here or on the tray icon"},
    Rewording{"keeps running in the menu bar", "keeps running in the tray"},
    Rewording{"from the menu bar", "from the tray icon"},
    Rewording{"menu bar icon", "tray icon"},
    Rewording{"menu bar", "panel"},
    // The account the owner's devices share.
    Rewording{"Macs signed in to the same Apple Account join each other on their own. Macs on another account join "
              "through a Mac they're linked to.",
              "Computers signed in to the same account join each other on their own. Computers on another account "
              "join through a computer they're linked to."},
    Rewording{"Apple Account", "your account"},
    Rewording{"Waiting for iCloud Keychain to bring the network key",
              "Waiting for the network key: join your account from Settings \u203A Devices"},
    Rewording{"Waiting for iCloud Keychain to settle on one network key",
              "Waiting for your computers to settle on one network key"},
    Rewording{"iCloud Keychain unavailable", "the secret store is unavailable"},
    Rewording{"Couldn't reach iCloud: ", "Couldn't reach the note board: "},
    Rewording{"Your phone finds this Mac through iCloud and connects straight to it",
              "Your phone finds this computer through the relay's note board and connects straight to it"},
    Rewording{"Unlock the Keychain and restart Quillmere Host.",
              "Make sure the secret store (~/.local/share/quillmere/secrets) can be read, then restart Quillmere Host."},
    // Phones and tablets.
    Rewording{"your iPhone and iPad", "your phone and tablet"},
    Rewording{"your iPhone or iPad", "your phone or tablet"},
    Rewording{"Add an iPhone or iPad", "Add a Phone or Tablet"},
    Rewording{"Pair your iPhone or iPad", "Pair your phone or tablet"},
    Rewording{"Phones & iPads", "Phones & Tablets"},
    Rewording{"On your iPhone,", "On your phone,"},
    Rewording{"This Mac isn't taking requests from your computer right now.",
              "That computer isn't taking requests from this one right now."},
    Rewording{"No iPhone is connected", "No phone is connected"},
    Rewording{"Send to iPhone", "Send to Phone"},
    // The kind of machine.
    Rewording{"Restart Mac", "Restart Computer"},
    Rewording{"Link Another Mac", "Link Another Computer"},
    Rewording{"No One Is Viewing This Mac", "No One Is Viewing This Computer"},
    Rewording{"Remove From This Mac", "Remove From This Computer"},
    Rewording{"Add Mac", "Add Computer"},
    Rewording{"Mac user", "user"},
    Rewording{"This Mac", "This computer"},
    Rewording{"this Mac", "this computer"},
    Rewording{"host Mac", "host computer"},
    Rewording{"other Macs and PCs", "other computers"},
    Rewording{"other Macs", "other computers"},
    Rewording{"other Mac", "other computer"},
    Rewording{"another Mac", "another computer"},
    Rewording{"either Mac", "either computer"},
    Rewording{"one Mac", "one computer"},
    Rewording{"Your Mac", "Your computer"},
    Rewording{"your Macs", "your computers"},
    Rewording{"your Mac", "your computer"},
    Rewording{"every Mac", "every computer"},
    Rewording{"the Mac", "the computer"},
    Rewording{"a Mac", "a computer"},
    Rewording{"always-on Macs", "always-on computers"},
    Rewording{"Linked Macs", "Linked computers"},
    Rewording{"Macs", "Computers"},
    Rewording{"Mac answered.", "The computer answered."},
};

// The cast matters because isalnum is undefined for negative values, which bytes of multibyte
// UTF-8 characters can be where char is signed. In the C locale those bytes are not alphanumeric,
// so a curly quote beside a phrase counts as a word boundary.
bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `phrase` at `at` in `text` stands as whole words: no letter or digit runs on into it
// on a side where the phrase itself begins or ends with one.
bool wholeAt(std::string_view text, std::size_t at, std::string_view phrase) {
    // Reading front() and back() requires a phrase that isn't empty. "a Mac" is refused inside
    // "via Mac", since the "i" before it runs into the "a". A phrase that starts with punctuation,
    // such as ". Drag Quillmere Host there in Finder instead.", skips this side of the test.
    if (isWordCharacter(phrase.front()) && at > 0 && isWordCharacter(text[at - 1])) return false;
    const std::size_t end = at + phrase.size();
    // The end of the text counts as a boundary, so text[end] is read only when it exists. "this
    // Mac" matches in "this Mac." but not in "this Macs".
    if (isWordCharacter(phrase.back()) && end < text.size() && isWordCharacter(text[end])) return false;
    return true;
}

}  // namespace

// The span views an array that lives for the whole program, so callers may keep it. Its order is
// the order in which the phrases are applied.
std::span<const Rewording> linuxWordTable() { return table; }

namespace {

// Each mark takes three bytes in UTF-8, so the code below moves by size() and never by one
// character.
constexpr std::string_view isolateStart = "\u2068";  // FIRST STRONG ISOLATE
constexpr std::string_view isolateEnd = "\u2069";    // POP DIRECTIONAL ISOLATE

// The table applied to a run of the system's own words.
void reword(std::string& out) {
    // Every entry runs over the result of the entries before it, so a longer phrase has to stand
    // above a shorter one it contains. With "menu bar" ahead of "menu bar icon", the icon would
    // turn into "panel icon" instead of "tray icon". A replacement must also avoid phrases listed
    // further down, or it would be reworded again.
    for (const auto& [from, to] : table) {
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
            if (!wholeAt(out, at, from)) {
                // Stepping past the refused match is what lets the loop end; find would otherwise
                // return the same position again.
                at += from.size();
                continue;
            }
            out.replace(at, from.size(), to);
            // The search resumes after the new text, so a replacement that held its own phrase
            // couldn't be replaced without end. In "On this Mac", the match at 3 swaps 8 bytes for
            // 13 and the search goes on from 16.
            at += to.size();
        }
    }
}

// Calls `own(run)` for each run of `text` outside its given names and `given(run)` for each
// given name with its marks; a mark left open runs to the end of the text.
template <class Own, class Given>
void eachRun(std::string_view text, Own own, Given given) {
    while (!text.empty()) {
        const std::size_t start = text.find(isolateStart);
        // Without an opening mark, start is npos and this passes on all the remaining text. When
        // the text begins with a mark the run is empty, so `own` has to accept an empty view.
        own(text.substr(0, start));
        if (start == std::string_view::npos) return;
        const std::size_t end = text.find(isolateEnd, start + isolateStart.size());
        // For "On Studio now" with marks around "Studio", start is 3, end is 12 and past is 15, so
        // `given` receives 12 bytes and " now" is left for the next round. For an open mark, past
        // is the text's size, which empties the view and ends the loop.
        const std::size_t past = end == std::string_view::npos ? text.size() : end + isolateEnd.size();
        given(text.substr(start, past - start));
        text.remove_prefix(past);
    }
}

}  // namespace

std::string linuxWords(std::string_view text) {
    // Whole texts that are only a name: a device's kind, a row's title.
    if (text == "Mac") return "Computer";
    // The table's "disk encryption" is in lower case to suit the middle of a sentence, so a text
    // that is only this word is caught here to get its capital. A name inside marks never equals
    // it and goes on to eachRun.
    if (text == "FileVault") return "Disk encryption";
    std::string out;
    out.reserve(text.size());
    // Each run is reworded by itself, so no phrase can match across a name. Names keep their marks
    // in the result, which lets a later pass still recognise them.
    eachRun(
        text,
        [&out](std::string_view own) {
            std::string run(own);
            reword(run);
            out += run;
        },
        [&out](std::string_view given) { out += given; });
    return out;
}

// Tells whether words of the other platform remain outside the given names; a device name that
// contains "Mac" doesn't count. The list is separate from the table, so a phrase added there isn't
// looked for here unless it is added to both.
bool holdsForeignWords(std::string_view text) {
    bool found = false;
    eachRun(
        text,
        [&found](std::string_view own) {
            for (std::string_view word :
                 {"\u2318", "Mac", "Apple", "Finder", "FileVault", "iCloud", "Keychain", "Screen Recording",
                  "Accessibility", "Remote Login", "iPhone", "iPad", "macOS", "System Settings", "System Preferences",
                  "Login Items", "menu bar", "Screen Sharing", "Mission Control", "Spotlight", "Launchpad"}) {
                for (std::size_t at = own.find(word); at != std::string_view::npos; at = own.find(word, at + 1)) {
                    // The key symbol counts wherever it appears, with no whole-word test. "Macs"
                    // needs its own case because its "s" makes wholeAt refuse "Mac", while
                    // "Machine" still passes unreported: its first four letters are "Mach".
                    if (word == "\u2318" || wholeAt(own, at, word) || (word == "Mac" && own.substr(at, 4) == "Macs"))
                        found = true;
                }
            }
        },
        [](std::string_view) {});
    return found;
}

// Use this before placing a name in a text meant for linuxWords. The isolate marks are all that
// tells a name from the system's words: without them, a device called "this Mac" would come out as
// "this computer".
std::string givenName(std::string_view name) { return text::isolated(name); }

// The order of the two calls matters: taking the marks off first would expose the names to the
// table.
std::string linuxWordsUnmarked(std::string_view text) { return withoutNameMarks(linuxWords(text)); }

std::string withoutNameMarks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    eachRun(
        text, [&out](std::string_view own) { out += own; },
        [&out](std::string_view given) {
            // eachRun cuts each name at its opening mark, so that prefix is present even when the
            // name is empty.
            given.remove_prefix(isolateStart.size());
            // The closing mark is missing when the name was left open and ran to the end of the
            // text, hence the test. With both marks, the 12 bytes of a marked "Studio" shrink to
            // 6.
            if (given.ends_with(isolateEnd)) given.remove_suffix(isolateEnd.size());
            out += given;
        });
    return out;
}

}  // namespace qm::host::wording

// The Linux words of the host's windows: the table's phrases, and what it leaves alone.
#include "host/wording/linux_words.h"

#include <gtest/gtest.h>

namespace qm::host::wording {
namespace {

// Rows fix two things: where a phrase ends and which of several matching phrases wins. "Link your
// other Macs and PCs" must give "Link your other computers", so the longer phrase has to beat a
// plain swap of "Macs", which would leave "computers and PCs". "Screen Sharing" alone stays, while
// "with Screen Sharing over" becomes "with a VNC viewer over".
TEST(LinuxWords, PutsThePhrasesOfTheOtherDesktopInLinuxWords) {
    struct Row {
        const char* shown;
        // Equal to shown where the text must survive untouched: "Studio Mac" keeps its "Mac",
        // although a text that is just "Mac" becomes "Computer".
        const char* linux;
    } rows[] = {
        {"Settings\u2026  \u2318,", "Settings\u2026  Ctrl+,"},
        {"\u2318Q", "Ctrl+Q"},
        {"Move to Applications", "Install Quillmere Host"},
        {"Couldn't copy to Applications: denied. Drag Quillmere Host there in Finder instead.",
         "Couldn't install Quillmere Host: denied. Install its package with apt instead."},
        {"A few quick steps so your iPhone and iPad can use this Mac.",
         "A few quick steps so your phone and tablet can use this computer."},
        {"Lets your phone see this Mac's screen", "Lets your phone see this computer's screen"},
        {"This Mac can\u2019t accept connections", "This computer can\u2019t accept connections"},
        {"Phones on this list can open every Mac on it.", "Phones on this list can open every computer on it."},
        {"Link Another Mac", "Link Another Computer"},
        {"Relay for my other Macs", "Relay for my other computers"},
        {"Link your other Macs and PCs to see them here", "Link your other computers to see them here"},
        {"2 other Mac(s) it can reach", "2 other computer(s) it can reach"},
        {"Sharing is paused. Resume it from the menu bar to offer your screen.",
         "Sharing is paused. Resume it from the tray icon to offer your screen."},
        {"Mac", "Computer"},
        // The system's permissions and the servers reached at the login window.
        {"Screen Recording", "Screen Capture"},
        {"Phones see a test pattern until Screen Recording is allowed.",
         "Phones see a test pattern until Screen Capture is allowed."},
        {"Accessibility is off, so a computer you let control this Mac can\u2019t use its keyboard or pointer.",
         "Input Control is off, so a computer you let control this computer can\u2019t use its keyboard or pointer."},
        {"Remote Login (SSH)", "SSH Server"},
        {"Off: after a restart the Mac stops at the login window. You can still log in there with Screen Sharing over "
         "the private network, and SSH works; Quillmere Host starts once someone logs in.",
         "Off: after a restart the computer stops at the login window. You can still log in there with a VNC viewer "
         "over the private network, and SSH works; Quillmere Host starts once someone logs in."},
        {"Screen Sharing", "Screen Sharing"},
        {"To send a file, drop it here or on the menu bar icon, or right-click it in Finder and choose Send to iPhone.",
         "To send a file, drop it here or on the tray icon, or right-click it in the file manager and choose Send to "
         "Phone."},
        // The account's status under Devices.
        {"Couldn't reach iCloud: The relay cannot be reached.", "Couldn't reach the note board: The relay cannot be reached."},
        {"Off \u00b7 iCloud Keychain unavailable (3)", "Off \u00b7 the secret store is unavailable (3)"},
        {"Waiting for iCloud Keychain to settle on one network key", "Waiting for your computers to settle on one network key"},
        {"Phones & iPads", "Phones & Tablets"},
        {"Your phone finds this Mac through iCloud and connects straight to it, so no port forward is needed. Very "
         "strict networks may need another of your Macs to relay.",
         "Your phone finds this computer through the relay's note board and connects straight to it, so no port forward "
         "is needed. Very strict networks may need another of your computers to relay."},
        {"Restart Mac in Quillmere on your phone restarts this Mac so it comes back, FileVault included. Nothing here "
         "changes a setting.",
         "Restart Computer in Quillmere on your phone restarts this computer so it comes back, disk encryption "
         "included. Nothing here changes a setting."},
        // A device's own name, and words that only begin like one of the table's.
        {"Studio Mac", "Studio Mac"},
        {"Machine room", "Machine room"},
        {"thisMac", "thisMac"},
    };
    // EXPECT lets the remaining rows run after a failure, and the shown text in the message tells
    // which row failed.
    for (const auto& row : rows) EXPECT_EQ(linuxWords(row.shown), row.linux) << row.shown;
}

// Walks the table itself, so an entry added there is held to these rules without a new row here.
TEST(LinuxWords, NoReplacementSpeaksOfTheOtherDesktop) {
    for (const auto& [from, to] : linuxWordTable()) {
        // The left side must have a reason to be in the table: either the check flags it or it
        // holds one of these fragments. "with Screen Sharing" is spelled out with its "with"
        // because the bare words are also fine on Linux.
        EXPECT_TRUE(holdsForeignWords(from) || from.find("iP") != std::string_view::npos ||
                    from.find("menu bar") != std::string_view::npos || from.find("Applications") != std::string_view::npos ||
                    from.find("System Settings") != std::string_view::npos ||
                    from.find("with Screen Sharing") != std::string_view::npos ||
                    from.find("Login Items") != std::string_view::npos)
            << from;
        // A replacement that tripped the check would make a correctly reworded text fail it.
        EXPECT_FALSE(holdsForeignWords(to)) << to;
        // A replacement must not contain another entry's phrase, or a text reworded twice would
        // change again on the second pass.
        EXPECT_EQ(linuxWords(to), to) << "the Linux form is left as it is: " << to;
    }
    // The check has to find something as well: if it returned false for everything, the
    // EXPECT_FALSE in the loop would prove nothing.
    EXPECT_TRUE(holdsForeignWords("Quit \u2318Q"));
    EXPECT_TRUE(holdsForeignWords("your Macs"));
    EXPECT_TRUE(holdsForeignWords("Apple Account"));
    EXPECT_TRUE(holdsForeignWords("Couldn't reach iCloud"));
    EXPECT_TRUE(holdsForeignWords("Turn it on in System Settings."));
    EXPECT_TRUE(holdsForeignWords("drop it on the menu bar icon"));
    EXPECT_TRUE(holdsForeignWords("Open Spotlight"));
    // "Machine" begins with "Mac", so a match has to stop at the end of a word.
    EXPECT_FALSE(holdsForeignWords("Machine"));
    EXPECT_FALSE(holdsForeignWords("the desktop's own screen sharing"));
}

// Names people and peers gave stand in a text as given: only the system's own words around them
// are reworded, and the window tests' check passes over them.
TEST(LinuxWords, GivenNamesStayAsGiven) {
    // These rows hold std::string, not const char* as in the first test, because givenName builds
    // them at run time and a pointer into such a temporary would dangle.
    struct Row {
        std::string text;
        // Still carries the name marks, since linuxWords keeps them in its result.
        std::string linux;
    } rows[] = {
        {givenName("Mac"), givenName("Mac")},
        {givenName("FileVault"), givenName("FileVault")},
        {givenName("Finder notes.txt"), givenName("Finder notes.txt")},
        {"\u201c" + givenName("Tom's Mac") + "\u201d can reach this Mac through an invite made on " + givenName("the Mac") + ".",
         "\u201c" + givenName("Tom's Mac") + "\u201d can reach this computer through an invite made on " +
             givenName("the Mac") + "."},
        {"Disconnect " + givenName("your Mac") + "'s SSH connection", "Disconnect " + givenName("your Mac") + "'s SSH connection"},
        // A mark cut off by eliding the text runs to its end.
        {"this Mac \u2068other Macs", "this computer \u2068other Macs"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(linuxWords(row.text), row.linux) << row.text;
        // The marks must outlive the first pass. Without them the name "Mac" would be a bare word
        // on the second pass and turn into "Computer".
        EXPECT_EQ(linuxWords(linuxWords(row.text)), row.linux) << "reworded twice: " << row.text;
        // The expected texts still contain words such as "FileVault" inside marks, so this shows
        // that the check skips marked stretches, including the one whose mark is never closed.
        EXPECT_FALSE(holdsForeignWords(row.linux)) << row.linux;
    }
    // Skipping ends with the closing mark: the name is passed over, but the "this Mac" after it is
    // still found.
    EXPECT_TRUE(holdsForeignWords(givenName("Mac") + " on this Mac"));
    // Rewording has to come before the marks are taken out. In the other order "Finder Mac" could
    // no longer be told from the system's own words.
    EXPECT_EQ(linuxWordsUnmarked("Stops this Mac accepting " + givenName("Finder Mac") + "."),
              "Stops this computer accepting Finder Mac.");
}

// A mark is U+2068 before the name and U+2069 after it. The name used here carries both of these,
// along with the related isolates U+2066 and U+2067.
TEST(LinuxWords, AGivenNameCannotEndItsOwnMark) {
    // Isolates inside a name are dropped, so the rest of the name cannot pass for the system's words.
    const std::string sneaky = "x\u2069 this Mac \u2066y\u2067\u2068";
    // All four inner isolates go and the other characters stay, which leaves the outer pair as the
    // only marks. Had the U+2069 after "x" been kept, the name would have seemed to end there.
    EXPECT_EQ(givenName(sneaky), "\u2068x this Mac y\u2069");
    // "this Mac" is unchanged because it still lies inside the mark.
    EXPECT_EQ(linuxWords("In " + givenName(sneaky)), "In \u2068x this Mac y\u2069");
    // withoutNameMarks takes out the marks and rewords nothing, so "this Mac" stays here too.
    EXPECT_EQ(withoutNameMarks("In " + givenName(sneaky) + "."), "In x this Mac y.");
    // An empty name gets no marks, so the result is really empty and not a pair of invisible
    // characters.
    EXPECT_EQ(givenName(""), "");
}

}  // namespace
}  // namespace qm::host::wording

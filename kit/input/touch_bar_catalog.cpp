/*
 * Builds lists of shortcut buttons and chooses the pair of lists shown for the front application.
 * A button either sends a key code with modifier bits or names a system action. Each public list
 * is a function-local static, built on first call and then handed out by reference. The compact
 * strip and part of the PC strip are cut from the Mac control strip by button id, so renaming an
 * id there silently drops the button from the lists that ask for it. strip() joins it all:
 * platform first, then bundle identifier, then the full Mac strip.
 */
#include "kit/input/touch_bar_catalog.h"

#include <algorithm>
#include <initializer_list>

namespace qm::input {

namespace TouchBarCatalog {

namespace {

using wire::KeyModifiers;
using wire::MacAction;

// Short names for the modifier bits, which the tables join with | into the one-byte mask that
// keys() takes.
constexpr std::uint8_t shift = KeyModifiers::shift, control = KeyModifiers::control, option = KeyModifiers::option,
                       command = KeyModifiers::command, windows = KeyModifiers::windows;

constexpr auto action = ShortcutButton::action;
// Adds a default of no modifiers, so that bare keys such as escape and the function keys can leave
// the mask out.
ShortcutButton keys(std::string id, std::string title, std::string symbol, std::uint16_t code, std::uint8_t mods = 0) {
    return ShortcutButton::keys(std::move(id), std::move(title), std::move(symbol), code, mods);
}

// Copies the buttons whose id is listed, in the order of `from` and not of `ids`: compactStrip()
// names tb-mute last, yet it comes out second, after tb-play. An id that `from` does not hold is
// skipped without any sign.
std::vector<ShortcutButton> pick(const std::vector<ShortcutButton>& from, std::initializer_list<std::string_view> ids) {
    std::vector<ShortcutButton> out;
    for (const auto& b : from)
        if (std::find(ids.begin(), ids.end(), b.id) != ids.end()) out.push_back(b);
    return out;
}

// Besides being the controls of the media players, this list is how strip() recognises one: it
// compares contents. A player given a changed copy of the list would no longer match and would get
// play/pause a second time in the compact strip.
const std::vector<ShortcutButton>& mediaControls() {
    static const std::vector<ShortcutButton> list{
        action("media-prev", "Previous", "backward.fill", MacAction::previousTrack),
        action("media-play", "Play/Pause", "playpause.fill", MacAction::playPause),
        action("media-next", "Next", "forward.fill", MacAction::nextTrack),
    };
    return list;
}

// Called once, by appControls(). A list shared by several applications is copied into each entry,
// so button ids are distinct within one application's list but repeat across applications: every
// browser here has a "web-back".
std::map<std::string, std::vector<ShortcutButton>, std::less<>> buildAppControls() {
    const std::vector<ShortcutButton> web{
        keys("web-back", "Back", "chevron.left", 33, command),
        keys("web-forward", "Forward", "chevron.right", 30, command),
        keys("web-reload", "Reload", "arrow.clockwise", 15, command),
        keys("web-address", "Address Bar", "link", 37, command),
        keys("web-new-tab", "New Tab", "plus.square.on.square", 17, command),
        keys("web-reopen", "Reopen Closed Tab", "arrow.uturn.backward.square", 17, shift | command),
        keys("web-close-tab", "Close Tab", "xmark.square", 13, command),
    };
    // Interrupt takes Control where the other chords take Command, because Ctrl+C is what a
    // terminal turns into an interrupt. The last two entries are bare keys, meant for the shell at
    // the prompt.
    const std::vector<ShortcutButton> terminal{
        keys("term-new-tab", "New Tab", "plus.square.on.square", 17, command),
        keys("term-clear", "Clear", "clear", 40, command),
        keys("term-interrupt", "Interrupt (Ctrl+C)", "stop.circle", 8, control),
        keys("term-prev", "Previous Tab", "chevron.left.square", 33, shift | command),
        keys("term-next", "Next Tab", "chevron.right.square", 30, shift | command),
        keys("term-history", "Previous Command", "arrow.up", 126),
        keys("term-tab", "Complete (Tab)", "arrow.right.to.line", 48),
    };
    const std::vector<ShortcutButton> code{
        keys("code-palette", "Command Palette", "command", 35, shift | command),
        keys("code-open", "Quick Open", "doc.text.magnifyingglass", 35, command),
        keys("code-terminal", "Toggle Terminal", "terminal", 50, control),
        keys("code-sidebar", "Toggle Sidebar", "sidebar.left", 11, command),
        keys("code-search", "Search Files", "magnifyingglass", 3, shift | command),
        keys("code-comment", "Comment", "number", 44, command),
    };

    std::map<std::string, std::vector<ShortcutButton>, std::less<>> map;
    // Assigning through [] overwrites, so if an identifier were listed in two groups, the later
    // group would win.
    for (const char* id : {"com.apple.Safari", "com.google.Chrome", "company.thebrowser.Browser", "org.mozilla.firefox",
                           "com.microsoft.edgemac", "com.brave.Browser"})
        map[id] = web;
    for (const char* id : {"com.apple.Terminal", "com.googlecode.iterm2", "com.mitchellh.ghostty", "dev.warp.Warp-Stable"})
        map[id] = terminal;
    for (const char* id : {"com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92", "dev.zed.Zed"}) map[id] = code;
    // These must stay equal in content to mediaControls(), since strip() tests for that.
    for (const char* id : {"com.apple.Music", "com.spotify.client", "com.apple.podcasts"}) map[id] = mediaControls();

    map["com.apple.finder"] = {
        keys("finder-back", "Back", "chevron.left", 33, command),
        keys("finder-forward", "Forward", "chevron.right", 30, command),
        keys("finder-new-folder", "New Folder", "folder.badge.plus", 45, shift | command),
        keys("finder-info", "Get Info", "info.circle", 34, command),
        keys("finder-look", "Quick Look", "eye", 49),
        keys("finder-go", "Go to Folder", "arrow.right.circle", 5, shift | command),
        keys("finder-trash", "Move to Trash", "trash", 51, command),
    };
    map["com.apple.dt.Xcode"] = {
        keys("xcode-run", "Run", "play.fill", 15, command),
        keys("xcode-stop", "Stop", "stop.fill", 47, command),
        keys("xcode-build", "Build", "hammer", 11, command),
        keys("xcode-test", "Test", "checkmark.diamond", 32, command),
        keys("xcode-open", "Open Quickly", "magnifyingglass", 31, shift | command),
        keys("xcode-navigator", "Navigator", "sidebar.left", 29, command),
    };
    map["com.apple.mail"] = {
        keys("mail-new", "New Message", "square.and.pencil", 45, command),
        keys("mail-reply", "Reply", "arrowshape.turn.up.left", 15, command),
        keys("mail-reply-all", "Reply All", "arrowshape.turn.up.left.2", 15, shift | command),
        keys("mail-forward", "Forward", "arrowshape.turn.up.right", 3, shift | command),
        keys("mail-send", "Send", "paperplane", 2, shift | command),
        keys("mail-archive", "Archive", "archivebox", 0, control | command),
    };
    map["com.apple.Notes"] = {
        keys("notes-new", "New Note", "square.and.pencil", 45, command),
        keys("notes-checklist", "Checklist", "checklist", 37, shift | command),
        keys("notes-bold", "Bold", "bold", 11, command),
        keys("notes-italic", "Italic", "italic", 34, command),
        keys("notes-search", "Search", "magnifyingglass", 3, option | command),
    };
    map["com.apple.Preview"] = {
        keys("preview-zoom-in", "Zoom In", "plus.magnifyingglass", 24, command),
        keys("preview-zoom-out", "Zoom Out", "minus.magnifyingglass", 27, command),
        keys("preview-rotate", "Rotate", "rotate.right", 15, command),
        keys("preview-markup", "Markup", "pencil.tip.crop.circle", 0, shift | command),
    };
    map["com.apple.iWork.Keynote"] = {
        keys("keynote-play", "Play Slideshow", "play.rectangle", 35, option | command),
        keys("keynote-new", "New Slide", "plus.rectangle", 45, shift | command),
        keys("keynote-prev", "Previous Slide", "chevron.left", 123),
        keys("keynote-next", "Next Slide", "chevron.right", 124),
    };
    map["us.zoom.xos"] = {
        keys("zoom-mute", "Mute", "mic.slash", 0, shift | command),
        keys("zoom-video", "Video", "video.slash", 9, shift | command),
        keys("zoom-share", "Share Screen", "rectangle.on.rectangle", 1, shift | command),
    };
    map["com.tinyspeck.slackmacgap"] = {
        keys("slack-switch", "Jump To", "magnifyingglass", 40, command),
        keys("slack-unreads", "Unreads", "tray.full", 0, shift | command),
        keys("slack-threads", "Threads", "bubble.left.and.bubble.right", 17, shift | command),
        keys("slack-new", "New Message", "square.and.pencil", 45, command),
    };
    return map;
}

}  // namespace

// The language runs the initialiser of a local static once even when several threads make the
// first call together; the lists below rely on the same guarantee.
const ShortcutButton& escape() {
    static const ShortcutButton button = keys("esc", "esc", "escape", 53);
    return button;
}

// The source list for pick(): the order here also sets the order of the playback and volume
// buttons in the PC and compact strips.
const std::vector<ShortcutButton>& controlStrip() {
    static const std::vector<ShortcutButton> list{
        action("tb-bright-down", "Dimmer", "sun.min", MacAction::brightnessDown),
        action("tb-bright-up", "Brighter", "sun.max", MacAction::brightnessUp),
        action("tb-mission", "Overview", "rectangle.3.group", MacAction::missionControl),
        action("tb-spotlight", "Search", "magnifyingglass", MacAction::spotlight),
        action("tb-dictation", "Dictation", "mic", MacAction::dictation),
        action("tb-dnd", "Do Not Disturb", "moon", MacAction::doNotDisturb),
        action("tb-prev", "Previous", "backward", MacAction::previousTrack),
        action("tb-play", "Play/Pause", "playpause", MacAction::playPause),
        action("tb-next", "Next", "forward", MacAction::nextTrack),
        action("tb-mute", "Mute", "speaker.slash", MacAction::mute),
        action("tb-vol-down", "Volume Down", "speaker.wave.1", MacAction::volumeDown),
        action("tb-vol-up", "Volume Up", "speaker.wave.3", MacAction::volumeUp),
    };
    return list;
}

// Three entries of its own plus six picked from the Mac strip make nine; the brightness and Do Not
// Disturb buttons are left out. The first three reuse Mac ids with PC titles, and Search becomes a
// key chord with the Windows key instead of an action.
const std::vector<ShortcutButton>& pcControlStrip() {
    static const std::vector<ShortcutButton> list = [] {
        std::vector<ShortcutButton> out{
            action("tb-mission", "Task View", "rectangle.3.group", MacAction::missionControl),
            keys("tb-spotlight", "Search", "magnifyingglass", 1, windows),
            action("tb-dictation", "Voice Typing", "mic", MacAction::dictation),
        };
        // Held in a named vector because insert() needs both iterators from the same container;
        // two separate pick() calls would give iterators into two different temporaries.
        const auto media = pick(controlStrip(), {"tb-prev", "tb-play", "tb-next", "tb-mute", "tb-vol-down", "tb-vol-up"});
        out.insert(out.end(), media.begin(), media.end());
        return out;
    }();
    return list;
}

// The result runs play/pause, mute, volume down, volume up, following the control strip and not
// the ids as written here.
const std::vector<ShortcutButton>& compactStrip() {
    static const auto list = pick(controlStrip(), {"tb-play", "tb-vol-down", "tb-vol-up", "tb-mute"});
    return list;
}

const std::vector<ShortcutButton>& functionKeys() {
    static const std::vector<ShortcutButton> list = [] {
        // The codes follow no numeric order, so they can't be computed from the key's number. The
        // table starts at F1, hence the index n - 1: F5 takes codes[4], which is 96.
        static constexpr std::uint16_t codes[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        std::vector<ShortcutButton> out;
        for (int n = 1; n <= 12; ++n)
            out.push_back(keys("f" + std::to_string(n), "F" + std::to_string(n), "", codes[n - 1]));
        return out;
    }();
    return list;
}

// The map does not change once built, so references and iterators into it stay valid and can be
// read without a lock.
const std::map<std::string, std::vector<ShortcutButton>, std::less<>>& appControls() {
    static const auto map = buildAppControls();
    return map;
}

// The strip holds copies of the lists, so a caller may change its strip without touching the
// shared ones.
TouchBarStrip strip(std::optional<std::string_view> bundleID, HostPlatform platform) {
    // Tested before the identifier, so a PC gets no application controls even when a known
    // identifier is passed: those chords are written for Mac applications.
    if (platform == HostPlatform::windows) return {{}, pcControlStrip()};
    if (bundleID) {
        // The map's transparent comparison (std::less<>) allows the search by string_view without
        // first building a std::string.
        const auto found = appControls().find(*bundleID);
        if (found != appControls().end()) {
            // A media player already shows play/pause among its own buttons, so the system part
            // shrinks from four buttons to three: mute, volume down, volume up.
            if (found->second == mediaControls()) return {found->second, pick(compactStrip(), {"tb-mute", "tb-vol-down", "tb-vol-up"})};
            return {found->second, compactStrip()};
        }
    }
    // Reached with no identifier or an unlisted one; the application part is then empty and the
    // system part has the full set.
    return {{}, controlStrip()};
}

}  // namespace TouchBarCatalog

}  // namespace qm::input

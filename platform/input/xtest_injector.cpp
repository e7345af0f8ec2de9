/*
 * Sends input to an X server through the XTEST extension, over a connection of its own. open
 * checks the display, and the constructor reads the keyboard map into placements_ (which key types
 * which keysym) and spares_ (keycodes without symbols). Typing looks in placements_ first and
 * otherwise maps a spare to the character through spareFor; idle gives unused spares back and
 * follows changes of the map. Tables shared by the whole process, under one lock, keep injectors
 * on the same display from taking each other's spares or restoring key repeat too early.
 */
#include "platform/input/xtest_injector.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>

namespace qm::platform_input {

struct XTestInjector::Display {
    ::Display* dpy = nullptr;
    // The limits X allows, replaced in open by the range this server really uses.
    int minKeycode = 8;
    int maxKeycode = 255;
    // dpy is still null when the display could not be opened. Otherwise every early return in open
    // closes the connection through this destructor.
    ~Display() {
        if (dpy) XCloseDisplay(dpy);
    }
};

namespace {

constexpr const char* xtestKeyboardName = "Virtual core XTEST keyboard";

// Injectors of one process on one display share its XTEST keyboard (the host server's and desktop
// sharing's): the first turns its repeat off, the last one gives it back.
struct RepeatHold {
    // Counts the injectors registered on the display. restore is true only if the first of them
    // found repeat on and switched it off.
    int users = 0;
    bool restore = false;
};
// Guards both tables below, the repeat holds and the claimed spares.
std::mutex repeatHoldsLock;
std::map<std::string, RepeatHold>& repeatHolds() {
    static std::map<std::string, RepeatHold> holds;
    return holds;
}
// The spare keycodes each display's injectors have mapped, so that two never remap one.
std::map<std::string, std::set<unsigned>>& claimedSpares() {
    static std::map<std::string, std::set<unsigned>> claimed;
    return claimed;
}
// True only for the call that adds the keycode; a keycode already claimed in this process gives
// false.
bool claimSpare(const std::string& display, unsigned keycode) {
    std::lock_guard lock(repeatHoldsLock);
    return claimedSpares()[display].insert(keycode).second;
}
void releaseSpare(const std::string& display, unsigned keycode) {
    std::lock_guard lock(repeatHoldsLock);
    claimedSpares()[display].erase(keycode);
}

}  // namespace

std::unique_ptr<XTestInjector> XTestInjector::open(const std::string& displayName, std::string* error) {
    auto d = std::make_unique<Display>();
    // A null name makes Xlib take the display from the DISPLAY variable.
    d->dpy = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!d->dpy) {
        if (error) *error = "cannot open the X display " + (displayName.empty() ? std::string("$DISPLAY") : displayName);
        return nullptr;
    }
    int event = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d->dpy, &event, &err, &major, &minor)) {
        if (error) *error = "the X display has no XTEST extension";
        return nullptr;
    }
    XDisplayKeycodes(d->dpy, &d->minKeycode, &d->maxKeycode);
    std::unique_ptr<XTestInjector> injector(new XTestInjector(std::move(d)));
    return injector;
}

XTestInjector::XTestInjector(std::unique_ptr<Display> display) : display_(std::move(display)) {
    // Synthetic events must not wait for a grab another client holds on the server.
    XTestGrabControl(display_->dpy, True);
    readKeyboardMap();
    // Zero when no key carries Shift; typeKeysym then presses the key without it.
    shiftKeycode_ = XKeysymToKeycode(display_->dpy, XK_Shift_L);
    turnRepeatOffOnXTestKeyboard();
    XSync(display_->dpy, False);
}

XTestInjector::~XTestInjector() {
    auto* dpy = display_->dpy;
    for (auto& s : spares_) {
        // A spare still down is released before its mapping is taken away, so no key stays pressed
        // on the server after the injector is gone.
        if (s.held) XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
        if (s.keysym != 0) restoreSpare(s);
    }
    bool restore = false;
    if (xtestKeyboardId_ >= 0) {  // registered with the display's hold
        std::lock_guard lock(repeatHoldsLock);
        auto it = repeatHolds().find(DisplayString(dpy));
        // Only the last injector on the display gets past this test. Earlier ones just lower the
        // count and leave repeat off for the rest.
        if (it != repeatHolds().end() && --it->second.users == 0) {
            restore = it->second.restore;
            repeatHolds().erase(it);
        }
    }
    if (restore) {
        // The first mask selects the control to change and the second gives its new value: the
        // same bit twice turns repeat on, while a zero turns it off.
        XkbChangeEnabledControls(dpy, static_cast<unsigned>(xtestKeyboardId_), XkbRepeatKeysMask, XkbRepeatKeysMask);
        // The core keyboard mirrors the device that sent the last event, so while the XTEST keyboard
        // was that device it showed repeat off; it gets the setting back too (repeat was on for the
        // XTEST keyboard, so it is on for the core keyboard and the devices behind it).
        XkbChangeEnabledControls(dpy, XkbUseCoreKbd, XkbRepeatKeysMask, XkbRepeatKeysMask);
    }
    // Waits until the server has handled the requests above before the connection closes.
    XSync(dpy, False);
}

void XTestInjector::readKeyboardMap() {
    auto* dpy = display_->dpy;
    // Both ends are included: keycodes 8 to 255 make 248 rows, each of them per keysyms long.
    int count = display_->maxKeycode - display_->minKeycode + 1;
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(display_->minKeycode), count, &per);
    if (!syms) return;
    // Spares are collected only while the list is empty. Later reads keep it as it is, with the
    // mappings and held flags it carries, since a mapped spare no longer looks empty.
    bool findSpares = spares_.empty();
    auto isSpare = [&](unsigned kc) {
        return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == kc; });
    };
    placements_.clear();
    // Shifted symbols wait here until all the unshifted ones are placed, so a keysym that has a
    // key of its own is not typed with Shift just because that key has a higher keycode.
    std::vector<std::pair<KeySym, Placement>> second;
    for (int i = 0; i < count; ++i) {
        auto kc = static_cast<unsigned>(display_->minKeycode + i);
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(i) * per;
        bool empty = std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; });
        if (findSpares && empty) spares_.push_back(Spare{kc});
        // A spare's symbol is temporary and must not enter placements_, which would still name the
        // keycode after it was mapped to something else.
        if (empty || isSpare(kc)) continue;
        KeySym first = row[0];
        KeySym shifted = per > 1 ? row[1] : NoSymbol;
        // By X convention a row with a single letter stands for both cases: a row holding only a
        // gives a without Shift and A with it.
        if (first != NoSymbol && shifted == NoSymbol) {
            KeySym lower = NoSymbol, upper = NoSymbol;
            XConvertCase(first, &lower, &upper);
            if (lower != upper) {
                first = lower;
                shifted = upper;
            }
        }
        // try_emplace keeps the first entry, so of several keys with the same keysym the lowest
        // keycode wins.
        if (first != NoSymbol) placements_.try_emplace(static_cast<std::uint32_t>(first), Placement{kc, false});
        if (shifted != NoSymbol) second.push_back({shifted, Placement{kc, true}});
    }
    for (const auto& [sym, place] : second) placements_.try_emplace(static_cast<std::uint32_t>(sym), place);
    XFree(syms);
}

void XTestInjector::turnRepeatOffOnXTestKeyboard() {
    auto* dpy = display_->dpy;
    int opcode = 0, event = 0, err = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &err)) return;
    int n = 0;
    XDeviceInfo* devices = XListInputDevices(dpy, &n);
    if (!devices) return;
    for (int i = 0; i < n; ++i)
        if (devices[i].name && std::string(devices[i].name) == xtestKeyboardName)
            xtestKeyboardId_ = static_cast<int>(devices[i].id);
    XFreeDeviceList(devices);
    if (xtestKeyboardId_ < 0) return;
    std::lock_guard lock(repeatHoldsLock);
    auto& hold = repeatHolds()[DisplayString(dpy)];
    // Counted before anything below can fail, to match the decrement in the destructor. The first
    // injector sees 0 and goes on; the second sees 1, copies the outcome and leaves.
    if (hold.users++ > 0) {
        repeatTurnedOff_ = hold.restore;
        return;
    }
    XkbDescPtr desc = XkbGetMap(dpy, 0, static_cast<unsigned>(xtestKeyboardId_));
    if (!desc) return;
    bool wasOn = false;
    if (XkbGetControls(dpy, XkbAllControlsMask, desc) == Success && desc->ctrls)
        wasOn = (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
    XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
    // If repeat was already off, restore stays false and the last injector leaves the setting
    // alone.
    if (!wasOn) return;
    if (XkbChangeEnabledControls(dpy, static_cast<unsigned>(xtestKeyboardId_), XkbRepeatKeysMask, 0))
        repeatTurnedOff_ = hold.restore = true;
}

// The protocol carries 16-bit positions: a larger one would wrap around to the other side.
void XTestInjector::movePointer(int x, int y) {
    // Screen -1 means the one the pointer is on. Without the clamp, x = 40000 would arrive as
    // -25536; with it, the server gets 32767.
    XTestFakeMotionEvent(display_->dpy, -1, std::clamp(x, -32768, 32767), std::clamp(y, -32768, 32767), CurrentTime);
}

std::optional<PointerLocation> XTestInjector::pointer() {
    auto* dpy = display_->dpy;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // False when the pointer is on another screen of the display, where it has no position
    // relative to this root window.
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return PointerLocation{rx, ry};
}

void XTestInjector::button(unsigned xButton, bool down) {
    if (xButton < 1 || xButton > 7) return;
    XTestFakeButtonEvent(display_->dpy, xButton, down ? True : False, CurrentTime);
}

void XTestInjector::wheel(unsigned xButton, unsigned clicks) {
    if (xButton < 4 || xButton > 7) return;
    for (unsigned i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(display_->dpy, xButton, True, CurrentTime);
        XTestFakeButtonEvent(display_->dpy, xButton, False, CurrentTime);
    }
}

void XTestInjector::key(unsigned xKeycode, bool down) {
    // The server answers a keycode outside its range with a BadValue error, so such keys are
    // dropped here.
    if (static_cast<int>(xKeycode) < display_->minKeycode || static_cast<int>(xKeycode) > display_->maxKeycode) return;
    XTestFakeKeyEvent(display_->dpy, xKeycode, down ? True : False, CurrentTime);
}

std::optional<XTestInjector::Placement> XTestInjector::placementOf(std::uint32_t keysym) const {
    if (auto it = placements_.find(keysym); it != placements_.end()) return it->second;
    return std::nullopt;
}

void XTestInjector::typeKeysym(std::uint32_t keysym) {
    auto* dpy = display_->dpy;
    if (auto place = placementOf(keysym)) {
        bool shift = place->shift && shiftKeycode_ != 0;
        if (shift) XTestFakeKeyEvent(dpy, shiftKeycode_, True, CurrentTime);
        XTestFakeKeyEvent(dpy, place->keycode, True, CurrentTime);
        XTestFakeKeyEvent(dpy, place->keycode, False, CurrentTime);
        if (shift) XTestFakeKeyEvent(dpy, shiftKeycode_, False, CurrentTime);
        return;
    }
    // Null when the map has no spare, or none that can be taken now; the character is then left
    // out.
    Spare* spare = spareFor(keysym);
    if (!spare) return;
    XTestFakeKeyEvent(dpy, spare->keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, spare->keycode, False, CurrentTime);
    spare->lastUse = Clock::now();
}

void XTestInjector::keysym(std::uint32_t keysym, bool down) {
    auto* dpy = display_->dpy;
    if (auto place = placementOf(keysym)) {
        // Only the key itself is sent; the placement's shift flag is not used here, unlike in
        // typeKeysym.
        XTestFakeKeyEvent(dpy, place->keycode, down ? True : False, CurrentTime);
        return;
    }
    if (down) {
        Spare* spare = spareFor(keysym);
        if (!spare) return;
        // A held spare is never picked for another keysym, so the release below still finds it
        // under this one.
        spare->held = true;
        XTestFakeKeyEvent(dpy, spare->keycode, True, CurrentTime);
        spare->lastUse = Clock::now();
        return;
    }
    // The release goes to the spare that was pressed for this keysym. Without an earlier press
    // none matches and nothing is sent.
    for (auto& s : spares_)
        if (s.keysym == keysym && s.held) {
            XTestFakeKeyEvent(dpy, s.keycode, False, CurrentTime);
            s.held = false;
            s.lastUse = Clock::now();
        }
}

XTestInjector::Spare* XTestInjector::spareFor(std::uint32_t keysym) {
    for (auto& s : spares_)
        if (s.keysym == keysym) return &s;
    const std::string display = DisplayString(display_->dpy);
    Spare* pick = nullptr;
    // First choice is an unmapped spare. The claim comes last in the condition, so only a keycode
    // that is then taken gets claimed.
    for (auto& s : spares_)
        if (s.keysym == 0 && !s.held && claimSpare(display, s.keycode)) {
            pick = &s;
            break;
        }
    // Otherwise the spare unused for the longest time is mapped anew. It is already claimed by
    // this injector, so no new claim is needed.
    if (!pick)
        for (auto& s : spares_)
            if (s.keysym != 0 && !s.held && (!pick || s.lastUse < pick->lastUse)) pick = &s;
    if (!pick) return nullptr;
    if (pick->keysym != 0) {
        // Clients read the new map only after the MappingNotify; give the last event on this
        // keycode time to be read with the old one.
        auto age = Clock::now() - pick->lastUse;
        if (age < spareRemapGap) {
            // Sends the queued key events out before the pause; if they stayed in Xlib's buffer,
            // clients could not read them during it. A last use 5 ms ago leaves a pause of
            // spareRemapGap less 5 ms.
            XFlush(display_->dpy);
            std::this_thread::sleep_for(spareRemapGap - age);
        }
    }
    KeySym sym = keysym;
    XChangeKeyboardMapping(display_->dpy, static_cast<int>(pick->keycode), 1, &sym, 1);
    pick->keysym = keysym;
    pick->lastUse = Clock::now();
    return pick;
}

void XTestInjector::restoreSpare(Spare& spare) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(display_->dpy, static_cast<int>(spare.keycode), 1, &none, 1);
    // Zero marks the spare as unmapped, so the next spareFor has to claim it again.
    spare.keysym = 0;
    releaseSpare(DisplayString(display_->dpy), spare.keycode);
}

bool XTestInjector::displayOff() {
    auto* dpy = display_->dpy;
    int event = 0, err = 0;
    if (!DPMSQueryExtension(dpy, &event, &err) || !DPMSCapable(dpy)) return false;
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    // The server refuses to force a level while DPMS is disabled, so it is enabled first.
    if (!enabled) DPMSEnable(dpy);
    DPMSForceLevel(dpy, DPMSModeOff);
    XFlush(dpy);
    return true;
}

void XTestInjector::drainEvents() {
    auto* dpy = display_->dpy;
    bool reread = false;
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != MappingNotify) continue;
        // Xlib caches the keyboard map and has to be told that it changed.
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request != MappingKeyboard) continue;
        // Our own remaps of one spare keycode change nothing we look up.
        bool ours = ev.xmapping.count == 1 &&
                    std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) {
                        return static_cast<int>(s.keycode) == ev.xmapping.first_keycode;
                    });
        if (!ours) reread = true;
    }
    // One read covers all the changes found in the queue, however many there were.
    if (reread) readKeyboardMap();
}

void XTestInjector::flush() { XFlush(display_->dpy); }

void XTestInjector::idle() {
    // Comes first, so that a changed keyboard map is taken in before the spares are looked at.
    drainEvents();
    auto now = Clock::now();
    for (auto& s : spares_)
        if (s.keysym != 0 && !s.held && now - s.lastUse >= spareIdleRestore) restoreSpare(s);
    // restoreSpare only queues its request, so it is sent now rather than with some later input.
    XFlush(display_->dpy);
}

}  // namespace qm::platform_input

/*
 * Turns each host event into calls on the injector, which are flushed once per post, whether it
 * carries one event or a list. postOne picks the path by event type. Most paths first call
 * syncModifiers, which brings the modifier keys down on the display in line with what the next
 * step needs. That wanted set comes from heldModifierKeys_, through betweenKeys or forPointer, or
 * from localChord for a key press. What is really down is kept apart, in modifiersDown_ and
 * keysDown_, so releases match earlier presses even when a shortcut changed the key.
 */
#include "host/services/input/event_poster.h"

#include <algorithm>
#include <cmath>

#include "host/services/input/key_codes.h"
#include "host/server/log/host_log.h"
#include "kit/input/text_chunker.h"

namespace qm::host {

namespace {

using input::HostEvent;
using wire::KeyModifiers;

// The modifier bit a remote modifier key stands for; 0 for other keys (caps lock included, which
// toggles rather than being held).
std::uint8_t modifierBit(std::uint16_t code) {
    switch (code) {
        case 54: case 55: return KeyModifiers::command;
        case 56: case 60: return KeyModifiers::shift;
        case 58: case 61: return KeyModifiers::option;
        case 59: case 62: return KeyModifiers::control;
        case 63: return KeyModifiers::function;
        default: return 0;
    }
}

// The left-hand key pressed to reach a modifier bit that no held key provides.
std::uint16_t defaultKeyFor(std::uint8_t bit) {
    // Command falls to the default; callers pass only bits from postedModifiers, so no other bit
    // ends up as 55.
    switch (bit) {
        case KeyModifiers::shift: return 56;
        case KeyModifiers::control: return 59;
        case KeyModifiers::option: return 58;
        default: return 55;
    }
}

// The modifiers syncModifiers may press or release, in this order. Function is not among them: its
// code 63 has no keycode, so there would be nothing to press.
constexpr std::uint8_t postedModifiers[] = {KeyModifiers::shift, KeyModifiers::control, KeyModifiers::option,
                                            KeyModifiers::command};

// Media and brightness keys by their auxiliary key type.
std::optional<std::uint32_t> systemKeysym(std::int32_t code) {
    switch (code) {
        case 0: return 0x1008FF13;   // XF86AudioRaiseVolume
        case 1: return 0x1008FF11;   // XF86AudioLowerVolume
        case 2: return 0x1008FF02;   // XF86MonBrightnessUp
        case 3: return 0x1008FF03;   // XF86MonBrightnessDown
        case 7: return 0x1008FF12;   // XF86AudioMute
        case 16: return 0x1008FF14;  // XF86AudioPlay
        case 17: return 0x1008FF17;  // XF86AudioNext
        case 18: return 0x1008FF16;  // XF86AudioPrev
        default: return std::nullopt;
    }
}

// The keysym that types a code point: Return, Tab and BackSpace for their control characters,
// Latin-1 keysyms for printable Latin-1, the Unicode keysym range for the rest; nothing for
// other control characters.
std::optional<std::uint32_t> keysymForCodePoint(char32_t c) {
    if (c == U'\n' || c == U'\r') return 0xFF0D;
    if (c == U'\t') return 0xFF09;
    if (c == U'\b') return 0xFF08;
    // Catches the control characters left after the three above, plus DEL and the range 0x80-0x9F;
    // the caller skips them without typing anything.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return std::nullopt;
    if (c <= 0xFF) return static_cast<std::uint32_t>(c);
    if (c > 0x10FFFF) return std::nullopt;
    // For example U+00E9 returned above as 0xE9, while U+20AC becomes 0x10020AC here.
    return 0x1000000u + static_cast<std::uint32_t>(c);
}

// Code points of valid UTF-8 (the chunker has checked it).
template <class F>
void forEachCodePoint(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. For E2 82 AC, n is 3 and cp starts as 0x02; the two
        // following bytes add six bits each, giving 0x82 and then 0x20AC.
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        // The bound on i + k keeps the loop inside the view even if the last sequence were cut
        // short.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        f(cp);
        i += n;
    }
}

// A desktop position in whole pixels. Positions are not bounded to a screen here: a backend may
// tell a window's stream by an area of its own far beyond the monitors (mutter's window casts),
// and each injector bounds what its protocol carries.
int pixel(double v) { return static_cast<int>(std::lround(std::clamp(v, -1073741824.0, 1073741823.0))); }

unsigned xButton(wire::MouseButton b) {
    switch (b) {
        case wire::MouseButton::left: return 1;
        case wire::MouseButton::middle: return 2;
        case wire::MouseButton::right: return 3;
    }
    return 1;
}

}  // namespace

// log_ is never empty after this, so logOnce calls it without a check. The injector is held by
// reference and must outlive the poster, whose destructor still uses it.
EventPoster::EventPoster(platform_input::InputInjector& injector, Log log)
    : injector_(injector), log_(log ? std::move(log) : Log([](std::string_view m) { hostLog(m); })) {}

// Keys left down would stay pressed on the display after the poster is gone. The flush is needed
// because key calls made here pass through no post().
EventPoster::~EventPoster() {
    syncModifiers(KeyModifiers());
    for (auto kc : keysDown_) injector_.key(kc, false);
    injector_.flush();
}

// Left and right keys share a bit, so with 56 and 60 both held, releasing one still reports shift.
// Function can appear here too, since postKey records it before looking for a keycode.
KeyModifiers EventPoster::heldFlags() const {
    std::uint8_t bits = 0;
    for (const auto& [code, bit] : heldModifierKeys_) bits |= bit;
    return KeyModifiers(bits);
}

std::optional<input::Point> EventPoster::pointerLocation() {
    auto p = injector_.pointer();
    if (!p) return std::nullopt;
    return input::Point{static_cast<double>(p->x), static_cast<double>(p->y)};
}

void EventPoster::post(const HostEvent& event) {
    postOne(event);
    injector_.flush();
}

void EventPoster::post(const std::vector<HostEvent>& events) {
    for (const auto& e : events) postOne(e);
    if (!events.empty()) injector_.flush();
}

// The flag must be cleared before posting: a Command release in the list would otherwise look like
// a tap in postKey and press Super.
void EventPoster::letGo(const std::vector<HostEvent>& releases) {
    commandAlone_ = false;
    post(releases);
}

void EventPoster::tick() { injector_.idle(); }

// Each distinct key is logged once in the poster's lifetime, so a key pressed repeatedly cannot
// flood the log.
void EventPoster::logOnce(const std::string& key, std::string_view text) {
    if (logged_.insert(key).second) log_(text);
}

// Starts from the held modifiers and takes out Command and Function. Option is added back only
// while the switcher is open and Command is still held, so Alt stays down between presses of Tab.
KeyModifiers EventPoster::betweenKeys() const {
    auto held = heldFlags();
    auto out = held.subtracting(KeyModifiers::of({KeyModifiers::command, KeyModifiers::function}));
    if (switching_ && held.contains(KeyModifiers::command)) out = out.unionWith(KeyModifiers(KeyModifiers::option));
    return out;
}

// With the switcher open Command is already posted as Alt, so Control is not added on top of it.
KeyModifiers EventPoster::forPointer() const {
    auto held = heldFlags();
    auto out = betweenKeys();
    if (!switching_ && held.contains(KeyModifiers::command)) out = out.unionWith(KeyModifiers(KeyModifiers::control));
    return out;
}

// Compares the wanted bits with modifiersDown_ and sends only the differences, so calling it again
// with the same flags posts nothing. Every key press that relies on modifiers needs this call
// first.
void EventPoster::syncModifiers(KeyModifiers flags, std::uint8_t except) {
    for (auto bit : postedModifiers) {
        if (except & bit) continue;
        bool want = flags.contains(bit);
        // Looks for the bit, not a particular key: a right Shift already down satisfies a wish for
        // shift, and no second key is pressed.
        bool have = std::any_of(modifiersDown_.begin(), modifiersDown_.end(), [&](auto& e) { return e.second == bit; });
        if (want && !have) {
            // A modifier key the remote side really holds is preferred, the lowest code first; the
            // left-hand one is used when the flag came without a held key. With only right Shift
            // (60) held, shift goes down as X keycode 62 rather than 50.
            std::uint16_t code = defaultKeyFor(bit);
            for (const auto& [held, heldBit] : heldModifierKeys_)
                if (heldBit == bit) {
                    code = held;
                    break;
                }
            if (auto kc = xKeycode(code)) {
                injector_.key(*kc, true);
                modifiersDown_[*kc] = bit;
            }
        } else if (!want && have) {
            // Both the left and the right key may be down for one bit, so the whole map is walked
            // and each match is released.
            for (auto it = modifiersDown_.begin(); it != modifiersDown_.end();) {
                if (it->second == bit) {
                    injector_.key(it->first, false);
                    it = modifiersDown_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
}

// Runs one event without flushing; the post overloads do that. Buttons and scrolls clear
// commandAlone_, so Command used with them is no tap, while a plain pointer move leaves it set.
void EventPoster::postOne(const HostEvent& event) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, HostEvent::MouseMove>) {
                syncModifiers(forPointer());
                injector_.movePointer(pixel(e.to.x), pixel(e.to.y));
            } else if constexpr (std::is_same_v<T, HostEvent::MouseButton>) {
                commandAlone_ = false;
                syncModifiers(forPointer());
                // The pointer goes to the event's own position first, so the button acts there and
                // not wherever the pointer was last.
                injector_.movePointer(pixel(e.at.x), pixel(e.at.y));
                injector_.button(xButton(e.button), e.down);
            } else if constexpr (std::is_same_v<T, HostEvent::Scroll> || std::is_same_v<T, HostEvent::ScrollPhased>) {
                commandAlone_ = false;
                syncModifiers(forPointer());
                postScroll(e.dx, e.dy);
            } else if constexpr (std::is_same_v<T, HostEvent::Key>) {
                postKey(e);
            } else if constexpr (std::is_same_v<T, HostEvent::Text>) {
                postText(e.text);
            } else if constexpr (std::is_same_v<T, HostEvent::SystemKey>) {
                if (auto sym = systemKeysym(e.code))
                    injector_.keysym(*sym, e.down);
                else
                    logOnce("system" + std::to_string(e.code),
                            "input: system key " + std::to_string(e.code) + " has no key here; dropped");
            } else if constexpr (std::is_same_v<T, HostEvent::OpenApplication>) {
                // A missing opener and one that returns false are treated alike, and each
                // application id is logged once.
                if (!openApplication_ || !openApplication_(e.bundleID))
                    logOnce("open:" + e.bundleID, "input: no application here for " + e.bundleID + "; not opened");
            } else if constexpr (std::is_same_v<T, HostEvent::SleepDisplay>) {
                if (!injector_.displayOff())
                    logOnce("sleep", "input: this display has no power control; display sleep ignored");
            } else if constexpr (std::is_same_v<T, HostEvent::DesktopAction>) {
                postAction(e.action);
            }
        },
        event.value);
}

// Three cases follow: Command, which is not posted as itself; the other modifiers, posted as their
// own keys; and ordinary keys, whose press goes through localChord. The held map is updated first
// because heldFlags, and every sync built on it, must already see this change.
void EventPoster::postKey(const HostEvent::Key& k) {
    auto bit = modifierBit(k.code);
    if (bit) {
        if (k.down)
            heldModifierKeys_[k.code] = bit;
        else
            heldModifierKeys_.erase(k.code);
    }
    auto kc = xKeycode(k.code);
    if (!kc) {
        logOnce("key" + std::to_string(k.code),
                k.code == 63 ? std::string("input: the Function key has no key here; dropped")
                             : "input: key " + std::to_string(k.code) + " has no key here; dropped");
        return;
    }
    if (bit == KeyModifiers::command) {
        // Command is held on this side only: what it means shows with the next key.
        if (k.down) {
            commandAlone_ = true;
            syncModifiers(betweenKeys());
            return;
        }
        // The other Command key is still down, so neither the tap nor the end of the switcher is
        // decided yet.
        if (heldFlags().contains(KeyModifiers::command)) return;
        // Released alone (and not latched for the next key, as an on-screen keyboard's tap
        // does): the Super key, which opens the desktop's launcher.
        const bool tap = commandAlone_ && !k.flags.contains(KeyModifiers::command);
        commandAlone_ = false;
        // Must come before the sync: with the flag off, betweenKeys no longer adds Option, and the
        // Alt that kept the switcher open is released unless Option itself is held.
        switching_ = false;
        syncModifiers(betweenKeys());
        if (tap) {
            if (auto super = xKeycode(input::PCKey::windows)) {
                // Super has to go down with no other modifier, or a held Shift would make it a
                // different shortcut. The sync after it puts the held ones back.
                syncModifiers(KeyModifiers());
                injector_.key(*super, true);
                injector_.key(*super, false);
                syncModifiers(betweenKeys());
            }
        }
        return;
    }
    commandAlone_ = false;
    if (bit) {
        if (k.down) {
            // The key's own bit is excepted so that the sync neither presses nor releases for it;
            // the lines below handle this exact key, which lets left and right be down together.
            syncModifiers(betweenKeys(), bit);
            if (!modifiersDown_.contains(*kc)) {
                injector_.key(*kc, true);
                modifiersDown_[*kc] = bit;
            }
        } else {
            // A chord may already have released this key through syncModifiers; erase then returns
            // 0 and no second release is posted.
            if (modifiersDown_.erase(*kc)) injector_.key(*kc, false);
            syncModifiers(betweenKeys());
        }
        return;
    }
    if (k.down) {
        // The terminal focus is asked for at each press, so the same shortcut can turn into
        // different keys as the focus moves.
        const auto chord = localChord(k.code, k.flags, terminalFocused_ && terminalFocused_());
        auto target = xKeycode(chord.code);
        // When the chord's key has no keycode here, the key that was pressed is posted with the
        // chord's modifiers.
        if (!target) target = kc;
        if (k.flags.contains(KeyModifiers::command) && chord.modifiers.contains(KeyModifiers::option) &&
            k.code == 48)
            switching_ = true;
        // A repeat, or a press whose earlier one became another key, lets go of that one first.
        if (auto it = pressedAs_.find(k.code); it != pressedAs_.end() && it->second != *target) {
            injector_.key(it->second, false);
            keysDown_.erase(it->second);
        }
        // Has to precede the press: applications read the modifier state at the moment the key
        // goes down.
        syncModifiers(chord.modifiers);
        if (k.autorepeat) {
            // The XTEST keyboard does not repeat by itself: a repeat is a release and a press.
            injector_.key(*target, false);
            ++repeatsPosted_;
        }
        injector_.key(*target, true);
        keysDown_.insert(*target);
        pressedAs_[k.code] = *target;
    } else {
        // Releases the keycode the press became, not the one the code maps to now; otherwise a key
        // changed by localChord would stay down. A release with no recorded press uses the plain
        // keycode.
        unsigned target = *kc;
        if (auto it = pressedAs_.find(k.code); it != pressedAs_.end()) {
            target = it->second;
            pressedAs_.erase(it);
        }
        syncModifiers(betweenKeys());
        injector_.key(target, false);
        keysDown_.erase(target);
    }
}

void EventPoster::postAction(wire::MacAction action) {
    commandAlone_ = false;
    const auto name = std::string(coding::enumName(action));
    if (action == wire::MacAction::pageBack || action == wire::MacAction::pageForward) {
        const auto arrow = xKeycode(action == wire::MacAction::pageBack ? 123 : 124);
        if (!arrow) return;
        // Sets exactly Alt, so modifiers the remote side holds do not alter the shortcut; they
        // return after the arrow is released.
        syncModifiers(KeyModifiers(KeyModifiers::option));
        injector_.key(*arrow, true);
        injector_.key(*arrow, false);
        syncModifiers(betweenKeys());
        return;
    }
    if (!runAction_) {
        logOnce("action:" + name, "input: the action " + name + " is not done here: no desktop actions");
        return;
    }
    // The reason is part of the log key, so an action that fails later for another reason is
    // logged again.
    if (auto why = runAction_(action)) logOnce("action:" + name + ":" + *why, "input: the action " + name + " is not done here: " + *why);
}

// Adds the pixels to what earlier scrolls left over and posts whole clicks. From 0, a dy of 50
// gives one click and keeps 20; a following 15 makes 35, one more click, and keeps 5. Division
// truncates toward zero, so -50 gives one click the other way and keeps -20.
void EventPoster::postScroll(std::int32_t dx, std::int32_t dy) {
    auto axis = [&](std::int64_t delta, std::int64_t& remainder, unsigned positive, unsigned negative) {
        remainder += delta;
        std::int64_t clicks = remainder / pixelsPerWheelClick;
        remainder -= clicks * pixelsPerWheelClick;
        // A dy of 1000 would be 33 clicks; 30 are posted and the remainder is cleared, so none of
        // the excess leaks into the next scroll.
        if (clicks > maxWheelClicksPerEvent || clicks < -maxWheelClicksPerEvent) {
            clicks = clicks > 0 ? maxWheelClicksPerEvent : -maxWheelClicksPerEvent;
            remainder = 0;
        }
        if (clicks > 0) injector_.wheel(positive, static_cast<unsigned>(clicks));
        if (clicks < 0) injector_.wheel(negative, static_cast<unsigned>(-clicks));
    };
    // X treats the wheel as buttons: 4 is up, 5 down, 6 left and 7 right. Each axis keeps its own
    // remainder.
    axis(dy, wheelRemainderY_, 4, 5);
    axis(dx, wheelRemainderX_, 6, 7);
}

void EventPoster::postText(const std::string& text) {
    auto pieces = input::TextChunker::chunks(text, input::TextChunker::posterLimit);
    // No pieces means either empty text, which is ignored quietly, or text the chunker rejected.
    if (pieces.empty()) {
        if (!text.empty()) logOnce("badtext", "input: text that is not UTF-8 was not typed");
        return;
    }
    commandAlone_ = false;
    // Modifiers are lifted while typing, so a held Control or Alt does not turn characters into
    // shortcuts; they are restored after the last piece.
    syncModifiers(KeyModifiers());
    for (const auto& piece : pieces)
        forEachCodePoint(piece, [&](char32_t c) {
            if (auto sym = keysymForCodePoint(c)) injector_.typeKeysym(*sym);
        });
    syncModifiers(betweenKeys());
}

}  // namespace qm::host

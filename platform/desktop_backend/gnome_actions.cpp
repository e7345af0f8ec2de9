// GSettings keeps no values of its own: each read asks its backend (dconf, or a key file), whose
// news of other programs' writes come on the main context that was the thread's default when the
// settings were made: a private one here, run before each read.
#include "platform/desktop_backend/gnome_actions.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <strings.h>

#include <array>
#include <utility>

#include "platform/dbus/bus.h"

namespace qm::platform_desktop {

// Strips the leading "<...>" groups one by one, then looks up what is left as the key's name.
// "<Primary><Alt>Right" gives 0xffe3, 0xffe9 and the keysym of Right, in that order, which press()
// relies on to have the modifiers down before the key.
std::optional<std::vector<std::uint32_t>> acceleratorKeysyms(std::string_view accelerator) {
    struct Modifier {
        const char* name;
        std::uint32_t keysym;
    };
    // Several spellings share one keysym, so two different names in an accelerator can mean the
    // same key.
    static constexpr std::array<Modifier, 9> modifiers{{
        {"shift", 0xffe1},   {"shft", 0xffe1},    {"control", 0xffe3}, {"ctrl", 0xffe3}, {"ctl", 0xffe3},
        {"primary", 0xffe3}, {"alt", 0xffe9},     {"mod1", 0xffe9},    {"super", 0xffeb},
    }};
    std::vector<std::uint32_t> out;
    while (!accelerator.empty() && accelerator.front() == '<') {
        // The front is '<', so `end` is at least 1 and the length below cannot wrap; "<>" gives an
        // empty name, which matches no modifier and is refused.
        const auto end = accelerator.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        // Copied because strcasecmp needs a terminated string, and taken before the prefix goes,
        // while `end` still fits the view.
        const std::string name(accelerator.substr(1, end - 1));
        accelerator.remove_prefix(end + 1);
        const Modifier* found = nullptr;
        for (const auto& m : modifiers)
            if (::strcasecmp(m.name, name.c_str()) == 0) found = &m;
        // One unknown modifier refuses the whole accelerator: dropping it would turn "<Hyper>a"
        // into a plain "a" typed into whatever has the focus.
        if (!found) return std::nullopt;
        // "<Primary><Control>a" yields 0xffe3 once, so the key is pressed and released once.
        bool twice = false;
        for (auto held : out) twice = twice || held == found->keysym;
        if (!twice) out.push_back(found->keysym);
    }
    // Looked at after the modifiers are gone, so "<Super>" alone and "<Super>Above_Tab" give
    // nothing as well.
    if (accelerator.empty() || accelerator == "disabled" || accelerator == "Above_Tab") return std::nullopt;
    const std::string key(accelerator);
    const KeySym sym = XStringToKeysym(key.c_str());
    if (sym == NoSymbol) return std::nullopt;
    out.push_back(static_cast<std::uint32_t>(sym));
    return out;
}

namespace {

constexpr const char* wmKeys = "org.gnome.desktop.wm.keybindings";
constexpr const char* shellKeys = "org.gnome.shell.keybindings";
constexpr const char* notificationSettings = "org.gnome.desktop.notifications";

const platform_dbus::Object shellObject{"org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell"};
// The same object as shellObject, addressed by the standard interface through which its properties
// are set.
const platform_dbus::Object shellProperties{"org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties"};

// Properties.Set's arguments for a boolean.
platform_dbus::Arguments setBoolean(const char* interface, const char* name, bool value) {
    // The closure copies the two pointers, not the texts behind them, so both must live until the
    // message is built; string literals do.
    return [=](DBusMessageIter& it) {
        if (!platform_dbus::append(it, interface) || !platform_dbus::append(it, name)) return false;
        DBusMessageIter variant;
        if (!dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &variant)) return false;
        // D-Bus reads a boolean as a 32-bit dbus_bool_t, so the address of a C++ bool would not
        // do.
        const dbus_bool_t flag = value ? TRUE : FALSE;
        const bool appended = dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &flag);
        // Closing comes first in the expression so that an opened container is closed even when
        // the append failed.
        return dbus_message_iter_close_container(&it, &variant) && appended;
    };
}

// One schema's settings, when it is installed.
class Schema {
public:
    // Looks the schema up first because GLib ends the program when settings are made for a schema
    // that is not installed. Each early return leaves settings_ null, which has() turns into "not
    // there".
    Schema(GMainContext* context, const char* id) {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return;
        schema_ = g_settings_schema_source_lookup(source, id, TRUE);
        if (!schema_) return;
        // The settings take up the thread's default context while being made, so the push has to
        // surround exactly this; the pop gives the thread its former context back.
        g_main_context_push_thread_default(context);
        settings_ = g_settings_new_full(schema_, nullptr, nullptr);
        g_main_context_pop_thread_default(context);
    }
    ~Schema() {
        if (settings_) g_object_unref(settings_);
        if (schema_) g_settings_schema_unref(schema_);
    }
    // A copy would release the same two references a second time.
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    // Guards each read and write below: GLib treats an unknown key or a wrong type as a
    // programming error, not as a failure it reports. The value type belongs to `found`, so it is
    // compared before the key is released.
    bool has(const char* key, const char* type) const {
        if (!settings_ || !g_settings_schema_has_key(schema_, key)) return false;
        GSettingsSchemaKey* found = g_settings_schema_get_key(schema_, key);
        const bool fits = g_variant_type_equal(g_settings_schema_key_get_value_type(found), G_VARIANT_TYPE(type));
        g_settings_schema_key_unref(found);
        return fits;
    }
    // A list of texts; nothing when the schema or the key is not there.
    std::optional<std::vector<std::string>> texts(const char* key) const {
        if (!has(key, "as")) return std::nullopt;
        std::vector<std::string> out;
        // A newly allocated list ended by a null pointer; the texts are copied out before it is
        // freed.
        gchar** values = g_settings_get_strv(settings_, key);
        for (gchar** v = values; v && *v; ++v) out.emplace_back(*v);
        g_strfreev(values);
        return out;
    }
    // Nothing means the key is not there, which callers must keep apart from a stored false.
    std::optional<bool> flag(const char* key) const {
        if (!has(key, "b")) return std::nullopt;
        return g_settings_get_boolean(settings_, key) != FALSE;
    }
    bool setFlag(const char* key, bool value) {
        if (!has(key, "b") || !g_settings_set_boolean(settings_, key, value)) return false;
        // GSettings hands writes on asynchronously; this waits until they have been passed to the
        // backend.
        g_settings_sync();
        return true;
    }

private:
    GSettingsSchema* schema_ = nullptr;
    GSettings* settings_ = nullptr;
};

class GnomeActions final : public DesktopActions {
public:
    GnomeActions(std::shared_ptr<platform_dbus::Bus> bus, std::unique_ptr<platform_input::InputInjector> keys)
        : bus_(std::move(bus)),
          keys_(std::move(keys)),
          wm_(context_, wmKeys),
          shell_(context_, shellKeys),
          notifications_(context_, notificationSettings) {}

    // Returns nothing when the action was carried out, else a text saying why not.
    std::optional<std::string> perform(DesktopAction action) override {
        // Never blocks (FALSE) and stops once nothing is pending; the limit of 100 keeps a steady
        // stream of changes from holding the action up.
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        // Comes before the bus is asked for GNOME Shell, since locking needs neither the shell nor
        // a bus.
        if (action == DesktopAction::lockScreen) return lock();
        // False for a null bus too, so the cases after the `!shell` return may use bus_ unchecked.
        const bool shell = bus_ && bus_->hasOwner(shellObject.service);
        // These cases do without GNOME Shell; other actions pass through `default` to the second
        // switch.
        switch (action) {
            case DesktopAction::nextWorkspace:
                return press(wm_, wmKeys, "switch-to-workspace-right", "Switch to workspace on the right");
            case DesktopAction::previousWorkspace:
                return press(wm_, wmKeys, "switch-to-workspace-left", "Switch to workspace on the left");
            case DesktopAction::closeWindow: return press(wm_, wmKeys, "close", "Close window");
            case DesktopAction::minimizeWindow: return press(wm_, wmKeys, "minimize", "Hide window");
            case DesktopAction::showDesktop: return press(wm_, wmKeys, "show-desktop", "Hide all normal windows");
            case DesktopAction::applicationWindows:
                return std::string("GNOME has no view of one application's windows");
            case DesktopAction::hideApplication:
                return std::string("GNOME has no way to hide one application's windows");
            case DesktopAction::quitApplication:
                return std::string("GNOME has no shortcut that quits the application in front");
            case DesktopAction::forceQuit:
                return std::string("GNOME does not tell other programs which application is in front, so none is ended");
            default: break;
        }
        if (!shell) return "mutter alone has no " + std::string(desktopActionName(action)) + " (GNOME Shell makes it)";
        switch (action) {
            case DesktopAction::overview: {
                std::string problem;
                // Toggles by reading first: an overview that shows is set to false, a hidden one
                // to true. If the state cannot be read, nothing is changed.
                const auto showing = overviewShowing(&problem);
                if (!showing) return "GNOME Shell did not say whether its overview shows: " + problem;
                return showOverview(!*showing);
            }
            case DesktopAction::applications: {
                // Kept by GNOME Shell for its own helpers; else the person's shortcut.
                const auto reply = bus_->call(shellObject, "ShowApplications");
                // Any failure, a refusal included, leads on to the shortcut.
                if (reply.ok()) return std::nullopt;
                return press(shell_, shellKeys, "toggle-application-view", "Show all apps");
            }
            case DesktopAction::search: {
                if (bus_->call(shellObject, "FocusSearch").ok()) return std::nullopt;
                // The overview takes what is typed as a search.
                return showOverview(true);
            }
            case DesktopAction::notifications:
                return press(shell_, shellKeys, "toggle-message-tray", "Show the notification list");
            case DesktopAction::doNotDisturb: {
                // The setting is the inverse of the action: banners on (true) becomes false, which
                // turns do not disturb on, and the next call turns it off.
                const auto banners = notifications_.flag("show-banners");
                if (!banners) return std::string("GNOME's notification settings are not installed here");
                if (!notifications_.setFlag("show-banners", !*banners))
                    return std::string("GNOME's notification settings could not be changed");
                return std::nullopt;
            }
            default: return "GNOME Shell has no " + std::string(desktopActionName(action));
        }
    }

private:
    // `problem` must not be null; it is written whenever nothing is returned.
    std::optional<bool> overviewShowing(std::string* problem) {
        const auto reply = bus_->property(shellObject, "OverviewActive");
        if (!reply.ok()) {
            *problem = reply.error;
            return std::nullopt;
        }
        DBusMessageIter it;
        std::optional<bool> showing;
        if (reply.arguments(it)) showing = platform_dbus::readBool(it);
        if (!showing) *problem = "its answer was not a yes or no";
        return showing;
    }
    std::optional<std::string> showOverview(bool show) {
        const auto reply = bus_->call(shellProperties, "Set", setBoolean("org.gnome.Shell", "OverviewActive", show));
        if (!reply.ok()) return "GNOME Shell did not " + std::string(show ? "show" : "leave") + " its overview: " + reply.error;
        return std::nullopt;
    }

    // The first of the person's shortcuts for `key` that this keyboard can press, pressed;
    // `title` is the shortcut's name in GNOME's keyboard settings.
    std::optional<std::string> press(const Schema& schema, const char* schemaName, const char* key, const char* title) {
        const auto bindings = schema.texts(key);
        if (!bindings) return std::string("GNOME's keyboard shortcuts (") + schemaName + ") are not installed here";
        // Tries the shortcuts in order: with "<Hyper>Right" and "<Super>Page_Down" the first is
        // skipped and the second pressed. It stops there, as pressing both would do the action
        // twice.
        for (const auto& binding : *bindings) {
            const auto chord = acceleratorKeysyms(binding);
            if (!chord) continue;
            // Checked only once a usable shortcut is found, so a missing shortcut is reported
            // ahead of a missing keyboard.
            if (!keys_) return std::string("there is no keyboard to press GNOME's shortcut with");
            for (auto sym : *chord) keys_->keysym(sym, true);
            // Released in reverse, so the modifiers stay held until the key itself is up.
            for (auto it = chord->rbegin(); it != chord->rend(); ++it) keys_->keysym(*it, false);
            keys_->flush();
            return std::nullopt;
        }
        return std::string("GNOME has no keyboard shortcut set for \"") + title +
               "\" (Settings, Keyboard, Keyboard Shortcuts)";
    }

    // logind's lock of this session, else GNOME Shell's screen shield.
    std::optional<std::string> lock() {
        // Holds logind's problem, or nothing when the session was locked.
        const auto logind = lockSession();
        if (!logind) return std::nullopt;
        if (!bus_) return logind;
        // Waits at most five seconds, and does not have the bus start a service just to lock it.
        const auto reply = bus_->call({"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"}, "Lock",
                                      {}, std::chrono::seconds(5), platform_dbus::noAutoStart);
        if (reply.ok()) return std::nullopt;
        return *logind + "; GNOME Shell's screen shield did not lock either: " + reply.error;
    }

    std::shared_ptr<platform_dbus::Bus> bus_;
    std::unique_ptr<platform_input::InputInjector> keys_;
    // Outlives the settings made on it.
    struct Context {
        GMainContext* context = g_main_context_new();
        ~Context() { g_main_context_unref(context); }
        // Lets context_ be passed straight to the Schema constructors and to GLib.
        operator GMainContext*() const { return context; }
    } context_;
    // The three schemas must stay declared below context_: members are built in this order and
    // destroyed in reverse, whatever order the constructor lists them in.
    Schema wm_;
    Schema shell_;
    Schema notifications_;
};

}  // namespace

// Both arguments may be null: without a bus the window manager's shortcuts and logind's lock are
// still tried, and without `keys` an action that needs a shortcut returns a text saying so.
std::unique_ptr<DesktopActions> openGnomeActions(std::shared_ptr<platform_dbus::Bus> bus,
                                                 std::unique_ptr<platform_input::InputInjector> keys) {
    return std::make_unique<GnomeActions>(std::move(bus), std::move(keys));
}

}  // namespace qm::platform_desktop

// The AT-SPI tree through libatspi. The library keeps what it read in a cache that the bus's
// notices keep current; they are handled on the tree's own main context, by settle(). (Switching
// the cache off deadlocks: the library then calls the bus from inside its notice handling.)
#include "platform/accessibility/accessibility_tree.h"
#include "platform/dbus/message.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <string_view>

namespace qm::platform_accessibility {
namespace {

// Owns one reference of a GObject.
template <class T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* adopt) : p(adopt) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~Ref() {
        if (p) g_object_unref(p);
    }
    explicit operator bool() const { return p != nullptr; }
};

// A string the library hands over, freed here; empty on error.
std::string take(gchar* text, GError* error) {
    if (error) g_error_free(error);
    if (!text) return {};
    std::string out(text);
    g_free(text);
    return out;
}

bool ok(GError* error) {
    if (!error) return true;
    g_error_free(error);
    return false;
}

// The children of `parent`, each with a reference of its own; those that can't be read are left
// out. A broken application may claim anything: nobody reads more than 1000.
std::vector<AtspiAccessible*> childrenOf(AtspiAccessible* parent) {
    std::vector<AtspiAccessible*> out;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(parent, &error);
    if (!ok(error) || count <= 0) return out;
    for (gint i = 0; i < std::min(count, 1000); ++i) {
        error = nullptr;
        AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, &error);
        if (ok(error) && child) out.push_back(child);
        else if (child) g_object_unref(child);
    }
    return out;
}

class AtspiElement final : public Element {
public:
    explicit AtspiElement(AtspiAccessible* adopt) : accessible_(adopt) {}

    std::string role() override {
        GError* error = nullptr;
        return take(atspi_accessible_get_role_name(accessible_.p, &error), error);
    }
    std::string name() override {
        GError* error = nullptr;
        return take(atspi_accessible_get_name(accessible_.p, &error), error);
    }
    std::string description() override {
        GError* error = nullptr;
        return take(atspi_accessible_get_description(accessible_.p, &error), error);
    }
    std::vector<std::shared_ptr<Element>> children() override {
        std::vector<std::shared_ptr<Element>> out;
        for (auto* child : childrenOf(accessible_.p)) out.push_back(std::make_shared<AtspiElement>(child));
        return out;
    }
    ElementStates states() override {
        ElementStates out;
        Ref<AtspiStateSet> set(atspi_accessible_get_state_set(accessible_.p));
        if (!set) return out;
        out.enabled = atspi_state_set_contains(set.p, ATSPI_STATE_ENABLED) ||
                      atspi_state_set_contains(set.p, ATSPI_STATE_SENSITIVE);
        out.focused = atspi_state_set_contains(set.p, ATSPI_STATE_FOCUSED);
        out.editable = atspi_state_set_contains(set.p, ATSPI_STATE_EDITABLE);
        out.modal = atspi_state_set_contains(set.p, ATSPI_STATE_MODAL);
        out.isDefault = atspi_state_set_contains(set.p, ATSPI_STATE_IS_DEFAULT);
        out.active = atspi_state_set_contains(set.p, ATSPI_STATE_ACTIVE);
        return out;
    }
    std::optional<ElementBox> box() override {
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_.p));
        if (!component) return std::nullopt;
        GError* error = nullptr;
        AtspiRect* rect = atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, &error);
        if (!ok(error) || !rect) {
            if (rect) g_free(rect);
            return std::nullopt;
        }
        ElementBox out{rect->x, rect->y, rect->width, rect->height};
        g_free(rect);
        if (out.width <= 0 && out.height <= 0 && out.x <= 0 && out.y <= 0) return std::nullopt;
        return out;
    }
    std::optional<ElementBox> caretBox() override {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_.p));
        if (!text) return std::nullopt;
        GError* error = nullptr;
        // Selected text: the box around it.
        const gint selections = atspi_text_get_n_selections(text.p, &error);
        if (ok(error) && selections > 0) {
            AtspiRange* range = atspi_text_get_selection(text.p, 0, &error);
            if (ok(error) && range && range->end_offset > range->start_offset) {
                auto box = extents(atspi_text_get_range_extents(text.p, range->start_offset, range->end_offset,
                                                                ATSPI_COORD_TYPE_SCREEN, &error),
                                   error);
                g_free(range);
                return box;
            }
            g_free(range);
        }
        error = nullptr;
        const gint caret = atspi_text_get_caret_offset(text.p, &error);
        if (!ok(error) || caret < 0) return std::nullopt;
        // The character after the caret; at the end of the text, the right edge of the last one.
        auto box = extents(atspi_text_get_character_extents(text.p, caret, ATSPI_COORD_TYPE_SCREEN, &error), error);
        if (box && box->height > 0) return ElementBox{box->x, box->y, 0, box->height};
        if (caret == 0) return std::nullopt;
        error = nullptr;
        box = extents(atspi_text_get_character_extents(text.p, caret - 1, ATSPI_COORD_TYPE_SCREEN, &error), error);
        if (!box || box->height <= 0) return std::nullopt;
        return ElementBox{box->x + box->width, box->y, 0, box->height};
    }
    std::optional<std::string> text() override {
        Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_.p));
        if (!text) return std::nullopt;
        GError* error = nullptr;
        gchar* value = atspi_text_get_text(text.p, 0, -1, &error);
        if (error) {
            g_error_free(error);
            g_free(value);
            return std::nullopt;
        }
        return take(value, nullptr);
    }
    bool setText(const std::string& value) override {
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible_.p));
        if (!editable) return false;
        GError* error = nullptr;
        const gboolean done = atspi_editable_text_set_text_contents(editable.p, value.c_str(), &error);
        return ok(error) && done;
    }
    bool grabFocus() override {
        Ref<AtspiComponent> component(atspi_accessible_get_component_iface(accessible_.p));
        if (!component) return false;
        GError* error = nullptr;
        const gboolean done = atspi_component_grab_focus(component.p, &error);
        return ok(error) && done;
    }
    bool press() override {
        Ref<AtspiAction> action(atspi_accessible_get_action_iface(accessible_.p));
        if (!action) return false;
        const auto index = mainAction(action.p);
        if (!index) return false;
        GError* error = nullptr;
        const gboolean done = atspi_action_do_action(action.p, *index, &error);
        return ok(error) && done;
    }
    std::string keyBinding() override {
        Ref<AtspiAction> action(atspi_accessible_get_action_iface(accessible_.p));
        if (!action) return {};
        const auto index = mainAction(action.p);
        if (!index) return {};
        GError* error = nullptr;
        return take(atspi_action_get_key_binding(action.p, *index, &error), error);
    }
    std::string identity() override {
        auto* object = ATSPI_OBJECT(accessible_.p);
        std::string out = object->app && object->app->bus_name ? object->app->bus_name : "";
        out += ":";
        if (object->path) out += object->path;
        return out;
    }

private:
    // A rectangle the library handed over, freed here; nothing on error.
    static std::optional<ElementBox> extents(AtspiRect* rect, GError* error) {
        if (!ok(error) || !rect) {
            if (rect) g_free(rect);
            return std::nullopt;
        }
        ElementBox out{rect->x, rect->y, rect->width, rect->height};
        g_free(rect);
        return out;
    }
    static std::optional<gint> mainAction(AtspiAction* action) {
        GError* error = nullptr;
        const gint count = atspi_action_get_n_actions(action, &error);
        if (!ok(error) || count <= 0) return std::nullopt;
        for (std::string_view wanted : {"click", "press", "activate"}) {
            for (gint i = 0; i < count; ++i) {
                error = nullptr;
                if (take(atspi_action_get_action_name(action, i, &error), error) == wanted) return i;
            }
        }
        return 0;
    }

    Ref<AtspiAccessible> accessible_;
};

// The focus notices the tree follows, by the bus's names.
constexpr const char* focusNoticeTypes[] = {"object:state-changed:focused", "object:text-caret-moved",
                                           "window:activate", "window:deactivate"};

class AtspiTree final : public Tree {
public:
    explicit AtspiTree(GMainContext* context) : context_(context) {}
    ~AtspiTree() override {
        stopFollowingFocus();
        g_main_context_unref(context_);
    }

    bool followFocus(std::function<void(const FocusNotice&)> heard) override {
        stopFollowingFocus();
        heard_ = std::move(heard);
        listener_ = atspi_event_listener_new(&AtspiTree::notice, this, nullptr);
        for (const char* type : focusNoticeTypes) {
            GError* error = nullptr;
            const gboolean registered = atspi_event_listener_register(listener_, type, &error);
            if (!ok(error) || !registered) {
                stopFollowingFocus();
                return false;
            }
        }
        // An application that is killed sends no notice of its own: the bus tells that its
        // connection is gone. The library hears the bus's NameOwnerChanged (it asked for them)
        // and lets every filter see them; a filter on its own connection hears them on this
        // thread, in order with the library's letting go of the application.
        bus_ = atspi_get_a11y_bus();
        if (bus_ && !dbus_connection_add_filter(bus_, &AtspiTree::busMessage, this, nullptr)) bus_ = nullptr;
        return true;
    }
    void stopFollowingFocus() override {
        if (bus_) {
            dbus_connection_remove_filter(bus_, &AtspiTree::busMessage, this);
            bus_ = nullptr;
        }
        if (leftSource_) {
            g_source_destroy(leftSource_);
            g_source_unref(leftSource_);
            leftSource_ = nullptr;
        }
        if (!listener_) return;
        // Deregistering calls the bus, which handles the notices that came meanwhile: nobody
        // hears them any more.
        heard_ = nullptr;
        for (const char* type : focusNoticeTypes) {
            GError* error = nullptr;
            atspi_event_listener_deregister(listener_, type, &error);
            ok(error);
        }
        g_object_unref(listener_);
        listener_ = nullptr;
    }
    void waitForNotices(std::optional<std::chrono::milliseconds> limit) override {
        GSource* timer = nullptr;
        if (limit) {
            timer = g_timeout_source_new(guint(std::clamp<long long>(limit->count(), 0, 1LL << 30)));
            g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context_);
        }
        g_main_context_iteration(context_, TRUE);
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        settle();
    }
    std::function<void()> waker() override {
        std::shared_ptr<GMainContext> held(g_main_context_ref(context_), g_main_context_unref);
        return [held] { g_main_context_wakeup(held.get()); };
    }

    std::vector<Application> applications() override {
        std::vector<Application> out;
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return out;
        for (auto* app : childrenOf(desktop.p)) {
            Application entry;
            GError* error = nullptr;
            entry.pid = atspi_accessible_get_process_id(app, &error);
            if (!ok(error)) entry.pid = 0;
            auto element = std::make_shared<AtspiElement>(app);
            entry.name = element->name();
            entry.root = std::move(element);
            out.push_back(std::move(entry));
        }
        return out;
    }

    void settle() override {
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
    }

private:
    static void notice(AtspiEvent* event, void* data) {
        auto* self = static_cast<AtspiTree*>(data);
        FocusNotice heard;
        const std::string_view type = event->type ? event->type : "";
        if (type.rfind("object:state-changed:focused", 0) == 0) {
            heard.kind = event->detail1 ? FocusNotice::Kind::focused : FocusNotice::Kind::unfocused;
        } else if (type == "object:text-caret-moved") {
            heard.kind = FocusNotice::Kind::caretMoved;
        } else {
            heard.kind = FocusNotice::Kind::windowChanged;
        }
        if (event->source) heard.element = std::make_shared<AtspiElement>(ATSPI_ACCESSIBLE(g_object_ref(event->source)));
        g_boxed_free(ATSPI_TYPE_EVENT, event);
        if (self->heard_) self->heard_(heard);
    }

    // A connection left the accessibility bus: once the library has let go of that
    // application (it does so on its own idle turn, queued before this one), the focus notice
    // says so. Any number of departures before that turn make one notice.
    static DBusHandlerResult busMessage(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<AtspiTree*>(data);
        if (!dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessageIter it;
        if (!dbus_message_iter_init(message, &it)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        const auto name = platform_dbus::readString(it);
        const auto oldOwner = platform_dbus::readString(it);
        const auto newOwner = platform_dbus::readString(it);
        // A connection's own name going with no new owner: that connection is gone.
        const bool gone = name && oldOwner && newOwner && name->rfind(':', 0) == 0 && newOwner->empty();
        if (!gone || self->leftSource_ || !self->heard_) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        self->leftSource_ = g_idle_source_new();
        g_source_set_callback(
            self->leftSource_,
            [](gpointer data) -> gboolean {
                auto* tree = static_cast<AtspiTree*>(data);
                g_source_unref(tree->leftSource_);
                tree->leftSource_ = nullptr;
                if (tree->heard_) tree->heard_(FocusNotice{FocusNotice::Kind::applicationLeft, nullptr});
                return G_SOURCE_REMOVE;
            },
            self, nullptr);
        g_source_attach(self->leftSource_, self->context_);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    GMainContext* context_;
    AtspiEventListener* listener_ = nullptr;
    DBusConnection* bus_ = nullptr;
    GSource* leftSource_ = nullptr;
    std::function<void(const FocusNotice&)> heard_;
};

}  // namespace

std::unique_ptr<Tree> openAtspiTree(std::string* problem) {
    static bool opened = false;
    if (opened) {
        if (problem) *problem = "the accessibility tree is already open in this process";
        return nullptr;
    }
    // Without a session bus the library would try to start one for the display: never here.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS") && !g_getenv("AT_SPI_BUS_ADDRESS")) {
        if (problem) *problem = "no session bus to find the accessibility bus on";
        return nullptr;
    }
    if (atspi_init() > 1) {
        if (problem) *problem = "the accessibility library could not start";
        return nullptr;
    }
    opened = true;
    GMainContext* context = g_main_context_new();
    atspi_set_main_context(context);
    atspi_set_timeout(250, 3000);
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* error = nullptr;
    if (desktop) atspi_accessible_get_child_count(desktop.p, &error);
    if (!desktop || error) {
        if (problem) *problem = error ? std::string("the accessibility bus does not answer: ") + error->message
                                      : std::string("the accessibility bus has no desktop");
        if (error) g_error_free(error);
        g_main_context_unref(context);
        return nullptr;
    }
    return std::make_unique<AtspiTree>(context);
}

}  // namespace qm::platform_accessibility

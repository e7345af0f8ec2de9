// GSettings keeps no values of its own: every read asks the backend. The keyfile backend learns
// of another program's writes from a file monitor, which runs on the main context that was the
// thread's default when the backend was made: a private one here, run before each read.
#include "platform/desktop_settings/touchpad_settings.h"

#include <gio/gio.h>

namespace qm::platform_desktop_settings {
namespace {

class GioTouchpadSettings final : public TouchpadSettingsReader {
public:
    GioTouchpadSettings(GMainContext* context, GSettings* settings) : context_(context), settings_(settings) {}
    ~GioTouchpadSettings() override {
        g_object_unref(settings_);
        g_main_context_unref(context_);
    }

    TouchpadSettings read() override {
        for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
        }
        TouchpadSettings out;
        if (gchar* sendEvents = g_settings_get_string(settings_, "send-events")) {
            out.sendEvents = sendEvents;
            g_free(sendEvents);
        }
        out.tapToClick = g_settings_get_boolean(settings_, "tap-to-click");
        out.naturalScroll = g_settings_get_boolean(settings_, "natural-scroll");
        return out;
    }

private:
    GMainContext* context_;
    GSettings* settings_;
};

}  // namespace

std::unique_ptr<TouchpadSettingsReader> TouchpadSettingsReader::open() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* found = g_settings_schema_source_lookup(source, schema, TRUE);
    if (!found) return nullptr;
    // Every key read must exist, or GIO ends the program.
    bool complete = true;
    for (const char* key : {"send-events", "tap-to-click", "natural-scroll"}) complete = complete && g_settings_schema_has_key(found, key);
    if (!complete) {
        g_settings_schema_unref(found);
        return nullptr;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GSettings* settings = g_settings_new_full(found, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
    g_settings_schema_unref(found);
    return std::make_unique<GioTouchpadSettings>(context, settings);
}

}  // namespace qm::platform_desktop_settings

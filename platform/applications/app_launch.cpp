// GIO's desktop-file launcher expands the field codes, splits Exec without a shell and spawns
// through an intermediate child that exits at once, so the application is re-parented to init
// and no zombie stays with us.
#include "platform/applications/app_launch.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace qm::platform_applications {

std::optional<std::string> launchDesktopFile(const std::string& path) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return std::string("not an application entry");
    GError* error = nullptr;
    const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    std::optional<std::string> failure;
    if (!ok) failure = error && error->message ? std::string(error->message) : std::string("launch failed");
    if (error) g_error_free(error);
    g_object_unref(info);
    return failure;
}

}  // namespace qm::platform_applications

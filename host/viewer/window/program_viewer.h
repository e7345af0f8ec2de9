// The program's Remote Desktop window over its host server and network service: the identity it
// presents, its own desktop advertisement, the linked computers with their reach. GUI thread.
#pragma once

#include "host/viewer/window/viewer_window.h"

#include <functional>
#include <memory>
#include <string>

namespace qm::host {
class NetworkService;
}
namespace qm::host::server {
class HostServer;
}

namespace qm::host::viewer_window {

std::unique_ptr<ViewerWindow> makeProgramViewerWindow(
    viewer::DesktopViewer& viewer, server::HostServer& server, NetworkService* network,
    std::function<void(const std::string& scene, const std::string& title)> presentWindow,
    std::function<void(QWidget*)> shown);

}  // namespace qm::host::viewer_window

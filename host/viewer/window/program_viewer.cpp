#include "host/viewer/window/program_viewer.h"

#include "host/network/network_service/network_service.h"
#include "host/server/sessions/host_server.h"
#include "host/viewer/engine/desktop_viewer.h"
#include "kit/wire/mesh_types.h"

#include <QPointer>

namespace qm::host::viewer_window {

namespace {

viewer::LinkedComputer linkedOf(const mesh::MeshPeer& peer) {
    return {peer.name, peer.publicKey, mesh::MeshConfig::overlayAddress(peer.publicKey)};
}

}  // namespace

std::unique_ptr<ViewerWindow> makeProgramViewerWindow(
    viewer::DesktopViewer& viewer, server::HostServer& server, NetworkService* network,
    std::function<void(const std::string& scene, const std::string& title)> presentWindow,
    std::function<void(QWidget*)> shown) {
    ViewerWindowContext context{viewer, {}, {}, {}, {}, std::move(presentWindow), std::move(shown)};
    context.identity = [&server] { return server.signingIdentity(); };
    context.ownServiceName = [&server] { return server.desktopServiceName(); };
    if (network) {
        context.linked = [network] {
            std::vector<LinkedRow> rows;
            std::optional<std::vector<viewer::DaemonPeer>> peers;
            if (const auto& daemon = network->daemon()) {
                peers.emplace();
                for (const auto& p : daemon->peers) peers->push_back({p.public_key, p.path});
            }
            for (const auto& peer : network->linkedComputers())
                rows.push_back({linkedOf(peer), viewer::reachOf(peer.publicKey, network->isRunning(), peers)});
            return rows;
        };
        context.linkedByName = [network](const std::string& name) -> std::optional<viewer::LinkedComputer> {
            auto peer = network->linkedComputer(name);
            if (!peer) return std::nullopt;
            return linkedOf(*peer);
        };
    }
    auto window = std::make_unique<ViewerWindow>(std::move(context));
    if (network) {
        // The lists follow the network service's peers, memberships and daemon status.
        QPointer<ViewerWindow> guard(window.get());
        const int id = network->addObserver([guard] {
            if (guard && guard->isVisible()) guard->refresh();
        });
        QObject::connect(window.get(), &QObject::destroyed, [network, id] { network->removeObserver(id); });
    }
    return window;
}

}  // namespace qm::host::viewer_window

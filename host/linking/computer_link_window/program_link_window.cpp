/*
 * Connects the window for linking computers to the running program. programLinkHost() fills a
 * ComputerLinkHost with lambdas that ask the server, the network service and remote access, and
 * makeProgramLinkWindow() adds the observer hooks and builds the window. State is read at the time
 * of each call, not copied when the window is made. The executor and the three services are held
 * by pointer or reference, so they must outlive the window and any copy of the host.
 */
#include "host/linking/computer_link_window/program_link_window.h"

#include "host/server/log/host_log.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"

namespace qm::host::link {

ComputerLinkHost programLinkHost(runtime::Executor& executor, server::HostServer& server, NetworkService& network,
                                 RemoteAccess& remote, std::function<std::optional<std::string>()> accountJoinCode,
                                 std::function<std::string(const std::string&)> joinAccount) {
    // bringToFront is not set here; the ComputerLinkWindow constructor installs its own when it
    // finds none.
    ComputerLinkHost host;
    host.executor = &executor;
    host.displayName = [&server] { return server.displayName(); };
    host.sharingPaused = [&server] { return server.sharingPaused(); };
    host.networkRunning = [&network] { return network.isRunning(); };
    host.meshIdentity = [&network](const std::string& name) { return network.meshIdentity(name, false); };
    host.daemonPort = [&network] { return network.readDaemonStatus(); };
    // The service's error becomes plain text, and nullopt stands for success.
    host.linkComputer = [&network](const mesh::MeshPeer& peer) -> std::optional<std::string> {
        if (auto error = network.linkComputer(peer)) return std::string(errorText(*error));
        return std::nullopt;
    };
    host.unlinkComputer = [&network](const std::vector<std::uint8_t>& key) { network.unlinkComputer(key); };
    host.remoteEnabled = [&remote] { return remote.enabled(); };
    host.relayServiceUsed = [&remote] { return remote.service().used(); };
    host.serviceAnswer = [&remote] { return remote.service().person; };
    host.adoptServiceChoice = [&remote](const mesh::ServiceAnswer& answer) { remote.adoptServiceChoice(answer); };
    host.log = [](std::string_view line) { hostLog(line); };
    // Taken by value and moved in, so the host owns both callbacks; what they capture is the
    // caller's to keep alive.
    host.accountJoinCode = std::move(accountJoinCode);
    host.joinAccount = std::move(joinAccount);
    return host;
}

std::unique_ptr<ComputerLinkWindow> makeProgramLinkWindow(runtime::Executor& executor, server::HostServer& server,
                                                          NetworkService& network, RemoteAccess& remote,
                                                          std::function<void(QWidget*)> redrawn,
                                                          std::function<std::optional<std::string>()> accountJoinCode,
                                                          std::function<std::string(const std::string&)> joinAccount) {
    ComputerLinkWindowEnvironment env;
    env.host = programLinkHost(executor, server, network, remote, std::move(accountJoinCode), std::move(joinAccount));
    env.turnOnNetwork = [&network] { network.turnOn(); };
    // The id returned is what the window's destructor gives back through unobserve; it reads 0 as
    // no observer.
    env.observe = [&network](std::function<void()> changed) { return network.addObserver(std::move(changed)); };
    env.unobserve = [&network](int id) { network.removeObserver(id); };
    env.redrawn = std::move(redrawn);
    return std::make_unique<ComputerLinkWindow>(std::move(env));
}

}  // namespace qm::host::link

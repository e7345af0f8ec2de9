// The program's "Add Computer" window over its host server, network service and remote access.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/linking/computer_link_window/computer_link_window.h"

namespace qm::host {
class NetworkService;
class RemoteAccess;
namespace server {
class HostServer;
}
}  // namespace qm::host

namespace qm::host::link {

// The link model's view of the program: its host server, network service and remote access.
// `accountJoinCode` and `joinAccount` carry the person's account over the link (NetworkParts').
ComputerLinkHost programLinkHost(runtime::Executor& executor, server::HostServer& server, NetworkService& network,
                                 RemoteAccess& remote, std::function<std::optional<std::string>()> accountJoinCode = {},
                                 std::function<std::string(const std::string&)> joinAccount = {});

// The window over that model.
std::unique_ptr<ComputerLinkWindow> makeProgramLinkWindow(runtime::Executor& executor, server::HostServer& server,
                                                          NetworkService& network, RemoteAccess& remote,
                                                          std::function<void(QWidget*)> redrawn = {},
                                                          std::function<std::optional<std::string>()> accountJoinCode = {},
                                                          std::function<std::string(const std::string&)> joinAccount = {});

}  // namespace qm::host::link

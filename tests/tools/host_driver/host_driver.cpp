// The host driver: the whole host server on the real stores of $HOME (settings, secret store,
// host log), on a manual executor whose clock only the test moves, with the user's decisions
// given as lines on standard input. Host log lines appear on standard output after
// "[quillmere-host] " as usual; the driver's own answers begin with "driver: ".
//
// The host's services (host/wiring) are installed around the server as in the program; they
// use the window system the program would choose (a Wayland session's portal, or the X display
// of $DISPLAY), or the X display of --display NAME.
//
// Options: --phone-port N, --desktop-port N, --name TEXT (the computer's name), --display NAME,
// --control-socket PATH (quillmered's, for restarts), --wait (build the server but start it only
// on the "start" line), --single-instance (be the running host a later launch hands its line to,
// as the program is: a send URL of the file manager goes to the hand-in, confirmed first, and is
// told as "driver: url <url>").
// Lines:
//   start
//   open-pairing | close-pairing
//   approve <fingerprint> [permission,...|full] [session] [own]
//   decline <fingerprint>
//   nickname <text>          (the rest of the line, as typed)
//   set <key> true|false     (sharingPaused, allowConsole, remoteAccessEnabled, hostedRelay and
//                            relayForOtherMacs go through the host's switches)
//   advance <seconds>        moves the continuous and wall clocks together
//   expire <fingerprint> <seconds>   gives a trusted device's access an end that far ahead
//   release-leases           what quitting does first: the router's leases are released
//                            ("driver: leases released" once done)
//   permit <fingerprint> <permission,...|full>   changes a trusted device's permissions
//   remove <fingerprint>     removes a trusted device by hand
//   duration <fingerprint> hour|sixHours|day|week|never   a trusted device's access duration
//   status | pending | peers | desktop-name | permissions <fingerprint> | quit
//   away                     the away-from-home summary: "away <title>[ (orange)] -- <detail|->"
//   input                    the remote input's counters: "input taken N repeats N refused N"
//   end-session <fingerprint>   the owner ends that device's (oldest) session from the menu
//   end-remote               every session from outside this computer's networks ends
//   activity                 the device activity, newest first: "activity <device>: <action>"
//   send-files <path>[\t<path>...]   the file manager's hand-in (confirmed first); drop <paths>: a
//                            drop on the popover. Each dialog is told as "driver: dialog confirm|choose|notice
//                            <title> | <choices or message>" and waits for: answer <index>|cancel
//   transfers                the outgoing transfers: "transfer <id> <state> <sent> <size|-> <name>[ -- <reason>]"
//   private-window X Y W H   a frameless window at that place whose magenta content is wrapped in
//                            PrivateFromCapture ("driver: private window <XID>")
//   private-status           "driver: private <XID> content|placeholder" for each such window
//   close-private            closes those windows ("driver: private windows closed")
//   allow-screen | allow-input   what the setup window's "Allow…" does: the system's dialog
//   withdraw-screen | withdraw-input   what the windows' "Withdraw" beside a grant kept here does
//   allow-again              what the popover's "Allow Again" does after a stop from the desktop's
//                            indicator; stopped: "driver: stopped <why>|none"
//   desktop-permissions      "driver: desktop-permissions screen <state> input <state>" (granted,
//                            notAsked, asking, refused or unavailable)
//   cancel-invite <id>       withdraws an open invite as the invite window does ("driver: cancelled <id>")
//   administrator <base64 key>|none   enrolls (or forgets) the administrator of SSH invites
//                            ("driver: administrator set|failed")
//   reach <fingerprint> all|<hex key>,...   a trusted device may also reach the person's other
//                            computers, or those named by device key; its grants are signed again
//                            ("driver: reach <fingerprint>")
//   invite <origin> [permission,...|full] [own] [reach]   makes a phone invite, with reach to all
//                            the person's computers when asked ("driver: invite <text>", or
//                            "driver: invite none" when none could be made); origin "command-line"
//                            stands for the command line's, which, unlike the windows', do not
//                            replace one another
//   link <name> <hex network key> [endpoint]   links a computer on the private network
//                            ("driver: linked <name>" or "driver: error: <why>")
//   account-code             this computer's "join my account" code ("driver: account-code <code>",
//                            or "driver: error: <why>")
//   join-account <code>      joins the account of another computer's code ("driver: account joined"
//                            or "driver: error: <why>")
//   account-refresh          a round of the account network at once ("driver: account refreshed")
//   computer-invite          the "Add Computer" link makes an invite ("driver: computer-invite <text>")
//   computer-join <text>     links with another computer's invite text, as a paste does
//   computer-allow           approves the computer asking to link
//                            The link's changes are told as "driver: computer-pending <name>",
//                            "driver: computer-linked" and "driver: computer-message <text>".
//   desktop                  the computers' desktop sessions: "driver: desktop <index> <state>
//                            <code|-> <name>" (state asking, pending, offered, viewing, control or
//                            connected), then "driver: desktop end"; every new question is told as
//                            "driver: desktop question"
//   desktop-allow <index> view|control [remember]   the request card's answer; desktop-decline
//                            <index>; desktop-take-back <index>; desktop-stop <index> (the menu's stop)
//   desktop-grants           "driver: grant <name> <control|view> <display,...>" per remembered computer
#include "host/server/activity/device_activity.h"
#include "host/server/log/host_log.h"
#include "host/shell/app/send_url.h"
#include "host/shell/app/single_instance.h"
#include "host/server/log/log_file.h"
#include "host/server/sessions/host_server.h"
#include "host/sharing/privacy/private_from_capture.h"
#include "host/wiring/host_services.h"
#include "host/wording/linux_words.h"
#include "host/linking/computer_link_window/program_link_window.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "host/shell/popover/popover_model.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/outgoing_service.h"
#include "kit/transfers/hand_in.h"
#include "kit/transfers/outgoing_transfers.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "kit/runtime/manual_executor.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/service_discovery/avahi_discovery.h"
#include "platform/settings/settings_store.h"
#include "tests/tools/peer_setup.h"

#include "platform/desktop_backend/desktop_backend.h"
#include "platform/display/x11_connection.h"

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <poll.h>
#include <unistd.h>

#include "kit/coding/base64.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

using namespace qm;
using namespace qm::host::server;

namespace {

void say(const std::string& text) {
    std::cout << "driver: " << text << std::endl;
}

std::optional<wire::DevicePermissions> permissionsFrom(const std::string& list) {
    if (list == "full") return PendingPairing::defaultPermissions();
    wire::DevicePermissions p;
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == "screen") p.setScreen(true);
        else if (item == "audio") p.setAudio(true);
        else if (item == "control") p.setControl(true);
        else if (item == "clipboard") p.setClipboard(true);
        else if (item == "files") p.setFiles(true);
        else if (item == "privateNetwork") p.setPrivateNetwork(true);
        else if (item == "console") p.setConsole(true);
        else if (item != "none") return std::nullopt;
    }
    return p;
}

std::string permissionsText(const wire::DevicePermissions& p) {
    std::string out;
    const std::pair<const char*, bool> flags[] = {{"screen", p.screen()},   {"audio", p.audio()},
                                                  {"control", p.control()}, {"clipboard", p.clipboard()},
                                                  {"files", p.files()},     {"privateNetwork", p.privateNetwork()},
                                                  {"console", p.console()}};
    for (const auto& [name, on] : flags) {
        if (!on) continue;
        if (!out.empty()) out += ",";
        out += name;
    }
    return out.empty() ? "none" : out;
}

const char* stateName(platform_desktop::Permission::State state) {
    using State = platform_desktop::Permission::State;
    switch (state) {
        case State::granted: return "granted";
        case State::notAsked: return "notAsked";
        case State::asking: return "asking";
        case State::refused: return "refused";
        case State::failed: return "failed";
        case State::unavailable: return "unavailable";
    }
    return "?";
}

// A Qt application on the driver's display, as the program has one (the screen cover, private
// windows and the clipboard need it), when that display answers; none otherwise. On a Wayland
// desktop, a Wayland client of it.
std::unique_ptr<QApplication> guiOn(const platform_desktop::DesktopBackend& desktop, const std::string& display) {
    if (desktop.kind() == platform_desktop::SessionKind::wayland) {
        // A session without a compositor (the portal alone) has no display to draw on.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* socket = std::getenv("WAYLAND_DISPLAY");
        const std::string path = !socket ? std::string() : socket[0] == '/' ? socket : std::string(runtime ? runtime : "") + "/" + socket;
        if (path.empty() || ::access(path.c_str(), F_OK) != 0) return nullptr;
        static char program[] = "host_driver", platformOption[] = "-platform", wayland[] = "wayland";
        static char* argv[] = {program, platformOption, wayland, nullptr};
        static int argc = 3;
        return std::make_unique<QApplication>(argc, argv);
    }
    const char* fromEnvironment = std::getenv("DISPLAY");
    static std::string name;
    name = !display.empty() ? display : fromEnvironment ? fromEnvironment : "";
    if (name.empty() || !platform_display::X11Connection::open(name)) return nullptr;
    static char program[] = "host_driver", platformOption[] = "-platform", xcb[] = "xcb", displayOption[] = "-display";
    static char* argv[] = {program, platformOption, xcb, displayOption, name.data(), nullptr};
    static int argc = 5;
    return std::make_unique<QApplication>(argc, argv);
}

struct Options {
    std::uint16_t phonePort = 47020;
    std::uint16_t desktopPort = 47021;
    std::string name;
    std::string display;
    std::string controlSocket;
    bool wait = false;
    bool singleInstance = false;
};

}  // namespace

int main(int argc, char** argv) {
    test::peer::lineBufferedOutput();
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--phone-port" && i + 1 < argc) options.phonePort = std::uint16_t(std::atoi(argv[++i]));
        else if (arg == "--desktop-port" && i + 1 < argc) options.desktopPort = std::uint16_t(std::atoi(argv[++i]));
        else if (arg == "--name" && i + 1 < argc) options.name = argv[++i];
        else if (arg == "--display" && i + 1 < argc) options.display = argv[++i];
        else if (arg == "--control-socket" && i + 1 < argc) options.controlSocket = argv[++i];
        else if (arg == "--wait") options.wait = true;
        else if (arg == "--single-instance") options.singleInstance = true;
        else {
            std::fprintf(stderr, "usage: host_driver [--phone-port N] [--desktop-port N] [--name TEXT] [--display NAME] [--control-socket PATH] [--wait] [--single-instance]\n");
            return 2;
        }
    }
    const auto settingsFile = settings::SettingsStore::defaultsFile();
    const auto secretsFolder = secret_store::FileSecretStore::defaultDirectory();
    if (!settingsFile || !secretsFolder) {
        std::fprintf(stderr, "host_driver: needs HOME or the XDG folders\n");
        return 2;
    }
    runtime::ManualExecutor executor(runtime::WallClock::now());
    settings::SettingsStore settings(*settingsFile, settings::SettingsStore::Sharing::thisProcess,
                                     [](const std::string& line) { host::hostLog(line); });
    // Tests never ask the built-in STUN servers: none unless the test names its own.
    if (!settings.value("stunServers")) settings.set("stunServers", settings::Value::Array{});
    // Nor the machine's network daemon: its folder and log are the test's unless it names others.
    const auto testFolder = settingsFile->parent_path();
    if (!settings.value("networkServiceFolder")) settings.set("networkServiceFolder", (testFolder / "network-service").string());
    if (!settings.value("networkDaemonLog")) settings.set("networkDaemonLog", (testFolder / "quillmered.log").string());
    HostEnvironment env;
    env.executor = &executor;
    env.settings = &settings;
    env.secrets = std::make_shared<secret_store::FileSecretStore>(*secretsFolder);
    std::string problem;
    env.discovery = service_discovery::AvahiDiscovery::connect(&problem);
    if (!env.discovery) say("no service discovery: " + problem);
    env.phonePort = options.phonePort;
    env.desktopPort = options.desktopPort;
    env.systemName = options.name;

    const auto desktop = host::services::chooseDesktop(executor, settings, options.display);
    const auto gui = guiOn(*desktop, options.display);
    std::vector<std::unique_ptr<QWidget>> privateWindows;
    host::services::ServiceEnvironment serviceEnv;
    serviceEnv.executor = &executor;
    serviceEnv.settings = &settings;
    serviceEnv.secrets = env.secrets;
    serviceEnv.desktop = desktop;
    serviceEnv.display = options.display;
    serviceEnv.controlSocket = options.controlSocket;
    host::services::HostServices services(serviceEnv);
    host::services::installAll(services);
    HostServer server(env, services.hooks());
    services.attach(server);
    // The hand-in's dialogs are told as lines and answered by "answer"; failures as alerts.
    std::function<void(std::optional<std::size_t>)> pendingDialog;
    auto* outgoing = host::services::outgoingParts(services);
    if (outgoing) {
        outgoing->handIn->setPresenter([&](const transfers::HandInDialog& dialog, auto answer) {
            static const char* kinds[] = {"confirm", "choose", "notice"};
            std::string line = std::string("dialog ") + kinds[int(dialog.kind)] + " " + dialog.title;
            if (dialog.choices.empty()) line += " | " + dialog.message;
            for (const auto& choice : dialog.choices) line += " | " + choice;
            std::replace(line.begin(), line.end(), '\n', ' ');
            say(host::wording::withoutNameMarks(line));
            pendingDialog = std::move(answer);
        });
        outgoing->transfers->onProblem = [](const std::string& title, const std::string& message) {
            say("alert " + title + ": " + message);
        };
    }
    auto* desktopSharing = host::services::desktopSharingParts(services);
    if (desktopSharing) desktopSharing->presentAccess = [] { say("desktop question"); };
    const auto desktopSession = [&](std::stringstream& words) -> host::desktop::DesktopSharing::SessionPtr {
        std::size_t index = 0;
        words >> index;
        if (!desktopSharing || index >= desktopSharing->model->sessions().size()) return nullptr;
        return desktopSharing->model->sessions()[index];
    };
    std::string lastStatus = server.status();
    server.setObserver([&] {
        if (server.status() == lastStatus) return;
        lastStatus = server.status();
        say("status " + lastStatus);
    });
    const auto start = [&] {
        server.start();
        executor.runReady();
        say("started");
    };
    if (!options.wait) start();
    else say("constructed");

    // The computer link of the "Add Computer" window, made at its first command.
    std::shared_ptr<host::link::ComputerLink> computerLink;
    const auto linkModel = [&]() -> host::link::ComputerLink& {
        if (computerLink) return *computerLink;
        auto& parts = host::services::networkParts(services);
        computerLink = host::link::ComputerLink::create(host::link::programLinkHost(
            executor, server, *parts.network, *parts.remote, parts.accountJoinCode, parts.joinAccount));
        auto told = std::make_shared<std::tuple<std::string, std::string, bool, std::string>>();
        computerLink->addObserver([&computerLink, told] {
            const auto& link = *computerLink;
            auto& [invite, pending, linked, message] = *told;
            if (link.invite() && link.invite()->text() != invite) say("computer-invite " + (invite = link.invite()->text()));
            const auto asking = link.pending() ? link.pending()->name : std::string();
            if (asking != pending && !(pending = asking).empty()) say("computer-pending " + pending);
            if (link.linked() && !linked) say("computer-linked");
            linked = link.linked();
            if (link.message() != message && !(message = link.message()).empty()) say("computer-message " + message);
        });
        return *computerLink;
    };

    // The running host's socket, as the program's (a later launch hands its line to it).
    std::unique_ptr<host::app::SingleInstance> instance;
    if (options.singleInstance) {
        std::string why;
        const auto path = host::app::SingleInstance::socketPath(&why);
        if (path) instance = std::make_unique<host::app::SingleInstance>(*path);
        if (!instance || !instance->running()) say("error: no single instance: " + (path ? instance->problem() : why));
    }

    std::string pendingInput;
    for (;;) {
        executor.runReady();
        if (gui) QCoreApplication::processEvents();
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {instance && instance->running() ? instance->descriptor() : -1, POLLIN, 0}};
        if (::poll(waits, 2, 5) <= 0) continue;
        if (waits[1].revents & POLLIN) {
            instance->acceptPending([&](const std::string& handed) {
                if (handed.rfind("url ", 0) != 0) return;
                say("url " + handed.substr(4));
                auto regular = host::app::regularFilesToSend(handed.substr(4), [](const std::string& l) { host::hostLog(l); });
                if (outgoing && !regular.empty()) outgoing->handIn->sendFiles(std::move(regular), true);
            });
        }
        if (!(waits[0].revents & (POLLIN | POLLHUP))) continue;
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        pendingInput.append(buffer, std::size_t(n));
        std::size_t newline;
        bool quit = false;
        while ((newline = pendingInput.find('\n')) != std::string::npos) {
            const std::string line = pendingInput.substr(0, newline);
            pendingInput.erase(0, newline + 1);
            std::stringstream words(line);
            std::string command;
            words >> command;
            if (command == "start") {
                start();
            } else if (command == "open-pairing") {
                server.openPairing();
                say("pairing open");
            } else if (command == "close-pairing") {
                server.closePairing();
                say("pairing closed");
            } else if (command == "approve") {
                std::string id, list = "full", word;
                words >> id;
                bool remember = true, own = false;
                while (words >> word) {
                    if (word == "session") remember = false;
                    else if (word == "own") own = true;
                    else list = word;
                }
                auto permissions = permissionsFrom(list);
                if (!permissions) {
                    say("error: unknown permission in " + list);
                    continue;
                }
                server.approvePairing(id, *permissions, own, remember);
                say("approved " + id);
            } else if (command == "invite") {
                std::string origin = "menu", list = "full", word;
                words >> origin;
                if (origin == "command-line") origin = "command line";
                bool own = false;
                std::optional<channel::InviteReach> reach;
                while (words >> word) {
                    if (word == "own") own = true;
                    else if (word == "reach") reach = channel::InviteReach::all();
                    else list = word;
                }
                auto permissions = permissionsFrom(list);
                if (!permissions) {
                    say("error: unknown permission in " + list);
                    continue;
                }
                const auto invite = server.makeInvite(origin, *permissions, std::nullopt, own, reach, false);
                say(invite ? "invite " + invite->text(std::nullopt) : std::string("invite none"));
            } else if (command == "administrator") {
                std::string text;
                words >> text;
                std::optional<std::vector<std::uint8_t>> key;
                if (text != "none") key = coding::base64Decode(text);
                const bool stored = (text == "none" || key) && server.setInviteAdministrator(key);
                say(stored ? "administrator set" : "administrator failed");
            } else if (command == "cancel-invite") {
                std::string id;
                words >> id;
                auto copy = server.pairing();
                copy.invites.cancel(id);
                if (server.savePairing(std::move(copy))) server.recordActivity("Invite", "Cancelled");
                say("cancelled " + id);
            } else if (command == "decline") {
                std::string id;
                words >> id;
                server.declinePairing(id);
                say("declined " + id);
            } else if (command == "nickname") {
                const auto rest = line.size() > 9 ? line.substr(9) : std::string();
                server.setNickname(rest);
                say("nickname \"" + server.nickname() + "\"");
            } else if (command == "set") {
                std::string key, value;
                words >> key >> value;
                const bool flag = value == "true";
                if (key == "sharingPaused") server.setSharingPaused(flag);
                else if (key == "allowConsole") server.setAllowConsole(flag);
                else if (key == "remoteAccessEnabled") host::services::setAwayFromHome(services, flag);
                else if (key == "hostedRelay") host::services::networkParts(services).remote->setHostedRelayAllowed(flag);
                else if (key == "relayForOtherMacs") host::services::networkParts(services).remote->setRelayForOtherMacs(flag);
                else settings.set(key, flag);
                say("set " + key);
            } else if (command == "advance") {
                double seconds = 0;
                words >> seconds;
                executor.advance(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)));
                say("advanced");
            } else if (command == "expire") {
                std::string id;
                double seconds = 0;
                words >> id >> seconds;
                auto copy = server.pairing();
                bool found = false;
                for (auto& peer : copy.peers) {
                    if (peer.id() != id) continue;
                    peer.accessExpires = coding::Date{
                        coding::Date::fromSystemClock(executor.wallNow()).secondsSinceReference + seconds};
                    found = true;
                }
                say(found && server.savePairing(copy) ? "expires " + id : "error: no such device " + id);
            } else if (command == "release-leases") {
                if (const auto& release = services.hookSet().releaseRouterLeases) release([] { say("leases released"); });
                else say("leases released");
            } else if (command == "permit") {
                std::string id, list;
                words >> id >> list;
                auto permissions = permissionsFrom(list);
                const auto& peers = server.pairing().peers;
                auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id() == id; });
                if (!permissions || peer == peers.end()) {
                    say("error: no such device or permission in " + line);
                    continue;
                }
                const auto device = *peer;
                server.setPermissions(*permissions, device);
                say("permitted " + id + " " + permissionsText(server.permissionFlags(id)));
            } else if (command == "remove") {
                std::string id;
                words >> id;
                const auto& peers = server.pairing().peers;
                const auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id() == id; });
                if (peer == peers.end()) {
                    say("error: no such device " + id);
                    continue;
                }
                const auto device = *peer;
                server.removeDevices(device, std::nullopt, false, false);
                say("removed " + id);
            } else if (command == "reach") {
                std::string id, which;
                words >> id >> which;
                auto copy = server.pairing();
                auto peer = std::find_if(copy.peers.begin(), copy.peers.end(), [&](const auto& p) { return p.id() == id; });
                // "all", or the device keys of the computers it may reach (hexadecimal, comma-separated).
                std::optional<channel::InviteReach> reach;
                if (which == "all") {
                    reach = channel::InviteReach::all();
                } else {
                    std::vector<std::vector<std::uint8_t>> keys;
                    std::stringstream list(which);
                    for (std::string hex; std::getline(list, hex, ',');) {
                        if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); })) {
                            keys.clear();
                            break;
                        }
                        std::vector<std::uint8_t> key;
                        for (std::size_t i = 0; i < hex.size(); i += 2) {
                            key.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
                        }
                        keys.push_back(std::move(key));
                    }
                    if (!keys.empty()) reach = channel::InviteReach::only(std::move(keys));
                }
                if (peer == copy.peers.end() || !reach) {
                    say("error: no such device or reach in " + line);
                    continue;
                }
                peer->reach = *reach;
                const auto key = peer->publicKey;
                if (!server.savePairing(copy)) {
                    say("error: not stored");
                    continue;
                }
                if (const auto& sign = services.hookSet().signGrants) sign(key, std::nullopt, true);
                say("reach " + id);
            } else if (command == "link") {
                std::string name, hexKey, endpoint;
                words >> name >> hexKey >> endpoint;
                mesh::MeshPeer computer;
                computer.name = name;
                for (std::size_t i = 0; i + 1 < hexKey.size(); i += 2) {
                    computer.publicKey.push_back(std::uint8_t(std::stoi(hexKey.substr(i, 2), nullptr, 16)));
                }
                if (!endpoint.empty()) computer.endpoint = endpoint;
                const auto refused = host::services::networkParts(services).network->linkComputer(computer);
                say(refused ? "error: " + std::string(host::errorText(*refused)) : "linked " + name);
            } else if (command == "account-code") {
                const auto& make = host::services::networkParts(services).accountJoinCode;
                const auto code = make ? make() : std::nullopt;
                say(code ? "account-code " + *code : std::string("error: no account code"));
            } else if (command == "join-account") {
                std::string code;
                words >> code;
                const auto& join = host::services::networkParts(services).joinAccount;
                const auto problem = join ? join(code) : std::string("the note board is off");
                say(problem.empty() ? std::string("account joined") : "error: " + problem);
            } else if (command == "account-refresh") {
                if (const auto& refresh = host::services::networkParts(services).refreshAccountNetworkNow) refresh();
                say("account refreshed");
            } else if (command == "computer-invite") {
                linkModel().generate();
            } else if (command == "computer-join") {
                std::string text;
                words >> text;
                linkModel().paste(text, {});
            } else if (command == "computer-allow") {
                linkModel().allow();
            } else if (command == "duration") {
                std::string id, name;
                words >> id >> name;
                const std::pair<const char*, channel::AccessDuration> names[] = {
                    {"hour", channel::AccessDuration::hour}, {"sixHours", channel::AccessDuration::sixHours},
                    {"day", channel::AccessDuration::day},   {"week", channel::AccessDuration::week},
                    {"never", channel::AccessDuration::never}};
                const auto& peers = server.pairing().peers;
                const auto peer = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id() == id; });
                const auto duration = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return name == n.first; });
                if (peer == peers.end() || duration == std::end(names)) {
                    say("error: no such device or duration in " + line);
                    continue;
                }
                const auto device = *peer;
                server.setAccessDuration(duration->second, device);
                say("duration " + id + " " + name);
            } else if (command == "status") {
                say("status " + server.status());
            } else if (command == "away") {
                const auto away = host::popover::awaySummary(host::services::awayFacts(services));
                say("away " + away.title + (away.color == host::popover::StateColor::orange ? " (orange)" : "") +
                    " -- " + away.detail.value_or("-"));
            } else if (command == "pending") {
                for (const auto& request : server.pending()) {
                    say("pending " + request.id + " " + (request.code ? request.code->digits() : "-") + " " + request.name);
                }
                say("pending end");
            } else if (command == "peers") {
                for (const auto& peer : server.pairing().peers) say("peer " + peer.id() + " " + peer.name);
                say("peers end");
            } else if (command == "desktop-name") {
                say("desktop-name " + server.desktopServiceName().value_or("-"));
            } else if (command == "permissions") {
                std::string id;
                words >> id;
                say("permissions " + id + " " + permissionsText(server.permissionFlags(id)));
            } else if (command == "input") {
                const auto& input = services.screenInput();
                const auto counters = input.counters ? input.counters() : host::services::ScreenInput::Counters{};
                say("input taken " + std::to_string(counters.taken) + " repeats " + std::to_string(counters.repeatsPosted) +
                    " refused " + std::to_string(counters.refused));
            } else if (command == "end-session") {
                std::string id;
                words >> id;
                const auto devices = server.connectedDeviceIDs();
                const auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.device == id; });
                if (device == devices.end()) {
                    say("error: not connected " + id);
                    continue;
                }
                server.endSessionByOwner(*device);
                say("ended " + id);
            } else if (command == "end-remote") {
                server.endRemoteSessions();
                say("ended remote sessions");
            } else if (command == "activity") {
                for (const auto& entry : server.activity().entries()) say("activity " + entry.device + ": " + entry.action);
                say("activity end");
            } else if (command == "private-window") {
                int x = 0, y = 0, w = 0, h = 0;
                words >> x >> y >> w >> h;
                if (!gui) {
                    say("error: no window system");
                } else {
                    auto top = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint |
                                                                        Qt::BypassWindowManagerHint);
                    auto* secret = new QWidget;
                    secret->setStyleSheet("background: #ff00ff;");
                    auto* layout = new QVBoxLayout(top.get());
                    layout->setContentsMargins(0, 0, 0, 0);
                    layout->addWidget(new host::privacy::PrivateFromCapture(secret));
                    top->setGeometry(x, y, w, h);
                    top->show();
                    say("private window " + std::to_string(top->winId()));
                    privateWindows.push_back(std::move(top));
                }
            } else if (command == "close-private") {
                privateWindows.clear();
                say("private windows closed");
            } else if (command == "allow-screen") {
                desktop->askScreenPermission();
            } else if (command == "allow-input") {
                desktop->askInputPermission();
            } else if (command == "withdraw-screen") {
                desktop->withdrawScreenPermission();
            } else if (command == "withdraw-input") {
                desktop->withdrawInputPermission();
            } else if (command == "allow-again") {
                desktop->allowAgainAfterStop();
            } else if (command == "stopped") {
                say("stopped " + desktop->stoppedAtDesktop().value_or("none"));
            } else if (command == "desktop-permissions") {
                say(std::string("desktop-permissions screen ") + stateName(desktop->screenPermission().state) + " input " +
                    stateName(desktop->inputPermission().state));
            } else if (command == "private-status") {
                for (const auto& top : privateWindows) {
                    const auto* wrapper = top->findChild<host::privacy::PrivateFromCapture*>();
                    say("private " + std::to_string(top->winId()) + " " +
                        (wrapper && wrapper->showsContent() ? "content" : "placeholder"));
                }
            } else if (command == "send-files" || command == "drop") {
                std::vector<std::string> paths;
                std::stringstream rest(line.size() > command.size() ? line.substr(command.size() + 1) : "");
                for (std::string path; std::getline(rest, path, '\t');) paths.push_back(path);
                if (outgoing) outgoing->handIn->sendFiles(paths, command == "send-files");
                else say("error: no outgoing transfers");
            } else if (command == "answer") {
                std::string choice;
                words >> choice;
                if (!pendingDialog) {
                    say("error: no dialog");
                } else {
                    auto answer = std::move(pendingDialog);
                    pendingDialog = nullptr;
                    answer(choice == "cancel" ? std::nullopt : std::optional<std::size_t>(std::strtoul(choice.c_str(), nullptr, 10)));
                    say("answered");
                }
            } else if (command == "transfers") {
                for (const auto& t : outgoing ? outgoing->transfers->transfers() : std::vector<transfers::OutgoingTransfer>{}) {
                    std::string text = "transfer " + t.id.text() + " " + std::string(transfers::stateName(t.state)) + " " +
                                       std::to_string(t.sent) + " " + (t.size ? std::to_string(*t.size) : "-") + " " + t.name;
                    if (!t.reason.empty()) text += " -- " + t.reason;
                    say(text);
                }
                say("transfers end");
            } else if (command == "desktop") {
                const auto& list = desktopSharing ? desktopSharing->model->sessions()
                                                  : std::vector<host::desktop::DesktopSharing::SessionPtr>{};
                for (std::size_t i = 0; i < list.size(); ++i) {
                    const auto& s = *list[i];
                    const char* state = s.control ? "control" : s.pending ? "pending" : s.viewing ? "viewing"
                                        : s.offered ? "offered" : s.comparing ? "asking" : "connected";
                    const auto code = s.code();
                    say("desktop " + std::to_string(i) + " " + state + " " + (code.empty() ? "-" : code) + " " + s.name);
                }
                say("desktop end");
            } else if (command == "desktop-allow" || command == "desktop-decline" || command == "desktop-take-back" ||
                       command == "desktop-stop") {
                auto session = desktopSession(words);
                if (!session) {
                    say("error: no such desktop session");
                    continue;
                }
                auto& model = *desktopSharing->model;
                if (command == "desktop-allow") {
                    std::string how, remember;
                    words >> how >> remember;
                    std::set<std::uint32_t> displays;
                    for (const auto& d : session->displays) displays.insert(d.id);
                    model.allow(session, how == "control", displays, remember == "remember", true);
                } else if (command == "desktop-decline") {
                    model.decline(session);
                } else if (command == "desktop-take-back") {
                    model.takeBackControl(session);
                } else {
                    model.end(session, "Sharing ended.");
                }
                say("desktop done");
            } else if (command == "desktop-grants") {
                if (desktopSharing) {
                    for (const auto& [peer, grant] : desktopSharing->model->grants()) {
                        std::string ids;
                        for (const auto id : grant.displays) ids += (ids.empty() ? "" : ",") + std::to_string(id);
                        say("grant " + grant.name + " " + (grant.control ? "control" : "view") + " " + ids);
                    }
                }
                say("grants end");
            } else if (command == "quit") {
                quit = true;
                break;
            } else if (!command.empty()) {
                say("error: unknown command " + command);
            }
            executor.runReady();
        }
        if (quit) break;
    }
    if (auto* file = host::hostLogFile()) file->flush();
    return 0;
}

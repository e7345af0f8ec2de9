/*
 * Starts real VNC servers as child processes for tests and reports the outcome as text: an empty
 * string for success, otherwise the reason. Both starters check that the programs exist, bring up
 * an X display, record its number and the chosen port in the caller's VncServer, and return only
 * when the port accepts connections. Commands for a display need that recorded number, so a
 * starter has to succeed before onDisplay is of use. The processes, password file and logs belong
 * to the same VncServer.
 */
#include "tests/kit/rfb/vnc_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qm::rfb::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    // bind was given port 0, so the number the system picked is known only after this call has
    // written it back into the address.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

bool waitForPort(std::uint16_t port, int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, since one whose connect failed cannot be reused
        // portably. A limit of zero or less returns false without trying at all.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

qm::test::CommandResult VncServer::onDisplay(const std::string& command, int milliseconds) const {
    return qm::test::shell("DISPLAY=" + displayName() + " " + command, std::chrono::milliseconds(milliseconds));
}

std::string VncServer::log() const { return xserver.log() + vnc.log(); }

std::string startXvnc(VncServer& s, const std::string& securityTypes) {
    for (const char* program : {"Xvnc", "vncpasswd"})
        if (!qm::test::find_program(program)) return std::string("needs ") + program + ", which is not installed";
    const std::string passwordFile = s.dir.file("passwd");
    // With -f vncpasswd turns the password from its input into the stored form on its output.
    // chmod runs only if that worked, so the exit status covers both steps.
    if (qm::test::shell("printf '%s\\n' " + std::string(vncPassword) + " | vncpasswd -f > " + passwordFile +
                        " && chmod 600 " + passwordFile)
            .exit_status != 0) {
        return "vncpasswd failed";
    }
    s.port = freePort();
    std::vector<std::string> argv{"Xvnc", "-geometry", "1024x768", "-depth", "24", "-rfbport", std::to_string(s.port),
                                  "-localhost", "-nolisten", "tcp", "-UseBlacklist=0", "-PasswordFile", passwordFile,
                                  "-desktop", "QM test"};
    if (!securityTypes.empty()) {
        argv.push_back("-SecurityTypes");
        argv.push_back(securityTypes);
    }
    // The process is placed in s.xserver, whose log can then explain a failed start.
    auto display = startXServer(argv, s.dir.file("xvnc.log"), s.xserver);
    if (!display) return "Xvnc did not start: " + s.xserver.log();
    s.display = *display;
    if (!waitForPort(s.port)) return "Xvnc does not listen: " + s.xserver.log();
    return "";
}

std::string startX11vnc(VncServer& s, const std::string& rfbVersion) {
    for (const char* program : {"Xvfb", "x11vnc"})
        if (!qm::test::find_program(program)) return std::string("needs ") + program + ", which is not installed";
    // The display has to be up first, because x11vnc is a client of it and gets its name on the
    // command line.
    auto display = startXServer({"Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, s.dir.file("xvfb.log"),
                                s.xserver);
    if (!display) return "Xvfb did not start: " + s.xserver.log();
    s.display = *display;
    const std::string passwordFile = s.dir.file("passwd");
    qm::test::run({"x11vnc", "-storepasswd", vncPassword, passwordFile});
    s.port = freePort();
    std::vector<std::string> argv{"x11vnc", "-display", s.displayName(), "-rfbport", std::to_string(s.port),
                                  "-localhost", "-rfbauth", passwordFile, "-forever", "-shared", "-nocursor",
                                  "-noxdamage", "-nopw", "-quiet"};
    if (!rfbVersion.empty()) {
        argv.push_back("-rfbversion");
        argv.push_back(rfbVersion);
    }
    // A display that started does not mean x11vnc is ready, so the port is still polled, and a
    // failure is explained by x11vnc's own log.
    s.vnc = qm::test::ChildProcess(argv, s.dir.file("x11vnc.log"));
    if (!waitForPort(s.port)) return "x11vnc does not listen: " + s.vnc.log();
    return "";
}

}  // namespace qm::rfb::test

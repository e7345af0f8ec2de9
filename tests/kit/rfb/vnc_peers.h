// Real remote-screen servers for the client's tests, each on its own display and loopback port:
// Xvnc alone, or Xvfb with x11vnc in front. Every server is a child process owned by its value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

namespace qm::rfb::test {

inline constexpr const char* vncPassword = "s3cretpw";

// A free TCP port on 127.0.0.1 (bound, read and released).
std::uint16_t freePort();
// Whether something accepts connections on 127.0.0.1:port within the time limit.
bool waitForPort(std::uint16_t port, int milliseconds = 10000);

using qm::test::startXServer;

struct VncServer {
    qm::test::TempDir dir;
    qm::test::ChildProcess xserver;
    qm::test::ChildProcess vnc;  // x11vnc; unused for Xvnc
    int display = -1;
    std::uint16_t port = 0;

    std::string displayName() const { return ":" + std::to_string(display); }
    // Runs a shell command with DISPLAY set to this server's display.
    qm::test::CommandResult onDisplay(const std::string& command, int milliseconds = 15000) const;
    std::string log() const;
};

// Xvnc at 1024 x 768 named "QM test", VNC password vncPassword; `securityTypes` empty for the
// server's default choice. Empty reason: started.
std::string startXvnc(VncServer& server, const std::string& securityTypes = "");
// Xvfb at 1024 x 768 with x11vnc speaking `rfbVersion` ("" for its default), password vncPassword,
// no cursor drawn into the picture.
std::string startX11vnc(VncServer& server, const std::string& rfbVersion = "");

}  // namespace qm::rfb::test

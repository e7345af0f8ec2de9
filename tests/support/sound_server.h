// A PulseAudio server of the test's own, with a null sink "qmtest" as the default output: its
// socket, HOME and runtime folder live in the test's folder, so tests running side by side never
// share one. Programs reach it through PULSE_SERVER (environment()); `play` sends a tone to it
// with sox. Stopped (by its own pid) when destroyed.
#pragma once

#include "tests/support/test_env.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class SoundServer {
public:
    SoundServer() {
        for (const char* program : {"pulseaudio", "pactl"}) {
            if (!find_program(program)) {
                unavailable = std::string(program) + " is not installed";
                return;
            }
        }
        std::filesystem::create_directories(dir.path() + "/run");
        std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
        for (auto& setting : homeSettings()) argv.push_back(setting);
        argv.insert(argv.end(), {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                                 "--load=module-native-protocol-unix socket=" + socket() + " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=qmtest"});
        server_ = ChildProcess(argv, dir.file("pulseaudio.log"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            if (command({"pactl", "set-default-sink", "qmtest"}).exit_status == 0) return;
            if (!server_.running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        unavailable = "pulseaudio did not start: " + server_.log();
    }
    ~SoundServer() { server_.stop(); }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    std::string socket() const { return dir.path() + "/native"; }
    std::string address() const { return "unix:" + socket(); }
    // NAME=value settings that point a program at this server.
    std::vector<std::string> environment() const {
        auto settings = homeSettings();
        settings.push_back("PULSE_SERVER=" + address());
        return settings;
    }
    // Runs a program with this server's settings.
    CommandResult command(const std::vector<std::string>& program) const {
        std::vector<std::string> argv = {"env"};
        for (auto& setting : environment()) argv.push_back(setting);
        argv.insert(argv.end(), program.begin(), program.end());
        return run(argv);
    }
    // A sine tone on the default output for `seconds`, in the background.
    ChildProcess play(int seconds, int hertz) const {
        std::vector<std::string> argv = {"env"};
        for (auto& setting : environment()) argv.push_back(setting);
        argv.insert(argv.end(), {"sox", "-q", "-n", "-t", "pulseaudio", "default", "synth", std::to_string(seconds),
                                 "sine", std::to_string(hertz)});
        return ChildProcess(argv, dir.file("sox-" + std::to_string(++plays_) + ".log"));
    }

    TempDir dir;
    std::string unavailable;  // why there is no server

private:
    std::vector<std::string> homeSettings() const {
        return {"HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path() + "/run", "XDG_CONFIG_HOME=" + dir.path() + "/config"};
    }

    ChildProcess server_;
    mutable int plays_ = 0;
};

}  // namespace qm::test

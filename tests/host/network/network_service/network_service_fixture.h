// A network service on a manual executor, a settings file, a service folder and a power-supply
// tree of the test's own, and the in-memory service manager. Status files are written by the
// test as the daemon would (root's, 0640, through a rename) with the age it chooses.
#pragma once

#include "host/network/network_service/network_service.h"
#include "kit/mesh/service_knocks.h"
#include "kit/runtime/manual_executor.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>

namespace qm::host::test {

// A 32-byte key with two chosen bytes and the rest filled: key(0x60, 1) is 60 01 followed by
// thirty bytes of 11. Keys that differ in the fill alone are different keys with the same overlay
// address, which is how tests cause a clash.
inline coding::Bytes key(std::uint8_t first, std::uint8_t second = 0, std::uint8_t fill = 0x11) {
    coding::Bytes k(32, fill);
    k[0] = first;
    k[1] = second;
    return k;
}

inline mesh::MeshPeer peer(const std::string& name, const coding::Bytes& k,
                           std::optional<std::string> endpoint = std::nullopt) {
    return mesh::MeshPeer{name, k, false, std::move(endpoint), std::nullopt, std::nullopt};
}

inline void writeText(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    // The stream is a temporary and closes at the end of this statement, so the text is complete
    // on disk before the mode is set and the file renamed.
    std::ofstream(temp, std::ios::trunc) << text;
    ::chmod(temp.c_str(), 0640);
    // The temporary file is in the same folder, so the rename replaces the target in one step and
    // a reader sees the old or the new text, not half of one.
    std::filesystem::rename(temp, path);
}

// A file that can't be opened gives an empty string and no error.
inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void setAge(const std::string& path, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    // Splits the time into whole seconds and the rest: 1.5 s becomes tv_sec 1 and tv_nsec
    // 500'000'000. Access and modification time get the same value.
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

class NetworkServiceFixture : public ::testing::Test {
protected:
    // The manual clock starts at the real time, so files written without setAge also look fresh to
    // the service. After that it moves only when a test advances it.
    NetworkServiceFixture()
        : executor_(std::chrono::time_point_cast<runtime::WallTime::duration>(std::chrono::system_clock::now())),
          settings_(std::make_unique<settings::SettingsStore>(std::filesystem::path(dir_.path()) / "defaults.json")) {
        std::filesystem::create_directories(folder());
        std::filesystem::create_directories(dir_.path() + "/sys");
        // start() takes its paths from these settings, so they must be in place before the first
        // service is created.
        settings_->set("networkServiceFolder", folder());
        settings_->set("networkDaemonLog", dir_.file("quillmered.log"));
        settings_->set("powerSupplyRoot", dir_.path() + "/sys");
    }

    std::string folder() const { return dir_.path() + "/service"; }
    std::string serviceFile(const std::string& name) const { return folder() + "/" + name; }

    NetworkService& start() {
        // The new service is built before the old one is destroyed, and references from an earlier
        // start() are invalid afterwards. installed_ is read through the lambda at each call, so a
        // test can change it while the service runs.
        service_ = std::make_unique<NetworkService>(NetworkServiceEnvironment{
            executor_, *settings_, manager_, NetworkServicePaths::fromSettings(*settings_), hostBuild_,
            [this] { return installed_; }, [this](std::string_view line) { logged_.emplace_back(line); }});
        return *service_;
    }

    // A status as the daemon writes it, `age` old by the manual executor's wall clock.
    nlohmann::json status(const coding::Bytes& own, std::uint16_t port = 47200) const {
        return {{"host_build", hostBuild_.value_or("")},
                {"public_key", mesh::hexKey(own)},
                {"listen_port", port},
                {"overlay_ip", mesh::MeshConfig::overlayAddress(own)},
                {"overlay_ip6", mesh::MeshConfig::overlayAddress6(own)},
                {"interface", "qm0"},
                {"lighthouse", false},
                {"candidates", nlohmann::json::array({"192.168.50.7:47200"})},
                {"service_used", false},
                {"peers", nlohmann::json::array()}};
    }
    void writeStatus(const nlohmann::json& value, std::chrono::seconds age = std::chrono::seconds(0)) {
        writeText(serviceFile("status.json"), value.dump(2));
        // Comes after the write, which sets the time of the file itself. A negative age dates the
        // status in the future.
        setAge(serviceFile("status.json"), executor_.wallNow() - age);
    }
    // The service enabled and a fresh status for `own`, the service started and refreshed.
    NetworkService& running(const coding::Bytes& own = key(0xA0, 0x01, 0xAA)) {
        manager_.setStatus(ServiceStatus::enabled);
        writeStatus(status(own));
        auto& service = start();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(service.isRunning());
        return service;
    }
    // Exceptions are off: text that isn't JSON, or a missing file, gives a discarded value and
    // doesn't end the test.
    nlohmann::json peersFile() const { return nlohmann::json::parse(readText(serviceFile("peers.json")), nullptr, false); }

    qm::test::TempDir dir_;
    runtime::ManualExecutor executor_;
    std::unique_ptr<settings::SettingsStore> settings_;
    InMemoryServiceManager manager_;
    std::optional<std::string> hostBuild_ = "7";
    bool installed_ = true;
    std::vector<std::string> logged_;
    // Declared last so that it is destroyed first, while the executor, settings and service
    // manager it refers to still exist.
    std::unique_ptr<NetworkService> service_;
};

}  // namespace qm::host::test

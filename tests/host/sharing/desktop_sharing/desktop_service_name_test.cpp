// The name this computer's desktop listener goes by on the local network: with another service
// already named like this computer, the name Avahi registered instead is the one kept.
#include "host/server/sessions/host_server.h"
#include "kit/runtime/manual_executor.h"
#include "platform/secret_store/memory_secret_store.h"
#include "platform/service_discovery/avahi_discovery.h"
#include "platform/settings/settings_store.h"
#include "tests/platform/service_discovery/avahi_daemon.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace desktop_service_name_test {

using namespace std::chrono_literals;

// The rival has to be registered before the server starts; otherwise the server could have the
// plain name and there would be no clash to settle.
TEST(DesktopServiceName, AnotherServiceWithThisNameGivesAvahisAlternative) {
    qm::test::AvahiDaemon daemon;
    // Without a usable Avahi daemon the test is skipped with the reason, not failed.
    if (!daemon.unavailable.empty()) GTEST_SKIP() << daemon.unavailable;
    std::string error;
    std::shared_ptr<qm::service_discovery::ServiceDiscovery> discovery = qm::service_discovery::AvahiDiscovery::connect(&error);
    ASSERT_TRUE(discovery) << error;

    // Another program's desktop service took the name first.
    std::atomic<bool> rivalUp{false};
    // Same name and service type as the server will ask for. The callback sets an atomic flag, so
    // it may come on another thread.
    auto rival = discovery->advertise({"Lab Host", "_qm-desktop._tcp", 5999, {}},
                                      [&](std::string) { rivalUp = true; });
    // At most 500 waits of 20 ms, about 10 s.
    for (int i = 0; i < 500 && !rivalUp; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(rivalUp);

    qm::test::TempDir dir;
    qm::settings::SettingsStore settings(std::filesystem::path(dir.path()) / "defaults.json");
    qm::runtime::ManualExecutor executor;
    qm::host::server::ShellHooks shell;
    qm::host::server::HostEnvironment env;
    env.executor = &executor;
    env.settings = &settings;
    env.secrets = std::make_shared<qm::secret_store::MemorySecretStore>();
    env.discovery = discovery;
    env.phonePort = 0;
    env.desktopPort = 0;
    env.bindAddress = "127.0.0.1";
    // Equal to the rival's name, which forces the clash.
    env.systemName = "Lab Host";
    env.pairingSideDirectory = dir.path();
    env.shell = &shell;
    qm::host::server::HostServer server(env, {});
    int changes = 0;
    server.setObserver([&] { ++changes; });
    server.start();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The name stays empty until a registration is reported, and that report needs the executor to
    // be run.
    while (!server.desktopServiceName() && std::chrono::steady_clock::now() < deadline) {
        executor.runReady();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(server.desktopServiceName());
    EXPECT_EQ(*server.desktopServiceName(), "Lab Host #2");
    const auto seen = daemon.run({"avahi-browse", "-rpt", "_qm-desktop._tcp"});
    // The parsable output writes such bytes as a backslash and three decimal digits: 032 is the
    // space and 035 is "#", so \0352 reads "#2" and the whole is "Lab Host #2".
    EXPECT_NE(seen.output.find("Lab\\032Host\\032\\0352;_qm-desktop"), std::string::npos) << seen.output;

    // Nothing more to report: the name stays and nobody is told again.
    const int after = changes;
    // Half a second of further work, enough for a repeated report to show up in changes.
    for (int i = 0; i < 50; ++i) {
        executor.runReady();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(*server.desktopServiceName(), "Lab Host #2");
    EXPECT_EQ(changes, after);
}

}  // namespace desktop_service_name_test

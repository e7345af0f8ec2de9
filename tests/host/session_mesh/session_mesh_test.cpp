// The phones' session node on loopback: the network's NAT64 prefix is looked up at start and again
// after each network change.
#include "host/session_mesh/session_mesh.h"

#include "kit/channel/device_identity.h"
#include "kit/channel/trusted_peer.h"
#include "kit/mesh/mesh_types.h"
#include "kit/runtime/manual_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::host {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

TEST(SessionMesh, TheNAT64PrefixIsLookedUpAtStartAndAfterEachNetworkChange) {
    runtime::ManualExecutor executor{runtime::WallClock::now()};
    auto lookups = std::make_shared<std::atomic<int>>(0);
    SessionMesh::Settings settings;
    settings.stunServers = std::vector<std::string>{};
    settings.listenAddress = "127.0.0.1";
    settings.discoverNAT64 = [lookups]() -> std::optional<std::string> {
        ++*lookups;
        return std::nullopt;
    };
    auto mesh = SessionMesh::make(executor, [](std::string_view) {}, settings);
    // Before start there is no node: a change does nothing.
    mesh->networkChanged();
    EXPECT_EQ(lookups->load(), 0);
    mesh->start(channel::DeviceIdentity::generate("Host"), 0, {}, {}, {});
    ASSERT_TRUE(mesh->node());
    EXPECT_TRUE(eventually([&] { return lookups->load() == 1; }));
    mesh->networkChanged();
    EXPECT_TRUE(eventually([&] { return lookups->load() == 2; }));
    mesh->networkChanged();
    EXPECT_TRUE(eventually([&] { return lookups->load() == 3; }));
    executor.runReady();
}

}  // namespace
}  // namespace qm::host

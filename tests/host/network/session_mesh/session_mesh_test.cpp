// The phones' session node on loopback: the network's NAT64 prefix is looked up at start and again
// after each network change; a handshake still under way when the mesh goes reports nothing.
#include "host/network/session_mesh/session_mesh.h"

#include "kit/channel/device_identity.h"
#include "kit/channel/trusted_peer.h"
#include "kit/wire/mesh_types.h"
#include "kit/channel/secure_channel.h"
#include "kit/runtime/manual_executor.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "tests/host/server/sessions/retiring_executor.h"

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

// A phone's stream reaches the session port and the host's handshake waits on it when the mesh
// goes, and the executor takes nothing from then on: the handshake's end, on the channel's
// thread, posts nothing to it.
TEST(SessionMesh, AHandshakeEndingAfterTheMeshWentPostsNothing) {
    test::RetiringExecutor executor;
    SessionMesh::Settings settings;
    settings.stunServers = std::vector<std::string>{};
    settings.listenAddress = "127.0.0.1";
    const auto host = channel::DeviceIdentity::generate("Host");
    const auto phone = channel::DeviceIdentity::generate("Pocket");
    channel::TrustedPeer trusted;
    trusted.publicKey.assign(phone.publicKey().begin(), phone.publicKey().end());
    trusted.name = "Pocket";
    auto mesh = SessionMesh::make(executor, [](std::string_view) {}, settings);
    mesh->start(host, 0, {trusted}, {}, {});
    ASSERT_TRUE(mesh->node());

    mesh::SessionNode::Options options;
    options.listenAddress = "127.0.0.1";
    options.stunServers = std::vector<std::string>{};
    auto node = mesh::SessionNode::create(phone, options);
    ASSERT_TRUE(node);
    const auto hostKey = mesh::SessionNode::peerKey(host.publicKey());
    ASSERT_TRUE(hostKey);
    ASSERT_TRUE(node->addPeer(*hostKey, "127.0.0.1:" + std::to_string(mesh->node()->port()), true));
    ASSERT_TRUE(node->start());
    auto stream = node->connect(*hostKey, mesh::SessionNode::sessionPort);
    ASSERT_TRUE(stream);
    // The phone says nothing on its stream: the host's handshake waits once the stream was taken.
    for (int i = 0; i < 300 && executor.inner.runReady() == 0; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 30; ++i) {
        executor.inner.runReady();
        std::this_thread::sleep_for(10ms);
    }

    // The mesh stops its node as it goes, so the waiting handshake ends at its own limit.
    executor.retire();
    mesh.reset();
    std::this_thread::sleep_for(channel::SecureChannel::serverTiming().handshakeLimit + 1s);
    EXPECT_EQ(executor.latePosts(), 0);
    stream->cancel();
    node->stop();
}

}  // namespace
}  // namespace qm::host

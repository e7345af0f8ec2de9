// The scripted phone's bridge: standard input and output joined to one stream of the phone's own
// node to a port of the host's session network, as ssh's ProxyCommand wants it:
//   phone --bridge SEED HOST UDP_PORT HOST_IDENTITY_KEY_HEX MESH_PORT
// Ends when the stream ends (status 0) or cannot be opened (status 1, the reason on standard
// error); once standard input ends, what was read is sent and the stream closed. `--streams`
// holds several streams of one node at once instead (the host's node knows a phone at one
// address at a time, so streams of separate processes with one key would take it from each other).
#pragma once

#include <csignal>

#include "kit/runtime/channel_queue.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "tests/tools/peer_setup.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::test::bridge {

// The phone's own node with the host as its lighthouse: argv holds SEED HOST UDP_PORT
// HOST_KEY_HEX from `first` on. Nothing, with the reason on standard error, when it cannot start.
inline std::pair<std::shared_ptr<mesh::SessionNode>, mesh::SessionNode::Key> startNode(char** argv, int first) {
    const auto fail = [](const std::string& why) {
        std::cerr << "bridge: " << why << std::endl;
        return std::pair<std::shared_ptr<mesh::SessionNode>, mesh::SessionNode::Key>{};
    };
    auto identity = peer::identityFrom(argv[first], "Bridge");
    if (!identity) return fail("no identity in the seed file");
    const std::string host = argv[first + 1];
    const auto hostIdentity = peer::fromHex(argv[first + 3]);
    const auto hostKey = hostIdentity ? mesh::SessionNode::peerKey(*hostIdentity) : std::nullopt;
    if (!hostKey) return fail("the host's identity key is not a key");
    mesh::SessionNode::Options options;
    options.stunServers = std::vector<std::string>{};
    auto node = mesh::SessionNode::create(*identity, options);
    if (!node) return fail("the node could not start");
    const std::string endpoint =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + argv[first + 2];
    // Each step says itself when it fails: adding the host is refused, for one, when its overlay
    // address is this node's own (both come from the keys); starting, when no thread can be made.
    if (!node->addPeer(*hostKey, endpoint, true)) return fail("the host could not be added (at " + endpoint + ")");
    if (!node->start()) return fail("the node's thread could not start");
    return {node, *hostKey};
}

// `phone --streams N SEED HOST UDP_PORT HOST_KEY_HEX MESH_PORT`: N streams of one node at once,
// each reported on standard output as "stream I open", "stream I read <its first line>" and
// "stream I ended"; held until standard input ends.
inline int streams(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: phone --streams N SEED HOST UDP_PORT HOST_KEY_HEX MESH_PORT" << std::endl;
        return 1;
    }
    auto [node, hostKey] = startNode(argv, 3);
    if (!node) return 1;
    std::mutex lock;
    std::condition_variable settled;
    int answered = 0;  // streams that read their first line or ended
    const auto say = [&](const std::string& line) {
        std::lock_guard guard(lock);
        std::cout << line << std::endl;
        if (line.find(" read ") != std::string::npos || line.ends_with(" ended")) {
            ++answered;
            settled.notify_all();
        }
    };
    struct Held {
        std::shared_ptr<mesh::MeshStreamTransport> stream;
        std::string first;
        bool told = false;
    };
    const int count = std::stoi(argv[2]);
    std::vector<std::shared_ptr<Held>> held;
    auto queue = channel::ChannelQueue::create("phone.streams");
    for (int i = 0; i < count; ++i) {
        // One after another (each answered or ended first): the host's node keeps only a couple
        // of connections waiting to be taken.
        if (i > 0) {
            std::unique_lock guard(lock);
            settled.wait_for(guard, std::chrono::seconds(15), [&] { return answered >= i; });
        }
        auto one = std::make_shared<Held>();
        one->stream = node->connect(hostKey, std::uint16_t(std::stoi(argv[7])));
        if (!one->stream) {
            say("stream " + std::to_string(i) + " ended");
            continue;
        }
        held.push_back(one);
        const std::string name = "stream " + std::to_string(i);
        auto readMore = std::make_shared<std::function<void()>>();
        *readMore = [one, name, say, readMore] {
            one->stream->receive([one, name, say, readMore](std::optional<channel::ChannelTransport::Bytes> bytes,
                                                            bool complete, std::optional<channel::TransportError> error) {
                if (bytes) one->first.append(bytes->begin(), bytes->end());
                if (!one->told && one->first.find('\n') != std::string::npos) {
                    one->told = true;
                    say(name + " read " + one->first.substr(0, one->first.find_first_of("\r\n")));
                }
                if (complete || error) {
                    say(name + " ended");
                    *readMore = nullptr;
                    return;
                }
                (*readMore)();
            });
        };
        one->stream->start(queue, [name, say, readMore](channel::TransportState state) {
            if (state.kind == channel::TransportState::Kind::ready) {
                say(name + " open");
                if (*readMore) (*readMore)();
            }
        });
    }
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    for (auto& one : held) one->stream->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::cout.flush();
    std::_Exit(0);
}

inline int run(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--streams") return streams(argc, argv);
    if (argc != 7) {
        std::cerr << "usage: phone --bridge SEED HOST UDP_PORT HOST_KEY_HEX MESH_PORT" << std::endl;
        return 1;
    }
    // ssh hangs up on its proxy command as it leaves: the bridge still closes its stream and
    // gives its node the moment to tell the host, as a device does, instead of vanishing.
    std::signal(SIGHUP, SIG_IGN);
    const auto fail = [](const std::string& why) {
        std::cerr << "bridge: " << why << std::endl;
        return 1;
    };
    auto [node, hostKey] = startNode(argv, 2);
    if (!node) return 1;
    auto stream = node->connect(hostKey, std::uint16_t(std::stoi(argv[6])));
    if (!stream) return fail("no stream to the host");

    std::mutex lock;
    std::condition_variable changed;
    bool ready = false, ended = false;
    std::size_t unsent = 0;
    auto queue = channel::ChannelQueue::create("phone.bridge");
    stream->start(queue, [&](channel::TransportState state) {
        std::lock_guard guard(lock);
        if (state.kind == channel::TransportState::Kind::ready) ready = true;
        if (state.kind == channel::TransportState::Kind::failed || state.kind == channel::TransportState::Kind::cancelled)
            ended = true;
        changed.notify_all();
    });
    // Everything the host sends goes to standard output as it comes.
    std::function<void()> readMore;
    readMore = [&] {
        stream->receive([&](std::optional<channel::ChannelTransport::Bytes> bytes, bool complete,
                            std::optional<channel::TransportError> error) {
            if (bytes && !bytes->empty()) {
                std::fwrite(bytes->data(), 1, bytes->size(), stdout);
                std::fflush(stdout);
            }
            if (complete || error) {
                std::lock_guard guard(lock);
                ended = true;
                changed.notify_all();
                return;
            }
            readMore();
        });
    };
    {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(20), [&] { return ready || ended; }) || !ready) {
            guard.unlock();
            stream->cancel();
            return fail("the stream did not open");
        }
    }
    readMore();
    // Standard input on a thread of its own: the process ends with the stream even while it waits.
    std::thread([&] {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            const auto n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            {
                std::lock_guard guard(lock);
                unsent += std::size_t(n);
            }
            stream->send(channel::ChannelTransport::Bytes(buffer.begin(), buffer.begin() + n),
                         [&, n](std::optional<channel::TransportError>) {
                             std::lock_guard guard(lock);
                             unsent -= std::size_t(n);
                             changed.notify_all();
                         });
        }
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return unsent == 0 || ended; });
        ended = true;
        changed.notify_all();
    }).detach();
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return ended; });
    guard.unlock();
    std::fflush(stdout);
    // Close the stream and give the node a moment to tell the host; then leave without
    // unwinding, as the input thread may still be blocked in read().
    stream->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    std::_Exit(0);
}

}  // namespace qm::test::bridge

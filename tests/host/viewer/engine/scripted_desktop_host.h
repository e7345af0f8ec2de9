// A scripted desktop host for the viewer's tests: a HostListener on loopback that keeps every
// channel a viewer opens, records what each one receives (control messages in order, with the
// time each was read), and sends what the test says, including video from a real encoder:
// 1280x720 frames of four solid quadrants.
#pragma once

#include "kit/channel/event_stream.h"
#include "kit/channel/host_listener.h"
#include "kit/channel/secure_channel.h"
#include "kit/media/pixel_buffer.h"
#include "kit/media/video_encoder.h"
#include "kit/wire/wire_message.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class ScriptedDesktopHost {
public:
    struct Connection {
        std::shared_ptr<channel::SecureChannel> channel;
        std::vector<wire::WireMessage> received;
        // When each of `received` was read, in the same order.
        std::vector<std::chrono::steady_clock::time_point> receivedAt;
        bool ended = false;
    };

    explicit ScriptedDesktopHost(std::string name = "Lab Mac", std::uint16_t port = 0)
        : identity_(channel::DeviceIdentity::generate(std::move(name))) {
        channel::HostListener::Options options;
        options.bindAddress = "127.0.0.1";
        listener_ = std::make_unique<channel::HostListener>(
            identity_, port, false, [this](std::shared_ptr<channel::SecureChannel> c) { adopt(std::move(c)); },
            [](channel::ChannelFailure) {}, options);
        auto bound = listener_->start();
        if (bound) port_ = *bound;
    }

    ~ScriptedDesktopHost() {
        listener_->stop();
        std::vector<std::thread> readers;
        {
            std::lock_guard guard(lock_);
            for (auto& c : connections_) c->channel->transport()->cancel();
            readers = std::move(readers_);
        }
        for (auto& r : readers) r.join();
    }

    // Whether the host answers the viewer's pings as a real host does (set before the viewer
    // connects). Off, the host is silent unless the test speaks, and the viewer drops it after its
    // silence limit.
    std::atomic<bool> answersPings = false;

    std::uint16_t port() const { return port_; }
    const channel::DeviceIdentity& identity() const { return identity_; }
    std::vector<std::uint8_t> publicKey() const {
        return {identity_.publicKey().begin(), identity_.publicKey().end()};
    }

    std::size_t connectionCount() {
        std::lock_guard guard(lock_);
        return connections_.size();
    }
    // The newest connection (null before the first).
    std::shared_ptr<Connection> latest() {
        std::lock_guard guard(lock_);
        return connections_.empty() ? nullptr : connections_.back();
    }
    std::vector<wire::WireMessage> received(const std::shared_ptr<Connection>& c) {
        std::lock_guard guard(lock_);
        return c->received;
    }
    // Each received message of kind K with the time it was read.
    template <class K>
    std::vector<std::pair<K, std::chrono::steady_clock::time_point>> receivedWithTimes(const std::shared_ptr<Connection>& c) {
        std::lock_guard guard(lock_);
        std::vector<std::pair<K, std::chrono::steady_clock::time_point>> out;
        for (std::size_t i = 0; i < c->received.size(); ++i)
            if (const auto* m = c->received[i].as<K>()) out.emplace_back(*m, c->receivedAt[i]);
        return out;
    }
    bool ended(const std::shared_ptr<Connection>& c) {
        std::lock_guard guard(lock_);
        return c->ended;
    }
    template <class K>
    std::size_t count(const std::shared_ptr<Connection>& c) {
        std::lock_guard guard(lock_);
        std::size_t n = 0;
        for (const auto& m : c->received) n += m.is<K>() ? 1 : 0;
        return n;
    }
    void send(const wire::WireMessage& message) {
        if (auto c = latest()) c->channel->send(message);
    }

    // Four solid quadrants: red, green, blue, white (top left, top right, bottom left, bottom right).
    static constexpr media::Bgra quadrants[4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255},
                                                 {255, 255, 255, 255}};
    static std::shared_ptr<const media::PixelBuffer> quadrantPicture(int width, int height) {
        auto picture = media::PixelBuffer::make(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture->setPixel(x, y, quadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)]);
        return std::make_shared<const media::PixelBuffer>(std::move(*picture));
    }

    // Encodes `count` frames (the first a keyframe) and gives their records, in order.
    static std::vector<std::vector<std::uint8_t>> encodedFrames(media::VideoPacket::Codec codec, int count,
                                                                 int width = 1280, int height = 720) {
        std::mutex lock;
        std::vector<std::vector<std::uint8_t>> records;
        auto encoder = media::VideoEncoder::create(width, height, 30, 4'000'000, 4, codec, [&](media::VideoPacket p) {
            std::lock_guard guard(lock);
            records.push_back(p.serialized());
        });
        if (!encoder) return {};
        auto picture = quadrantPicture(width, height);
        for (int i = 0; i < count; ++i) {
            while (true) {
                auto taken = (*encoder)->encode(picture, media::MediaTime::micros(i * 33'333));
                if (!taken || *taken) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        (*encoder)->flush();
        (*encoder)->shutdown();
        return records;
    }

private:
    void adopt(std::shared_ptr<channel::SecureChannel> c) {
        auto connection = std::make_shared<Connection>();
        connection->channel = c;
        auto stream = std::make_shared<channel::EventStream>(c->events());
        std::lock_guard guard(lock_);
        connections_.push_back(connection);
        readers_.emplace_back([this, connection, stream] {
            for (;;) {
                auto event = stream->next();
                std::lock_guard guard(lock_);
                if (!event) {
                    connection->ended = true;
                    return;
                }
                if (event->message) {
                    if (const auto* ping = event->message->as<wire::msg::Ping>(); ping && answersPings)
                        connection->channel->sendReply(wire::msg::Pong{ping->value});
                    connection->received.push_back(*event->message);
                    connection->receivedAt.push_back(std::chrono::steady_clock::now());
                }
            }
        });
    }

    channel::DeviceIdentity identity_;
    std::unique_ptr<channel::HostListener> listener_;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> readers_;
};

}  // namespace qm::test

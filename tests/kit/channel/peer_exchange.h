// What both sides of a two-process channel test do once the channel is up (over TCP in
// channel_peer, through the relay in relay_peer): a ping and one video, file and audio record
// each way, checked in order; then the host's goodbye and the client's wait for it.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "kit/channel/secure_channel.h"

namespace qm::channel::test {

// Prints "<side> exchanged" when all four records arrived as sent.
inline bool exchangeRecords(SecureChannel& channel, EventStream& events, const char* side, std::size_t videoSize) {
    using Bytes = std::vector<std::uint8_t>;
    channel.send(qm::wire::msg::Ping{});
    channel.sendVideo(Bytes(videoSize, 1));
    channel.sendFileData(Bytes(24 + 100, 2));
    channel.sendAudio(Bytes(200, 3));
    const ChannelEvent::Kind expected[] = {ChannelEvent::Kind::control, ChannelEvent::Kind::video,
                                           ChannelEvent::Kind::file, ChannelEvent::Kind::audio};
    const std::size_t sizes[] = {0, videoSize, 124, 200};
    for (int i = 0; i < 4; ++i) {
        auto event = events.nextFor(std::chrono::seconds(5));
        if (!event || !*event) {
            std::printf("%s: missing event %d\n", side, i);
            return false;
        }
        if ((*event)->kind != expected[i] || (i > 0 && (*event)->bytes.size() != sizes[i]) ||
            (i == 0 && !(*event)->message->is<qm::wire::msg::Ping>())) {
            std::printf("%s: wrong event %d\n", side, i);
            return false;
        }
    }
    std::printf("%s exchanged\n", side);
    return true;
}

// The host's end: goodbye, then the client's end of stream. Prints "<side> done".
inline bool sayGoodbye(SecureChannel& channel, EventStream& events, const char* side) {
    channel.sendThenClose(qm::wire::msg::Goodbye{});
    auto end = events.nextFor(std::chrono::seconds(5));
    std::printf("%s done\n", side);
    return end && !*end;
}

// The client's end: the goodbye, then the end of the channel, which is handed back (empty when
// it did not come in time or the goodbye was missing).
inline std::optional<EventResult> awaitGoodbye(EventStream& events) {
    auto goodbye = events.nextFor(std::chrono::seconds(5));
    if (!goodbye || !*goodbye || !(*goodbye)->message || !(*goodbye)->message->is<qm::wire::msg::Goodbye>()) {
        std::printf("client: no goodbye\n");
        return std::nullopt;
    }
    return events.nextFor(std::chrono::seconds(5));
}

}  // namespace qm::channel::test

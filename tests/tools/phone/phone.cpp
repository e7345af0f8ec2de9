// The scripted phone: the far end of the host's end-to-end tests. It takes one JSON command per
// line on standard input and reports one JSON object per line on standard output.
//
// Commands ("op"):
//   connect   {"host", "port", "name", "seed"?, "purpose"?: "session"|"health"|"invite"|"desktop",
//             "quiet"?: true (an IPv4 host; a small receive buffer, and stopReading may stop reading),
//             "answerPings"?: true (the host's pings are answered with pongs as they come, as a
//             phone's session does)}
//   relay     {"capability": hex, "hostKey": hex, "name", "seed"?, "purpose"?, "answerPings"?}
//   mesh      {"host", "udpPort"?: 47021, "hostKey": hex identity key, "name", "seed"?, "purpose"?,
//             "meshPort"?: 47020, "answerPings"?, "datagrams"?: true}: over the private network, as
//             a phone away from home: its own node keyed from its identity, a stream to the host's
//             mesh port, the channel inside; with datagrams, as a phone that reads video datagrams:
//             it asks for them (useVideoDatagrams) once the host's features offer them, reads them
//             from its node beside the stream, shows a picture only when it follows the last one
//             shown and, after a lost one, nothing until a key frame, which it asks for
//             (requestKeyframe) at most every half second (picture_order.h)
//   redeem    {"invite": the invite's text, "name", "seed"?, "address"?: which of its addresses (0),
//             "secret"?: "wrong"}: as a phone that scanned the invite: reports "invite" {"id",
//             "macName", "addresses", "candidates"}, connects to that address to redeem, checks the
//             host's key against the invite's and sends redeemInvite (then as after connect);
//             with "via": "mesh" and "host" (and "udpPort"?: 47022) over the enrollment road instead:
//             a node keyed from the invite's secret, a stream to mesh port 47020, the redemption;
//             with "knock": the relay's https base (and "knockCa"?: a CA file) the node is not told
//             where the host is: it knocks at the relay with its ports (reports "knocked" {"ports"} or
//             knockFailed {"error"}) and waits for the host's node to reach it from the routes
//   send      {"message": <a catalogue message as JSON, e.g. {"pairingConfirmed":{}}>}
//   wait      {"kind": <wire key>, "timeout": seconds}: until that kind arrives (after the last wait)
//   waitEnd   {"timeout": seconds}: until the channel has ended
//   sendText  {"text"}: one control record holding that text as it stands (damaged JSON, say)
//   sendFile  {"path", "id": UUID, "name"?, "start"?: true (fileStart first), "offset"?: bytes the host
//             holds (resume there), "upTo"?: stop once this many bytes were sent (no fileEnd),
//             "digest"?: "wrong" (fileEnd with a digest that does not match)}: the file-data records
//             with flow control, then fileEnd with the file's SHA-256
//   sendRecord {"hex"}: one raw file-data record
//   saveFiles {"folder"}: files the host sends are also written there under their announced names
//   recordVideo {"path", "framed"?: true}: every later video record is also written there as an
//             Annex B stream; framed: each record's Annex B bytes after their length (4 bytes,
//             big-endian), so that a reader of a pipe can decode each picture as soon as it came
//   recordAudio {"path"}: every later audio record's AAC is also written there as ADTS (AAC-LC,
//             48 kHz, 2 channels, the announced sound format)
//   stopReading  (a connection made with "quiet": true) nothing more is read from its socket
//   pingFlood {"count", "seconds"?: 60}: pings as fast as the host takes them until the channel
//             ends, or that many were sent or seconds passed; reports flooded {"sent", "ended"}
//   countConsole  consoleOutput is counted from now on instead of reported; consoleEnded reports
//             consoleCounted {"bytes"} (the output since the last one) before it is reported
//   presence  {"relay": the relay's https base, "relayCa"?: a CA file, "key": the session's
//             presenceKey as standard Base64}: as a phone away from home, reads the computer's
//             presence note from the relay's note board: reports "presence" {"found", and when
//             found "endpoints", "meshCandidates", "vpnCandidates", "asleep", "removed"} or
//             "boardFailed" {"error"}
//   boardKnock {"relay", "relayCa"?, "key", "candidates": [...], "vpnCandidates"?: [...]}: leaves a
//             knock sealed under the key on the relay's note board: reports "boardKnocked" {"nonce"}
//             or "boardFailed" {"error"}
//   close
// `phone --bridge …` joins standard input and output to one mesh stream instead, `phone --streams …`
// holds several at once (mesh_bridge.h).
// Reports ("event"):
//   connected {"code", "fingerprint", "hostKey"}; connectFailed {"error"}
//   received  {"kind", "message"} for every message, in arrival order
//   video     {"bytes", "keyframe", "codec", "width", "height", "datagram": whether it came as a
//             datagram, "at": the monotonic clock's milliseconds when it came} for every picture
//             shown (or {"bytes", "unreadable": true}); with datagrams, videoDropped {"why": "lost" |
//             "stale" | "waiting", "datagram", "keyframe"} for one passed over and keyframeRequested
//             {"at"} for each request
//   audio     {"bytes", "pts"} for every audio record (or {"bytes", "unreadable": true})
//   ended     {"how": "closed" | the error}
//   waited    {"kind"} / timeout {"kind"} / error {"error"} for a bad command
//   fileReceived {"id", "bytes", "chunks", "firstOffset", "contiguous": each record began where the last
//             ended and carried at most 65,536 bytes, "sha256": hex of what arrived} when the host's fileEnd comes
//   sent      {"id", "offsets": [each record's offset], "bytes": where the last record ended,
//             "sha256": hex of the fileEnd digest, or absent when no fileEnd was sent}
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/media/audio_packet.h"
#include "kit/media/nal_units.h"
#include "kit/media/video_packet.h"
#include "kit/pairing/enrollment_identity.h"
#include "kit/wire/pairing_records.h"
#include "kit/files/file_chunk.h"
#include "kit/relay/desktop_relay_transport.h"
#include "kit/relay/invite_rendezvous.h"
#include "kit/coding/base64.h"
#include "kit/rendezvous/relay_note_board.h"
#include "kit/runtime/run_to_end.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"
#include "kit/transfers/outgoing_file.h"
#include "kit/wire/console_messages.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/channel/quiet_transport.h"
#include "tests/tools/peer_setup.h"
#include "tests/tools/phone/mesh_bridge.h"
#include "tests/tools/phone/picture_order.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

using nlohmann::json;
using namespace qm;
using channel::SecureChannel;

namespace {

std::mutex outputLock;

// Runs one of the board's tasks to its end on a private executor (its answers come from the
// board's own thread).
template <class T>
std::optional<T> finish(runtime::Task<T> task) {
    runtime::ManualExecutor executor;
    return runtime::runToEnd(executor, std::move(task), std::chrono::seconds(30));
}

// The phone's side of the person's note board on the relay: the computer's presence read, or a
// knock left, under the pairing's presence key.
json onTheBoard(const std::string& op, const json& command) {
    const auto raw = coding::base64Decode(command.value("key", ""));
    auto secret = raw ? rendezvous::PresenceSecret::make(*raw) : rendezvous::PresenceSecret::make({});
    if (!secret) return {{"event", "boardFailed"}, {"error", "the key is not a presence key"}};
    // A phone holds no account zone: only the pairing's zone is used.
    rendezvous::RelayNoteBoard board({command.value("relay", ""), command.value("relayCa", "")},
                                     []() -> rendezvous::Result<rendezvous::PresenceSecret> {
                                         return unexpected(rendezvous::RendezvousError::badRecord());
                                     });
    auto failed = [](const rendezvous::RendezvousError& error) {
        return json{{"event", "boardFailed"}, {"error", error.kind == rendezvous::RendezvousError::Kind::unavailable
                                                              ? error.text
                                                              : std::string("a note does not open")}};
    };
    if (op == "presence") {
        auto read = finish(board.presence(*secret));
        if (!read) return {{"event", "boardFailed"}, {"error", "no answer"}};
        if (!*read) return failed(read->error());
        if (!**read) return {{"event", "presence"}, {"found", false}};
        const auto& presence = ***read;
        json endpoints = json::array();
        for (const auto& endpoint : presence.endpoints)
            endpoints.push_back({{"host", endpoint.host}, {"port", endpoint.port},
                                 {"kind", coding::EnumNames<reach::ReachableEndpoint::Kind>::names[std::size_t(endpoint.kind)]}});
        return {{"event", "presence"}, {"found", true}, {"endpoints", endpoints}, {"meshCandidates", presence.meshCandidates},
                {"vpnCandidates", presence.vpnCandidates.value_or(std::vector<std::string>{})},
                {"asleep", presence.asleep}, {"removed", presence.removed.value_or(false)}};
    }
    rendezvous::Knock knock{command.value("candidates", std::vector<std::string>{}), coding::Uuid::random(),
                            coding::Date::now(), std::nullopt};
    if (command.contains("vpnCandidates")) knock.vpnCandidates = command["vpnCandidates"].get<std::vector<std::string>>();
    auto written = finish(board.knock(knock, *secret));
    if (!written) return {{"event", "boardFailed"}, {"error", "no answer"}};
    if (!*written) return failed(written->error());
    return {{"event", "boardKnocked"}, {"nonce", knock.nonce.text()}};
}

void report(const json& line) {
    std::lock_guard guard(outputLock);
    std::cout << line.dump() << std::endl;
}

double monotonicMilliseconds() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char* verdictName(test::phone::PictureOrder::Verdict verdict) {
    using Verdict = test::phone::PictureOrder::Verdict;
    switch (verdict) {
        case Verdict::show: return "shown";
        case Verdict::stale: return "stale";
        case Verdict::lost: return "lost";
        case Verdict::waiting: return "waiting";
    }
    return "";
}

struct Connection;

// The node's video datagrams, handed from its engine thread (which must not wait on a recording
// or the channel) to a reading thread of their own, which the connection ends before it goes.
struct DatagramInbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> waiting;
    bool stopping = false;
    static constexpr std::size_t limit = 256;  // pictures waiting; the oldest give way
};

struct Connection {
    std::shared_ptr<mesh::SessionNode> node;  // the mesh road's own node; outlives the channel
    std::shared_ptr<test::QuietTransport> quiet;  // a connection made with "quiet": it may stop reading
    std::shared_ptr<SecureChannel> channel;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> kinds;  // every received kind, in order
    std::size_t waitedUpTo = 0;      // kinds before this index were already waited past
    bool ended = false;
    // Files the host sends: what arrived per transfer id, and where to keep them.
    struct Incoming {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::size_t chunks = 0;
        std::int64_t firstOffset = -1;
        std::uint64_t next = 0;
        bool contiguous = true;
    };
    std::map<std::string, Incoming> incoming;  // guarded by lock
    std::string saveFolder;                    // guarded by lock
    std::ofstream videoFile;  // guarded by lock
    bool framedVideo = false;  // guarded by lock
    std::ofstream audioFile;  // guarded by lock
    // Console output counted instead of reported (reader thread only once set before it comes).
    std::atomic<bool> countConsoles{false};
    std::uint64_t consoleBytes = 0;
    // Whether the host's probes are answered as they come, as a phone's session does.
    std::atomic<bool> answerPings{false};
    // Video as datagrams: asked for once the host offers them; the pictures of both roads then
    // go through one order (guarded by lock).
    bool datagrams = false;
    test::phone::PictureOrder order;
    std::shared_ptr<DatagramInbox> inbox;
    std::thread datagramReader;

    // Counts consoleOutput; at consoleEnded reports the total and lets it through.
    bool countConsole(const wire::WireMessage& message) {
        if (const auto* output = message.as<wire::msg::ConsoleOutput>()) {
            consoleBytes += output->data.size();
            return true;
        }
        if (message.as<wire::msg::ConsoleEnded>()) {
            report({{"event", "consoleCounted"}, {"bytes", consoleBytes}});
            consoleBytes = 0;
        }
        return false;
    }

    ~Connection() {
        if (inbox) {
            if (node) node->setDatagramHandler(nullptr);
            std::lock_guard guard(inbox->lock);
            inbox->stopping = true;
            inbox->changed.notify_all();
        }
        if (datagramReader.joinable()) datagramReader.join();
        if (channel) channel->close();
        if (reader.joinable()) reader.join();
    }

    // Reads the node's datagrams from the host (the only peer it has) as pictures.
    void readDatagrams(const mesh::SessionNode::Key& hostKey) {
        inbox = std::make_shared<DatagramInbox>();
        node->setDatagramHandler([inbox = inbox, hostKey](const mesh::SessionNode::Bytes& key,
                                                          const mesh::SessionNode::Bytes& payload) {
            if (key.size() != hostKey.size() || !std::equal(key.begin(), key.end(), hostKey.begin())) return;
            std::lock_guard guard(inbox->lock);
            if (inbox->waiting.size() >= DatagramInbox::limit) inbox->waiting.pop_front();
            inbox->waiting.push_back(payload);
            inbox->changed.notify_all();
        });
        // A key frame awaited is asked for again every half second also when no picture comes
        // (all of them lost on a link that is full): the reader looks at least that often.
        datagramReader = std::thread([this, inbox = inbox] {
            std::unique_lock guard(inbox->lock);
            for (;;) {
                inbox->changed.wait_for(guard, test::phone::PictureOrder::keyframeRequestInterval / 5,
                                        [&] { return inbox->stopping || !inbox->waiting.empty(); });
                if (inbox->stopping) return;
                std::optional<std::vector<std::uint8_t>> payload;
                if (!inbox->waiting.empty()) {
                    payload = std::move(inbox->waiting.front());
                    inbox->waiting.pop_front();
                }
                guard.unlock();
                if (payload) video(*payload, true);
                else askForKeyframeIfDue();
                guard.lock();
            }
        });
    }

    void start() {
        reader = std::thread([this] {
            auto events = channel->events();
            for (;;) {
                auto event = events.next();
                if (!event) {
                    const bool closed = event.error().is(channel::ChannelError::Kind::closed);
                    report({{"event", "ended"}, {"how", closed ? "closed" : event.error().describe()}});
                    std::lock_guard guard(lock);
                    ended = true;
                    changed.notify_all();
                    return;
                }
                if (event->kind == channel::ChannelEvent::Kind::video) {
                    video(event->bytes);
                    continue;
                }
                if (event->kind == channel::ChannelEvent::Kind::audio) {
                    audio(event->bytes);
                    continue;
                }
                if (event->kind == channel::ChannelEvent::Kind::file) {
                    fileData(event->bytes);
                    continue;
                }
                if (!event->message) continue;
                if (countConsoles && countConsole(*event->message)) continue;
                if (const auto* ping = event->message->as<wire::msg::Ping>(); ping && answerPings)
                    channel->send(wire::msg::Pong{ping->value});
                if (const auto* features = event->message->as<wire::msg::HostFeatures>(); features && datagrams) {
                    const auto& names = features->features;
                    if (std::find(names.begin(), names.end(), "video.datagrams") != names.end())
                        channel->send(wire::msg::UseVideoDatagrams{true});
                }
                auto encoded = event->message->encode();
                json message = encoded ? json::parse(encoded->begin(), encoded->end(), nullptr, false) : json();
                const std::string kind(event->message->wireKey());
                report({{"event", "received"}, {"kind", kind}, {"message", message}});
                fileMessage(*event->message);
                std::lock_guard guard(lock);
                kinds.push_back(kind);
                changed.notify_all();
            }
        });
    }

    void audio(const std::vector<std::uint8_t>& bytes);

    // A file-data record from the host; one that is no chunk (no data, or too much) breaks its
    // file's run.
    void fileData(const std::vector<std::uint8_t>& record) {
        const auto chunk = files::FileChunk::parse(record);
        const auto id = files::FileSender::chunkID(record);
        if (!id) return;
        std::lock_guard guard(lock);
        auto& file = incoming[id->text()];
        if (!chunk) {
            file.contiguous = false;
            return;
        }
        const std::uint64_t at = chunk->offset;
        const std::size_t length = chunk->data.size();
        if (file.firstOffset < 0) file.firstOffset = std::int64_t(at);
        else if (at != file.next) file.contiguous = false;
        file.next = at + length;
        ++file.chunks;
        if (file.bytes.size() < at + length) file.bytes.resize(at + length);
        std::copy(chunk->data.begin(), chunk->data.end(), file.bytes.begin() + std::ptrdiff_t(at));
    }

    // The host's announcements name a file; its fileEnd closes it.
    void fileMessage(const wire::WireMessage& message) {
        if (const auto* offer = message.as<wire::msg::FileOffer>()) {
            std::lock_guard guard(lock);
            incoming[offer->id.text()].name = offer->name;
        } else if (const auto* start = message.as<wire::msg::FileStart>()) {
            std::lock_guard guard(lock);
            incoming[start->id.text()].name = start->name;
        } else if (const auto* end = message.as<wire::msg::FileEnd>()) {
            std::unique_lock guard(lock);
            auto file = std::move(incoming[end->id.text()]);
            incoming.erase(end->id.text());
            const std::string folder = saveFolder;
            guard.unlock();
            // The copy is written before the file is reported, so it is whole once reported.
            if (!folder.empty() && !file.name.empty() && file.name.find('/') == std::string::npos) {
                std::ofstream(folder + "/" + file.name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
            }
            const auto digest = crypto::sha256(file.bytes);
            report({{"event", "fileReceived"}, {"id", end->id.text()}, {"bytes", file.bytes.size()},
                    {"chunks", file.chunks}, {"firstOffset", file.firstOffset}, {"contiguous", file.contiguous},
                    {"sha256", test::peer::toHex(digest)}});
        }
    }

    // Writes one picture (a video record, or a datagram) to the recording, if there is one, then
    // reports it: a recording read once a picture was reported holds that picture. With datagrams
    // a picture is shown only in its order; asking for a key frame goes after the report.
    void video(const std::vector<std::uint8_t>& bytes, bool datagram = false) {
        auto packet = media::VideoPacket::parse(bytes);
        if (!packet) {
            report({{"event", "video"}, {"bytes", bytes.size()}, {"unreadable", true}, {"datagram", datagram}});
            return;
        }
        const double at = monotonicMilliseconds();
        bool askForKey = false;
        {
            std::lock_guard guard(lock);
            using Verdict = test::phone::PictureOrder::Verdict;
            auto verdict = Verdict::show;
            if (datagrams) {
                verdict = order.take(*packet);
                askForKey = order.shouldRequestKeyframe(std::chrono::steady_clock::now());
                if (verdict != Verdict::show)
                    report({{"event", "videoDropped"}, {"why", verdictName(verdict)}, {"datagram", datagram},
                            {"keyframe", packet->isKeyframe}});
            }
            if (verdict == Verdict::show) {
                recordLocked(*packet);
                report({{"event", "video"},
                        {"bytes", bytes.size()},
                        {"keyframe", packet->isKeyframe},
                        {"codec", packet->codec == media::VideoPacket::Codec::hevc ? "hevc" : "h264"},
                        {"width", packet->width},
                        {"height", packet->height},
                        {"datagram", datagram},
                        {"at", at}});
            }
        }
        if (askForKey) {
            channel->send(wire::msg::RequestKeyframe{});
            report({{"event", "keyframeRequested"}, {"at", monotonicMilliseconds()}});
        }
    }

    void askForKeyframeIfDue() {
        bool ask = false;
        {
            std::lock_guard guard(lock);
            ask = order.shouldRequestKeyframe(std::chrono::steady_clock::now());
        }
        if (!ask) return;
        channel->send(wire::msg::RequestKeyframe{});
        report({{"event", "keyframeRequested"}, {"at", monotonicMilliseconds()}});
    }

    void recordLocked(const media::VideoPacket& packet) {
        if (!videoFile.is_open()) return;
        std::string annexB;
        const auto unit = [&](std::span<const std::uint8_t> bytes) {
            annexB.append("\0\0\0\1", 4);
            annexB.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        for (const auto& set : packet.parameterSets) unit(set);
        if (auto units = media::nal::splitLengthPrefixed(packet.sampleData))
            for (auto each : *units) unit(each);
        if (framedVideo) {
            const auto n = std::uint32_t(annexB.size());
            const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
            videoFile.write(length, 4);
        }
        videoFile.write(annexB.data(), std::streamsize(annexB.size()));
        videoFile.flush();
    }

    // Appends an audio record's AAC to the recording as an ADTS frame, if there is one.
    void record(const media::AudioPacket::Decoded& packet) {
        std::lock_guard guard(lock);
        if (!audioFile.is_open()) return;
        // AAC-LC (profile 1), 48 kHz (index 3), 2 channels, no CRC; the length counts the header.
        const std::size_t length = packet.aac.size() + 7;
        const std::uint8_t header[7] = {0xFF, 0xF1, std::uint8_t((1 << 6) | (3 << 2)), std::uint8_t((2 << 6) | ((length >> 11) & 0x3)),
                                        std::uint8_t((length >> 3) & 0xFF), std::uint8_t(((length & 0x7) << 5) | 0x1F), 0xFC};
        audioFile.write(reinterpret_cast<const char*>(header), 7);
        audioFile.write(reinterpret_cast<const char*>(packet.aac.data()), std::streamsize(packet.aac.size()));
        audioFile.flush();
    }
};

// Writes one audio record to the recording, if there is one, then reports it.
void Connection::audio(const std::vector<std::uint8_t>& bytes) {
    auto packet = media::AudioPacket::decode(bytes);
    if (!packet) {
        report({{"event", "audio"}, {"bytes", bytes.size()}, {"unreadable", true}});
        return;
    }
    record(*packet);
    report({{"event", "audio"}, {"bytes", bytes.size()}, {"pts", packet->pts}});
}

// Sends one file as file-data records, as a phone does after fileStart or an accepted fileOffer.
json sendFile(Connection& connection, const json& command) {
    const auto id = coding::Uuid::parse(command.value("id", ""));
    if (!id) return {{"event", "error"}, {"error", "sendFile needs a UUID id"}};
    std::optional<std::string> name;
    if (command.contains("name")) name = command.value("name", "");
    auto file = transfers::OutgoingFile::open(command.value("path", ""), name, *id);
    if (!file) return {{"event", "error"}, {"error", "can't open the file to send"}};
    auto& channel = *connection.channel;
    if (command.value("start", true)) channel.send((*file)->startMessage());
    const std::uint64_t offset = command.value("offset", std::uint64_t(0));
    if (offset > 0 && !(*file)->resume(offset)) return {{"event", "error"}, {"error", "can't resume there"}};
    const std::uint64_t upTo = command.value("upTo", std::uint64_t(0));
    json offsets = json::array();
    std::uint64_t position = offset;
    for (;;) {
        while (channel.pendingSendBytes() > transfers::OutgoingFile::defaultWindow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto chunk = (*file)->nextChunk();
        if (!chunk) return {{"event", "error"}, {"error", "can't read the file to send"}};
        if (!*chunk) break;
        const auto sent = files::FileChunk::parse(**chunk);
        if (!sent) return {{"event", "error"}, {"error", "the file gave a record that is no chunk"}};
        offsets.push_back(sent->offset);
        position = sent->offset + sent->data.size();
        channel.sendFileData(**chunk);
        if (upTo > 0 && position >= upTo) return {{"event", "sent"}, {"id", id->text()}, {"offsets", offsets}, {"bytes", position}};
    }
    auto end = (*file)->endMessage();
    if (command.value("digest", "") == "wrong" && !end.sha256.empty()) end.sha256[0] ^= 0xff;
    channel.send(end);
    return {{"event", "sent"}, {"id", id->text()}, {"offsets", offsets}, {"bytes", position},
            {"sha256", test::peer::toHex(end.sha256)}};
}

std::optional<channel::DeviceIdentity> identityFor(const json& command) {
    auto identity = test::peer::identityFrom(command.value("seed", ""), command.value("name", "Phone"));
    if (!identity) return std::nullopt;
    const std::string purpose = command.value("purpose", "session");
    identity->healthProbe = purpose == "health";
    identity->invitePairing = purpose == "invite";
    identity->desktopSession = purpose == "desktop";
    return identity;
}

// With `datagramsFrom` (the mesh road's host), video datagrams from it are read beside the channel.
void connected(std::unique_ptr<Connection>& connection, channel::OpenResult result,
               std::shared_ptr<mesh::SessionNode> node = nullptr,
               std::optional<mesh::SessionNode::Key> datagramsFrom = std::nullopt) {
    if (!result) {
        report({{"event", "connectFailed"}, {"error", result.error().describe()}});
        return;
    }
    connection = std::make_unique<Connection>();
    connection->node = std::move(node);
    connection->channel = *result;
    const auto& code = connection->channel->comparisonCode();
    // The host's key is what the phone pinned or learned; its fingerprint names the host.
    report({{"event", "connected"},
            {"code", code ? code->digits() : ""},
            {"fingerprint", connection->channel->peerFingerprint()},
            {"hostKey", test::peer::toHex(connection->channel->peerPublicKey())}});
    if (datagramsFrom && connection->node) {
        connection->datagrams = true;
        connection->readDatagrams(*datagramsFrom);
    }
    connection->start();
}

// The mesh road: a node of the phone's own (any UDP port, no STUN), the host as a lighthouse
// peer at its session node's port, a stream to the host's mesh port and the channel's connect
// over it. Reports connectFailed itself when the road cannot be opened.
// `nodeIdentity` keys the node when it is not the phone's own (an invite's enrollment identity).
std::pair<std::shared_ptr<mesh::SessionNode>, std::shared_ptr<channel::OpenAttempt>> meshConnect(
    const json& command, const channel::DeviceIdentity& identity,
    const std::optional<channel::DeviceIdentity>& nodeIdentity = std::nullopt) {
    const auto fail = [](const std::string& why) {
        report({{"event", "connectFailed"}, {"error", why}});
        return std::pair<std::shared_ptr<mesh::SessionNode>, std::shared_ptr<channel::OpenAttempt>>{};
    };
    const auto hostIdentityKey = test::peer::fromHex(command.value("hostKey", ""));
    if (!hostIdentityKey) return fail("mesh needs the host's identity key");
    const auto hostKey = mesh::SessionNode::peerKey(*hostIdentityKey);
    if (!hostKey) return fail("the host's identity key is not a key");
    mesh::SessionNode::Options options;
    options.stunServers = std::vector<std::string>{};
    auto node = mesh::SessionNode::create(nodeIdentity.value_or(identity), options);
    if (!node) return fail("the phone's node could not start");
    const std::string host = command.value("host", "127.0.0.1");
    const auto udpPort = command.value("udpPort", int(mesh::SessionNode::hostUDPPort));
    const std::string endpoint =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(udpPort);
    // A knocking node knows the host's key only: the host finds it through the relay's routes.
    const bool knocks = command.contains("knock");
    if (!node->addPeer(*hostKey, knocks ? std::nullopt : std::optional<std::string>(endpoint), !knocks))
        return fail("the host could not be added");
    if (!node->start()) return fail("the phone's node thread could not start");
    if (knocks) {
        const auto invite = pairing::PairingInvite::fromText(command.value("invite", ""));
        if (!invite) return fail("knocking needs the invite");
        const auto rendezvous = relay::InviteRendezvous::fromSecret(
            invite->id, invite->secret, relay::RendezvousOptions{command.value("knock", ""), command.value("knockCa", "")});
        const auto candidates = node->localCandidates();
        if (const auto error = rendezvous.knock(candidates, candidates)) {
            report({{"event", "knockFailed"}, {"error", error.message()}});
            return fail("the knock failed");
        }
        report({{"event", "knocked"}, {"ports", relay::InviteRendezvous::ports(candidates)}});
    }
    auto stream = node->connect(*hostKey, std::uint16_t(command.value("meshPort", int(mesh::SessionNode::sessionPort))));
    if (!stream) return fail("no stream to the host");
    return {node, SecureChannel::connect(stream, identity)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--bridge" || std::string_view(argv[1]) == "--streams"))
        return test::bridge::run(argc, argv);
    test::peer::lineBufferedOutput();
    std::unique_ptr<Connection> connection;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const json command = json::parse(line, nullptr, false);
        if (command.is_discarded() || !command.is_object()) {
            report({{"event", "error"}, {"error", "not a JSON object"}});
            continue;
        }
        const std::string op = command.value("op", "");
        if (op == "presence" || op == "boardKnock") {
            report(onTheBoard(op, command));
            continue;
        }
        if (op == "connect" || op == "relay" || op == "mesh" || op == "redeem") {
            connection.reset();
            std::optional<pairing::PairingInvite> invite;
            if (op == "redeem") {
                invite = pairing::PairingInvite::fromText(command.value("invite", ""));
                if (!invite) {
                    report({{"event", "error"}, {"error", "not an invite"}});
                    continue;
                }
                report({{"event", "invite"}, {"id", invite->id}, {"macName", invite->macName},
                        {"addresses", invite->addresses}, {"candidates", invite->enrollmentCandidates}});
            }
            json identityCommand = command;
            if (op == "redeem") identityCommand["purpose"] = "invite";
            auto identity = identityFor(identityCommand);
            if (!identity) {
                report({{"event", "error"}, {"error", "no identity in the seed file"}});
                continue;
            }
            report({{"event", "identity"}, {"fingerprint", identity->fingerprint()}});
            if (op == "redeem" && command.value("via", "") == "mesh") {
                // Away from home: the enrollment road, keyed from the invite's secret.
                json road = command;
                road["hostKey"] = test::peer::toHex(invite->macKey);
                road["udpPort"] = command.value("udpPort", int(mesh::SessionNode::enrollmentUDPPort));
                auto [node, attempt] = meshConnect(road, *identity, pairing::enrollmentIdentity(invite->secret));
                if (!attempt) continue;
                connected(connection, attempt->wait(), std::move(node));
                if (!connection) continue;
                connection->channel->send(wire::msg::RedeemInvite{invite->id, invite->secret});
            } else if (op == "redeem") {
                const auto index = std::size_t(command.value("address", 0));
                const auto address = index < invite->addresses.size()
                                         ? pairing::PairingInvite::splitAddress(invite->addresses[index])
                                         : std::nullopt;
                if (!address) {
                    report({{"event", "connectFailed"}, {"error", "the invite has no such address"}});
                    continue;
                }
                auto attempt = SecureChannel::connect(address->first, address->second, *identity);
                connected(connection, attempt->wait());
                if (!connection) continue;
                if (!crypto::same_bytes(connection->channel->peerPublicKey(), invite->macKey)) {
                    report({{"event", "error"}, {"error", "the host's key is not the invite's"}});
                    connection.reset();
                    continue;
                }
                auto secret = invite->secret;
                if (command.value("secret", "") == "wrong") secret[0] ^= 1;
                connection->channel->send(wire::msg::RedeemInvite{invite->id, std::move(secret)});
            } else if (op == "connect") {
                const auto host = command.value("host", "127.0.0.1");
                const auto port = std::uint16_t(command.value("port", 47020));
                std::shared_ptr<test::QuietTransport> quiet;
                if (command.value("quiet", false)) quiet = std::make_shared<test::QuietTransport>("", host, port, 4096);
                auto attempt = quiet ? SecureChannel::connect(quiet, *identity) : SecureChannel::connect(host, port, *identity);
                connected(connection, attempt->wait());
                if (connection) connection->quiet = quiet;
            } else if (op == "mesh") {
                auto [node, attempt] = meshConnect(command, *identity);
                if (!attempt) continue;
                std::optional<mesh::SessionNode::Key> datagramsFrom;
                if (command.value("datagrams", false))
                    if (const auto key = test::peer::fromHex(command.value("hostKey", "")))
                        datagramsFrom = mesh::SessionNode::peerKey(*key);
                connected(connection, attempt->wait(), std::move(node), datagramsFrom);
            } else {
                auto capability = test::peer::fromHex(command.value("capability", ""));
                auto hostKey = test::peer::fromHex(command.value("hostKey", ""));
                if (!capability || !hostKey) {
                    report({{"event", "error"}, {"error", "capability and hostKey must be hexadecimal"}});
                    continue;
                }
                auto attempt = relay::DesktopRelayTransport::connect(*capability, *identity, *hostKey);
                connected(connection, attempt.wait());
            }
            if (connection && command.contains("answerPings")) connection->answerPings = command.value("answerPings", false);
        } else if (!connection) {
            report({{"event", "error"}, {"error", "not connected"}});
        } else if (op == "send") {
            const std::string text = command.value("message", json::object()).dump();
            auto message = wire::WireMessage::decode(
                coding::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            if (!message) {
                report({{"event", "error"}, {"error", message.error().text()}});
                continue;
            }
            connection->channel->send(*message);
        } else if (op == "wait") {
            const std::string kind = command.value("kind", "");
            std::unique_lock guard(connection->lock);
            bool found = false;
            connection->changed.wait_for(guard, std::chrono::duration<double>(command.value("timeout", 10.0)), [&] {
                for (auto i = connection->waitedUpTo; i < connection->kinds.size(); ++i) {
                    if (connection->kinds[i] == kind) {
                        connection->waitedUpTo = i + 1;
                        found = true;
                    }
                    if (found) break;
                }
                return found || connection->ended;
            });
            guard.unlock();
            report({{"event", found ? "waited" : "timeout"}, {"kind", kind}});
        } else if (op == "waitEnd") {
            std::unique_lock guard(connection->lock);
            const bool ended = connection->changed.wait_for(
                guard, std::chrono::duration<double>(command.value("timeout", 10.0)), [&] { return connection->ended; });
            guard.unlock();
            report({{"event", ended ? "waited" : "timeout"}, {"kind", "end"}});
        } else if (op == "sendText") {
            const std::string text = command.value("text", "");
            connection->channel->sendControlBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        } else if (op == "recordVideo") {
            std::lock_guard guard(connection->lock);
            connection->videoFile = std::ofstream(command.value("path", ""), std::ios::binary | std::ios::trunc);
            connection->framedVideo = command.value("framed", false);
            if (!connection->videoFile) report({{"event", "error"}, {"error", "can't write the video recording"}});
        } else if (op == "recordAudio") {
            std::lock_guard guard(connection->lock);
            connection->audioFile = std::ofstream(command.value("path", ""), std::ios::binary | std::ios::trunc);
            if (!connection->audioFile) report({{"event", "error"}, {"error", "can't write the audio recording"}});
        } else if (op == "saveFiles") {
            std::lock_guard guard(connection->lock);
            connection->saveFolder = command.value("folder", "");
        } else if (op == "sendFile") {
            report(sendFile(*connection, command));
        } else if (op == "sendRecord") {
            auto record = test::peer::fromHex(command.value("hex", ""));
            if (!record) report({{"event", "error"}, {"error", "sendRecord needs hexadecimal bytes"}});
            else connection->channel->sendFileData(*record);
        } else if (op == "stopReading") {
            if (connection->quiet) connection->quiet->quiet = true;
            else report({{"event", "error"}, {"error", "stopReading needs a connection made with quiet"}});
        } else if (op == "pingFlood") {
            // Pings as fast as the host takes them, until the channel's end, the count or the time.
            const auto count = command.value("count", std::uint64_t(100'000));
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(command.value("seconds", 60.0)));
            std::uint64_t sent = 0;
            while (sent < count && !connection->channel->failure() && std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 1000 && sent < count; ++i) connection->channel->send(wire::msg::Ping{++sent});
                connection->channel->waitForSendRoom(1 << 20, std::chrono::seconds(1));
            }
            report({{"event", "flooded"}, {"sent", sent}, {"ended", connection->channel->failure().has_value()}});
        } else if (op == "countConsole") {
            connection->countConsoles = true;
        } else if (op == "close") {
            connection.reset();
        } else {
            report({{"event", "error"}, {"error", "unknown op " + op}});
        }
    }
    connection.reset();
    return 0;
}

// Upload throughput of one file over loopback TCP: the device's side reads and hashes the file
// into chunks and seals each as a channel record; the host's side opens the records, writes
// them through the file receiver (hash included) and checks the digest at the end. The
// baseline is a plain TCP copy of the same bytes from file to file in the same run; the ratio
// is the figure (aim: at least 0.5). Sealing is measured alone with the prepared key and with
// the one-shot seal it replaced. QM_BENCH_UPLOAD_BYTES sets the file size (default 1 GiB).
//
// The other direction against the same baseline: the host's outgoing transfers send the file to
// a phone over a real channel on loopback (offer, the phone's offset 0, chunks through the
// 393,216-byte window, fileEnd, the phone's verdict); the phone only counts what arrives.
// BM_OutgoingToPhoneVsPlainTcp runs the two in turns and prints the median ratio (aim: at least
// 0.5); QM_BENCH_ROUNDS sets its rounds (default 5).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/support/interleaved.h"
#include "kit/channel/device_identity.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/secure_session.h"
#include "kit/channel/tcp_transport.h"
#include "kit/runtime/manual_executor.h"
#include "kit/transfers/outgoing_transfers.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"
#include "kit/transfers/file_receiver.h"
#include "kit/transfers/outgoing_file.h"
#include "platform/crypto/crypto.h"

namespace {

using namespace qm;

std::uint64_t uploadBytes() {
    const char* v = std::getenv("QM_BENCH_UPLOAD_BYTES");
    return v ? std::strtoull(v, nullptr, 10) : (1ull << 30);
}

struct Scratch {
    std::string dir;
    std::string source;
    Scratch() {
        char pattern[] = "/var/tmp/qm-upload-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        source = dir + "/source.bin";
        int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::uint8_t> block(1 << 20);
        crypto::random_bytes(block);
        for (std::uint64_t left = uploadBytes(); left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
            left -= n;
        }
        ::close(fd);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

// A listening socket on a free loopback port, and its address.
std::pair<int, sockaddr_in> loopbackListener() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return {listener, addr};
}

// A connected loopback TCP pair.
std::pair<int, int> loopbackPair() {
    auto [listener, addr] = loopbackListener();
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {client, server};
}

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) std::abort();
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

using Clock = std::chrono::steady_clock;

double megabytesPerSecond(std::uint64_t bytes, Clock::time_point start) {
    return double(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: the file read and written to loopback TCP, the other end writing it to a file.
double plainTcpCopy() {
    auto& s = scratch();
    const auto start = Clock::now();
    auto [tx, rx] = loopbackPair();
    std::thread receiver([rx = rx, &s] {
        const std::string out = s.dir + "/plain.bin";
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::uint8_t> buf(65536);
        for (ssize_t n; (n = ::read(rx, buf.data(), buf.size())) > 0;) writeAll(fd, buf.data(), static_cast<std::size_t>(n));
        ::close(fd);
        ::close(rx);
        ::unlink(out.c_str());
    });
    int in = ::open(s.source.c_str(), O_RDONLY);
    std::vector<std::uint8_t> buf(65536);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) writeAll(tx, buf.data(), static_cast<std::size_t>(n));
    ::close(in);
    ::close(tx);
    receiver.join();
    return megabytesPerSecond(uploadBytes(), start);
}

void BM_PlainTcpCopy(benchmark::State& state) {
    for (auto _ : state) plainTcpCopy();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uploadBytes()));
}

template <bool prepared>
void BM_ChannelUpload(benchmark::State& state) {
    auto& s = scratch();
    crypto::Key32 k{};
    k.fill(7);
    const crypto::SecretKey32 key(k);
    for (auto _ : state) {
        auto [tx, rx] = loopbackPair();
        auto id = coding::Uuid::random();
        id.bytes[0] = 0x11;  // never the closing record's mark
        auto file = *transfers::OutgoingFile::open(s.source, "upload.bin", id);
        bool ok = false;
        std::thread host([rx = rx, &s, &key, &ok, id] {
            transfers::FileReceiver receiver(s.dir, "File", s.dir);
            channel::SecureSession session(key, key);
            if (!receiver.start(id, "upload.bin", uploadBytes(), std::nullopt)) return;
            std::vector<std::uint8_t> record;
            std::vector<std::uint8_t> digest;
            std::uint64_t total = 0;
            for (;;) {
                std::uint8_t len[4];
                if (!readAll(rx, len, 4)) break;
                const std::size_t n = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
                record.resize(n);
                if (!readAll(rx, record.data(), n)) break;
                auto opened = session.open(record);
                if (!opened) return;
                if (opened->size() == 32 + 1 && (*opened)[0] == 0xFF) {  // the closing digest
                    digest.assign(opened->begin() + 1, opened->end());
                    break;
                }
                if (!receiver.chunk(*opened)) return;
                total += opened->size() - 24;
            }
            ::close(rx);
            auto stored = receiver.finish(id, digest);
            ok = stored && total == uploadBytes();
            if (stored) ::unlink(stored->c_str());
        });
        channel::SecureSession session(key, key);
        std::uint64_t counter = 0;
        std::vector<std::uint8_t> framed;
        auto sendRecord = [&](std::span<const std::uint8_t> plain) {
            crypto::Bytes sealed;
            if constexpr (prepared) {
                sealed = *session.seal(plain);
            } else {
                const auto nonce = channel::SecureSession::nonce(counter++);
                sealed = crypto::chacha20poly1305_seal(key.bytes(), nonce.data(), {}, plain);
            }
            framed.resize(4 + sealed.size());
            framed[0] = static_cast<std::uint8_t>(sealed.size() >> 24);
            framed[1] = static_cast<std::uint8_t>(sealed.size() >> 16);
            framed[2] = static_cast<std::uint8_t>(sealed.size() >> 8);
            framed[3] = static_cast<std::uint8_t>(sealed.size());
            std::copy(sealed.begin(), sealed.end(), framed.begin() + 4);
            writeAll(tx, framed.data(), framed.size());
        };
        while (auto chunk = file->nextChunk()) {
            if (!*chunk) break;
            sendRecord(**chunk);
        }
        auto end = file->endMessage();
        std::vector<std::uint8_t> closing{0xFF};
        closing.insert(closing.end(), end.sha256.begin(), end.sha256.end());
        sendRecord(closing);
        ::shutdown(tx, SHUT_WR);
        host.join();
        ::close(tx);
        if (!ok) state.SkipWithError("the host side failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uploadBytes()));
}

// The host's main executor as its event loop runs it: work runs on the calling thread, which
// sleeps until something is posted (a loop that polls would charge the case for its wake-ups).
class WakingExecutor final : public runtime::Executor {
public:
    void post(std::function<void()> work) override {
        inner_.post(std::move(work));
        std::lock_guard guard(lock_);
        posted_ = true;
        wake_.notify_one();
    }
    runtime::TimerHandle postAfter(runtime::Duration delay, std::function<void()> work) override {
        return inner_.postAfter(delay, std::move(work));
    }
    runtime::TimerHandle postAtWallTime(runtime::WallTime date, std::function<void()> work) override {
        return inner_.postAtWallTime(date, std::move(work));
    }
    runtime::ContinuousTime now() const override { return inner_.now(); }
    runtime::WallTime wallNow() const override { return inner_.wallNow(); }
    bool isCurrent() const override { return inner_.isCurrent(); }

    // Runs what is ready, or waits up to `limit` for a post.
    void runOrWait(std::chrono::milliseconds limit) {
        if (inner_.runReady() > 0) return;
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, limit, [&] { return posted_; });
        posted_ = false;
    }

private:
    runtime::ManualExecutor inner_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool posted_ = false;
};

// The host's outgoing transfers sending the file to a phone on a fresh channel; MB/s, or nothing
// with `error` set. The engine keeps its history in the scratch folder from one run to the next,
// as the host keeps it between sends: each run sends the same file to the same phone again.
std::optional<double> outgoingToPhone(std::string& error) {
    auto& s = scratch();
    static const auto hostIdentity = channel::DeviceIdentity::generate("Bench Host");
    static const auto phoneIdentity = channel::DeviceIdentity::generate("Bench Phone");
    const auto start = Clock::now();
    const auto [listener, addr] = loopbackListener();
    auto dialing = channel::SecureChannel::connect("127.0.0.1", ntohs(addr.sin_port), phoneIdentity);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    auto hostSide = channel::SecureChannel::accept(channel::TcpTransport::adopt(accepted), hostIdentity)->wait();
    auto phoneSide = dialing->wait();
    if (!hostSide || !phoneSide) {
        error = "no channel";
        return std::nullopt;
    }
    auto host = *hostSide;
    auto phone = *phoneSide;
    // The phone: asks for the whole file, counts the bytes, confirms at fileEnd.
    std::atomic<std::uint64_t> received{0};
    std::thread phoneThread([phone, &received] {
        auto events = phone->events();
        for (;;) {
            auto event = events.next();
            if (!event) return;
            if (event->kind == channel::ChannelEvent::Kind::file) {
                received += event->bytes.size() - 24;
            } else if (event->message) {
                if (const auto* offer = event->message->as<wire::msg::FileOffer>()) {
                    phone->send(wire::msg::FileOffset{offer->id, 0});
                } else if (const auto* end = event->message->as<wire::msg::FileEnd>()) {
                    wire::msg::FileResult result;
                    result.id = end->id;
                    phone->send(result);
                }
            }
        }
    });
    WakingExecutor executor;
    settings::SettingsStore settings(s.dir + "/defaults.json");
    transfers::OutgoingTransfers::Environment env;
    env.executor = &executor;
    env.settings = &settings;
    env.outbox = s.dir + "/Outbox";
    env.temporaryRoot = s.dir + "/tmp";
    auto engine = transfers::OutgoingTransfers::create(env);
    // Answers reach the engine on its executor, as the host's receive loop hands them over.
    std::thread hostThread([host, &executor, &engine] {
        auto events = host->events();
        for (;;) {
            auto event = events.next();
            if (!event || !event->message) {
                if (!event) return;
                continue;
            }
            auto message = *event->message;
            executor.post([&engine, message, key = host.get()] {
                if (const auto* offset = message.as<wire::msg::FileOffset>()) engine->handleOffset(offset->id, offset->offset, key);
                if (const auto* result = message.as<wire::msg::FileResult>()) engine->handleResult(result->id, result->error, key);
            });
        }
    });
    auto link = std::make_shared<transfers::FileLink>();
    link->key = host.get();
    link->send = [host](const wire::WireMessage& m) { host->send(m); };
    link->sink.pendingSendBytes = [host] { return host->pendingSendBytes(); };
    link->sink.sendFileData = [host](std::span<const std::uint8_t> chunk) { host->sendFileData(chunk); };
    link->sink.sendFileChunks = [host](std::span<const std::vector<std::uint8_t>> chunks) {
        host->sendFileChunks(chunks);
    };
    link->sink.waitForRoom = [host](std::int64_t window, std::chrono::milliseconds limit) {
        host->waitForSendRoom(window, limit);
    };
    // Without resumption the file is sent where it lies (no staged copy), as a plain copy reads it.
    // The new transfer is the list's last: the ones before it are earlier runs' history.
    engine->enqueue({s.source}, {"phone", "Bench Phone", link, false});
    const auto id = engine->transfers().back().id;
    while (engine->state(id) != transfers::OutgoingTransfer::State::delivered &&
           engine->state(id) != transfers::OutgoingTransfer::State::failed) {
        executor.runOrWait(std::chrono::milliseconds(10));
    }
    const bool delivered = engine->state(id) == transfers::OutgoingTransfer::State::delivered;
    const double rate = megabytesPerSecond(uploadBytes(), start);
    host->close();
    phone->close();
    hostThread.join();
    phoneThread.join();
    executor.runOrWait(std::chrono::milliseconds(0));
    engine.reset();
    if (!delivered || received != uploadBytes()) {
        error = "the transfer did not arrive whole";
        return std::nullopt;
    }
    return rate;
}

void BM_OutgoingToPhone(benchmark::State& state) {
    for (auto _ : state) {
        std::string error;
        if (!outgoingToPhone(error)) return state.SkipWithError(error.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * uploadBytes()));
}

// The figure that holds on a shared machine: the plain copy and the send to a phone in turns.
void BM_OutgoingToPhoneVsPlainTcp(benchmark::State& state) {
    for (auto _ : state) {
        bench::interleave(
            state, "files to a phone / plain TCP", "MBps", bench::interleavedRounds(5),
            [](std::string&) -> std::optional<double> { return plainTcpCopy(); }, outgoingToPhone);
    }
}

void BM_SealChunk(benchmark::State& state) {
    crypto::Key32 k{};
    k.fill(3);
    std::vector<std::uint8_t> chunk(65560, 0x5A);
    channel::SecureSession session{crypto::SecretKey32(k), crypto::SecretKey32(k)};
    std::uint64_t n = 0;
    for (auto _ : state) {
        if (state.range(0) == 1) {
            benchmark::DoNotOptimize(session.seal(chunk));
        } else {
            const auto nonce = channel::SecureSession::nonce(n++);
            benchmark::DoNotOptimize(crypto::chacha20poly1305_seal(k, nonce.data(), {}, chunk));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    state.SetLabel(state.range(0) == 1 ? "prepared key" : "one-shot seal (before)");
}

BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ChannelUpload<true>)->Name("BM_ChannelUpload/prepared")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ChannelUpload<false>)->Name("BM_ChannelUpload/oneShotSeal")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OutgoingToPhone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OutgoingToPhoneVsPlainTcp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SealChunk)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();

/*
 * Runs the ffmpeg command as the other end of an RTP link, over loopback UDP and temporary files.
 * In one direction ffmpeg packetizes a clip and the datagrams are collected; in the other, given
 * datagrams are sent to ffmpeg, which writes an MD5 per decoded frame. Digests of a file or an
 * Annex B stream come from the same framemd5 output, so the lists can be compared. The functions
 * that run ffmpeg block the caller, and a failed run shows up as a short or empty result.
 */
#include "tests/kit/media_plane/ffmpeg_peer.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "kit/media/nal_units.h"
#include "tests/support/checkout_dirs.h"

namespace qm::mediaplane::test {

namespace {

// Reads until the command closes its output. The exit status is not passed on, and a pipe that
// cannot be opened gives an empty string.
std::string capture(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string tempPath(const std::string& suffix) {
    static int counter = 0;
    // The process id keeps parallel test runs apart, the counter keeps calls within one run apart.
    return "/tmp/qm-media-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + suffix;
}

// Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
// back. The caller owns the descriptor and closes it.
int boundUdp(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Asks for 8 MiB, because ffmpegRtp reads nothing until ffmpeg has ended and the whole clip
    // has to queue in the socket.
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

bool haveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

std::string clipPath(const std::string& name) { return qm::test::sourcePath("kit/media_plane/clips/") + name; }

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> ffmpegRtp(const std::string& clip, std::uint32_t ssrc, int firstSequence, int packetSize) {
    std::uint16_t port = 0;
    // Bound before ffmpeg starts, so that the first datagrams have somewhere to go.
    const int fd = boundUdp(port);
    // With -re the clip is sent at its own frame rate, so the call lasts about as long as the clip
    // plays. With -c copy the encoded video is sent without re-encoding.
    const std::string command = "ffmpeg -nostdin -loglevel error -re -i '" + clip + "' -c copy -f rtp -payload_type 96 -ssrc " +
                                std::to_string(ssrc) + " -seq " + std::to_string(firstSequence) + " 'rtp://127.0.0.1:" +
                                std::to_string(port) + "?pkt_size=" + std::to_string(packetSize) + "' 2>&1";
    capture(command);
    std::vector<Bytes> datagrams;
    std::uint8_t buffer[65536];
    for (;;) {
        // The sender has finished, so a read that would block means the queue is drained.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) break;
        datagrams.emplace_back(buffer, buffer + n);
    }
    ::close(fd);
    return datagrams;
}

// The MD5 column of framemd5 text kept in a file.
std::vector<std::string> frameMd5sOfText(const std::string& path) {
    std::ifstream lines(path);
    std::vector<std::string> md5s;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The digest is the last column, after the last space: "0, 1, 1, 1, 460800, ab12" gives
        // "ab12". A line without spaces is kept whole, as npos + 1 is 0.
        md5s.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return md5s;
}

std::vector<std::string> frameMd5sOfFile(const std::string& path) {
    std::istringstream lines(capture("ffmpeg -nostdin -loglevel error -i '" + path + "' -f framemd5 - 2>/dev/null"));
    std::vector<std::string> md5s;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        md5s.push_back(line.substr(line.find_last_of(' ') + 1));
    }
    return md5s;
}

std::vector<std::string> frameMd5s(const Bytes& annexB) {
    const std::string path = tempPath(".h265");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()), static_cast<std::streamsize>(annexB.size()));
    auto md5s = frameMd5sOfFile(path);
    std::remove(path.c_str());
    return md5s;
}

// Swaps length prefixes for start codes. Parameter sets go first, since a decoder needs them
// before the slices that use them. If the sample does not split, the sets stay appended and no
// units follow.
void appendAnnexB(Bytes& out, const media::VideoPacket& packet) {
    static const std::uint8_t start[] = {0, 0, 0, 1};
    for (const auto& set : packet.parameterSets) {
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), set.begin(), set.end());
    }
    const auto units = media::nal::splitLengthPrefixed(packet.sampleData);
    if (!units) return;
    for (auto unit : *units) {
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
}

// Needs at least one datagram, each with its RTP header. The datagrams are sent over and over
// until ffmpeg has written the requested number of frames and exits, or about ten seconds pass.
std::vector<std::string> ffmpegDemuxMd5s(const std::vector<Bytes>& datagrams, std::size_t frames) {
    std::uint16_t port = 0;
    {
        // Borrows a port number from the system and frees it at once, because ffmpeg has to bind
        // it itself.
        const int probe = boundUdp(port);
        ::close(probe);
    }
    port &= 0xFFFE;  // RTP on an even port, RTCP above it
    const std::string sdp = tempPath(".sdp");
    // Payload type 96 is mapped to H.265 on a 90 kHz clock. No parameter sets are listed, so they
    // must arrive in the stream.
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
                       << " RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
    const std::string out = tempPath(".md5");
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "quiet", "-protocol_whitelist", "file,udp,rtp",
                                  "-fflags", "nobuffer", "-probesize", "32", "-analyzeduration", "0", "-i", sdp,
                                  "-frames:v", std::to_string(frames), "-f", "framemd5", out};
    std::vector<char*> argv;
    // These pointers reach into args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t demuxer = -1;
    if (posix_spawnp(&demuxer, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // it opens its port

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Each copy follows the previous one in sequence numbers and, a picture later, in time.
    std::uint32_t first = 0, last = 0;
    for (const auto& d : datagrams) {
        const std::uint32_t ts = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
        if (&d == &datagrams.front()) first = ts;
        last = ts;
    }
    // 3000 ticks are 1/30 s at 90 kHz. With times 1000 to 91000 the span is 93000, so the second
    // copy starts at 94000, one picture after the end of the first. Unsigned arithmetic keeps this
    // right when the time wraps.
    const std::uint32_t span = last - first + 3000;
    std::uint16_t sequence = static_cast<std::uint16_t>((datagrams.front()[2] << 8) | datagrams.front()[3]);
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::uint32_t copy = 0; !ended && std::chrono::steady_clock::now() < deadline; ++copy) {
        // Taken by value, since the header is rewritten for each copy.
        for (Bytes d : datagrams) {
            const std::uint32_t ts =
                ((std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7]) + copy * span;
            d[2] = static_cast<std::uint8_t>(sequence >> 8);
            d[3] = static_cast<std::uint8_t>(sequence);
            ++sequence;
            for (int k = 0; k < 4; ++k) d[4 + k] = static_cast<std::uint8_t>(ts >> (24 - 8 * k));
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Checked once per copy, without blocking. Success also reaps the process, so it must not
        // be waited for again.
        ended = ::waitpid(demuxer, &status, WNOHANG) == demuxer;
    }
    ::close(fd);
    // Past the deadline the process is killed, and the blocking wait then reaps it.
    if (!ended) {
        ::kill(demuxer, SIGKILL);
        ::waitpid(demuxer, &status, 0);
    }
    // The digest file is read only after ffmpeg has ended by itself; output from a killed run may
    // be incomplete and is dropped.
    auto md5s = ended ? frameMd5sOfText(out) : std::vector<std::string>{};
    std::remove(sdp.c_str());
    std::remove(out.c_str());
    return md5s;
}

}  // namespace qm::mediaplane::test

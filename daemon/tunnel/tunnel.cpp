/*
 * Opens the tunnel interface, gives it addresses and routes by running the ip program, and carries
 * packets between it and the engine. Each configuration step is a child process started and
 * awaited by `run`. `configure` belongs before `configure_ipv6`, since it brings the link up and a
 * route needs a link that is up. After that, packets travel from device to sink in `move_to_sink`
 * and back through the write methods.
 */
#include "daemon/tunnel/tunnel.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/tun/tun_device.h"

extern char** environ;

namespace quillmere_net::tunnel {
namespace {

std::error_code os_error(int e) { return {e, std::system_category()}; }

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// An absolute path, because posix_spawn doesn't search PATH.
const char* const ip_program = "/sbin/ip";

}  // namespace

MoveResult move_to_sink(Device& device, PacketSink& sink, std::size_t limit) {
    MoveResult result;
    std::array<std::uint8_t, 65535> buffer;
    while (result.moved < limit) {
        ReadResult r = device.read_packet(buffer);
        if (r.error) {
            // Once a packet has moved, the error is left out and the count is reported instead; a
            // lasting error shows on the next call, when the first read fails.
            if (result.moved == 0) result.error = r.error;
            break;
        }
        if (!r.packet()) break;
        sink.send_packet(std::span(buffer.data(), r.size));
        ++result.moved;
    }
    return result;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

std::optional<Error> run(const std::string& program, const std::vector<std::string>& arguments) {
    // Holds pointers into `program` and `arguments`, which outlive the call, and must end with a
    // null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number, so errno isn't consulted here.
    if (spawned != 0) return Error{os_error(spawned), program + ": " + std::strerror(spawned)};
    int status = 0;
    // A signal may interrupt the wait; trying again keeps the child from being left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error{os_error(errno), program + ": " + std::strerror(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;

    std::string text = program + " [";
    for (std::size_t i = 0; i < arguments.size(); ++i) text += (i ? ", \"" : "\"") + arguments[i] + "\"";
    text += "] failed: ";
    if (WIFEXITED(status)) {
        text += "exit status: " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // Gives "KILL" for 9, which makes "signal: 9 (SIGKILL)", and null for a number it has no
        // name for.
        const char* name = ::sigabbrev_np(sig);
        text += "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return Error{std::make_error_code(std::errc::io_error), text};
}

Tunnel::Tunnel(std::unique_ptr<qm::tun::TunDevice> device) : device_(std::move(device)) {}
// Defined here because the header only declares TunDevice, and unique_ptr needs the complete type
// to delete it.
Tunnel::~Tunnel() = default;

std::unique_ptr<Tunnel> Tunnel::open(Error& error) {
    std::string text;
    auto device = qm::tun::TunDevice::open("qm%d", text, qm::tun::TunDevice::Mode::offload);
    if (!device) {
        error = Error{std::make_error_code(std::errc::io_error), text};
        return nullptr;
    }
    return std::unique_ptr<Tunnel>(new Tunnel(std::move(device)));
}

const std::string& Tunnel::name() const { return device_->name(); }
int Tunnel::fd() const { return device_->fd(); }

std::optional<Error> Tunnel::configure(const std::array<std::uint8_t, 4>& address) {
    // "replace" rather than "add": configuring again after a restart of the loop must succeed.
    if (auto e = run(ip_program, {"addr", "replace", ipv4_text(address) + "/16", "dev", name()})) return e;
    // IPv6 needs an MTU of at least 1280, so `configure_ipv6` relies on this value not going
    // lower.
    if (auto e = run(ip_program, {"link", "set", "dev", name(), "mtu", std::to_string(interface_mtu), "up"}))
        return e;
    return run(ip_program, {"route", "replace", "10.77.0.0/16", "dev", name()});
}

std::optional<Error> Tunnel::configure_ipv6(const std::array<std::uint8_t, 16>& address) {
    if (auto e = run(ip_program, {"-6", "addr", "replace", ipv6_text(address) + "/48", "dev", name()})) return e;
    const std::array<std::uint8_t, 16> prefix{0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65};
    const std::string net = ipv6_text(prefix) + "/48";
    if (!run(ip_program, {"-6", "route", "add", net, "dev", name()})) return std::nullopt;
    // It usually exists already (the address brings it): replace it.
    return run(ip_program, {"-6", "route", "replace", net, "dev", name()});
}

ReadResult Tunnel::read_packet(std::span<std::uint8_t> buffer) {
    // Without packet information the family is the IP version nibble.
    for (;;) {
        qm::tun::IoResult r = device_->read_packet(buffer);
        // Tested before the error check, so an idle device reads as no packet and not as a
        // failure.
        if (r.would_block()) return {};
        if (!r.ok()) return {0, os_error(r.error)};
        if (r.size == 0) return {};
        // The size is above 0 here, so the first byte is filled in: 0x45 >> 4 is 4 and 0x60 >> 4
        // is 6.
        const int version = buffer[0] >> 4;
        if (version == 4 || version == 6) return {r.size, {}};
        // Another family: dropped; look at the next one.
    }
}

std::error_code Tunnel::write_packet(std::span<const std::uint8_t> packet) {
    qm::tun::IoResult r = device_->write_packet(packet);
    return r.ok() ? std::error_code{} : os_error(r.error);
}

// Hands the device the whole batch in one call, in place of the base class's loop over
// `write_packet`.
std::error_code Tunnel::write_packets(std::span<const std::span<const std::uint8_t>> packets) {
    qm::tun::IoResult r = device_->write_packets(packets);
    return r.ok() ? std::error_code{} : os_error(r.error);
}

}  // namespace quillmere_net::tunnel

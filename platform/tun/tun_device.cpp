#include "platform/tun/tun_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qm::tun {

namespace {

std::string errno_text(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// A datagram socket only for the interface ioctls; closed on scope exit.
class ControlSocket {
public:
    ControlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~ControlSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

ifreq request_for(const std::string& name) {
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), sizeof(req.ifr_name) - 1));
    return req;
}

}  // namespace

bool IoResult::would_block() const { return error == EAGAIN || error == EWOULDBLOCK; }

IoResult PacketDevice::read_packets(PacketBatch& batch) {
    batch.clear();
    while (!batch.full()) {
        const IoResult r = read_packet(batch.next_buffer());
        if (!r.ok()) {
            if (r.would_block() || r.error == EINTR || batch.size() > 0) break;
            return {0, r.error};
        }
        batch.commit(r.size);
    }
    return {batch.size(), 0};
}

IoResult PacketDevice::write_packets(std::span<const std::span<const std::uint8_t>> packets) {
    IoResult result;
    for (const auto& packet : packets) {
        const IoResult r = write_packet(packet);
        if (r.ok()) ++result.size;
        else if (result.error == 0) result.error = r.error;
    }
    return result;
}

// What a device opened with virtio-net headers keeps between calls: the last read (a large
// segment being cut), the grouping of writes and their scatter lists.
struct TunDevice::Offload {
    std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(offload::header_size + 65536 + 256);
    offload::Segmenter segmenter;
    offload::Coalescer coalescer;
    std::vector<iovec> iov;
};

std::unique_ptr<TunDevice> TunDevice::open(std::string_view name_pattern, std::string& error, Mode mode) {
    if (name_pattern.empty() || name_pattern.size() >= IFNAMSIZ) {
        error = "interface name must have 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
        return nullptr;
    }
    if (name_pattern.find('/') != std::string_view::npos ||
        name_pattern.find_first_of(" \t\n:") != std::string_view::npos) {
        error = "interface name contains a character the kernel refuses";
        return nullptr;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text("open /dev/net/tun", errno);
        return nullptr;
    }
    ifreq req = request_for(std::string(name_pattern));
    req.ifr_flags = IFF_TUN | IFF_NO_PI | (mode == Mode::offload ? IFF_VNET_HDR : 0);
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
        error = errno_text("TUNSETIFF", errno);
        ::close(fd);
        return nullptr;
    }
    req.ifr_name[IFNAMSIZ - 1] = '\0';
    std::unique_ptr<TunDevice> device(new TunDevice(fd, std::string(req.ifr_name)));
    if (mode == Mode::offload) {
        device->offload_ = std::make_unique<Offload>();
        // Large TCP segments and unfinished checksums from the kernel; where it refuses (an old
        // kernel), the headers stay and every packet arrives whole.
        const unsigned wanted = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
        if (::ioctl(fd, TUNSETOFFLOAD, wanted) < 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
    }
    return device;
}

TunDevice::TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

TunDevice::~TunDevice() {
    if (fd_ >= 0) ::close(fd_);
}

bool TunDevice::pending() const { return offload_ && offload_->segmenter.pending(); }

IoResult TunDevice::read_packet(std::span<std::uint8_t> buffer) {
    if (!offload_) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) return {0, errno};
        return {static_cast<std::size_t>(n), 0};
    }
    for (;;) {
        if (const std::size_t n = offload_->segmenter.next(buffer)) return {n, 0};
        const ssize_t n = ::read(fd_, offload_->read_buffer.data(), offload_->read_buffer.size());
        if (n < 0) return {0, errno};
        // A read the segmenter refuses is dropped, as the kernel drops a malformed packet.
        (void)offload_->segmenter.start(std::span(offload_->read_buffer.data(), static_cast<std::size_t>(n)));
    }
}

IoResult TunDevice::write_packet(std::span<const std::uint8_t> packet) {
    if (offload_) {
        const std::span<const std::uint8_t> one[] = {packet};
        const IoResult r = write_packets(one);
        return r.ok() ? IoResult{packet.size(), 0} : r;
    }
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
}

IoResult TunDevice::write_packets(std::span<const std::span<const std::uint8_t>> packets) {
    if (!offload_) return PacketDevice::write_packets(packets);
    IoResult result;
    for (const offload::Coalescer::Unit& unit : offload_->coalescer.coalesce(packets)) {
        auto& iov = offload_->iov;
        iov.clear();
        iov.push_back(iovec{const_cast<std::uint8_t*>(unit.prefix.data()), unit.prefix.size()});
        for (const auto& piece : unit.rest) iov.push_back(iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()});
        ssize_t n;
        do {
            n = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
        } while (n < 0 && errno == EINTR);
        if (n >= 0) result.size += unit.prefix.size() == offload::header_size ? 1 : unit.rest.size();
        else if (result.error == 0) result.error = errno;
    }
    return result;
}

bool TunDevice::set_mtu(int mtu, std::string& error) {
    ControlSocket sock;
    ifreq req = request_for(name_);
    req.ifr_mtu = mtu;
    if (sock.fd() < 0 || ::ioctl(sock.fd(), SIOCSIFMTU, &req) < 0) {
        error = errno_text("set MTU", errno);
        return false;
    }
    return true;
}

int TunDevice::mtu() const {
    ControlSocket sock;
    ifreq req = request_for(name_);
    if (sock.fd() < 0 || ::ioctl(sock.fd(), SIOCGIFMTU, &req) < 0) return -1;
    return req.ifr_mtu;
}

bool TunDevice::set_up(bool up, std::string& error) {
    ControlSocket sock;
    ifreq req = request_for(name_);
    if (sock.fd() < 0 || ::ioctl(sock.fd(), SIOCGIFFLAGS, &req) < 0) {
        error = errno_text("read interface flags", errno);
        return false;
    }
    if (up)
        req.ifr_flags |= IFF_UP;
    else
        req.ifr_flags &= ~IFF_UP;
    if (::ioctl(sock.fd(), SIOCSIFFLAGS, &req) < 0) {
        error = errno_text("set interface flags", errno);
        return false;
    }
    return true;
}

}  // namespace qm::tun

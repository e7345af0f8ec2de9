#include "platform/sway_ipc/sway_ipc.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qm::platform_sway {

namespace {

constexpr std::string_view magic = "i3-ipc";

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 60'000));
}

bool writeAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        pollfd ready{fd, POLLOUT, 0};
        const int left = millisecondsLeft(deadline);
        if (left == 0 || ::poll(&ready, 1, left) <= 0) return false;
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

bool readAll(int fd, char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    for (std::size_t done = 0; done < size;) {
        pollfd ready{fd, POLLIN, 0};
        const int left = millisecondsLeft(deadline);
        if (left == 0 || ::poll(&ready, 1, left) <= 0) return false;
        const auto got = ::read(fd, into + done, size - done);
        if (got <= 0) return false;
        done += std::size_t(got);
    }
    return true;
}

std::nullopt_t fail(std::string* problem, const char* why) {
    if (problem) *problem = why;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ask(std::string socket, std::uint32_t type, std::string_view payload,
                               std::chrono::steady_clock::time_point deadline, std::string* problem) {
    if (socket.empty()) {
        const char* fromEnvironment = std::getenv("SWAYSOCK");
        if (fromEnvironment) socket = fromEnvironment;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.empty() || socket.size() >= sizeof address.sun_path) return fail(problem, "sway's socket could not be reached");
    std::memcpy(address.sun_path, socket.data(), socket.size());
    Socket fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail(problem, "sway's socket could not be reached");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN)
        return fail(problem, "sway's socket could not be reached");
    std::string message(magic);
    const auto length = std::uint32_t(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    if (!writeAll(fd.get(), message, deadline)) return fail(problem, "sway did not take the question on its socket");
    char header[magic.size() + 8];
    if (!readAll(fd.get(), header, sizeof header, deadline) || std::string_view(header, magic.size()) != magic)
        return fail(problem, "sway did not answer on its socket");
    std::uint32_t size = 0;
    std::memcpy(&size, header + magic.size(), 4);
    if (size > maxAnswer) return fail(problem, "sway's answer is too long");
    std::string answer(size, '\0');
    if (!readAll(fd.get(), answer.data(), answer.size(), deadline)) return fail(problem, "sway did not answer on its socket");
    return answer;
}

std::optional<std::string> commandRefusal(std::string_view answer) {
    const auto answers = nlohmann::json::parse(answer, nullptr, false);
    if (!answers.is_array()) return std::string("not an answer");
    for (const auto& each : answers) {
        if (!each.is_object()) continue;
        const auto success = each.find("success");
        if (success != each.end() && success->is_boolean() && success->get<bool>()) continue;
        const auto error = each.find("error");
        return error != each.end() && error->is_string() ? error->get<std::string>() : std::string("no reason given");
    }
    return std::nullopt;
}

std::optional<long> focusedProcess(std::string_view tree) {
    const auto root = nlohmann::json::parse(tree, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    std::vector<const nlohmann::json*> left{&root};
    while (!left.empty()) {
        const auto& node = *left.back();
        left.pop_back();
        if (!node.is_object()) continue;
        const auto focused = node.find("focused");
        const auto pid = node.find("pid");
        if (focused != node.end() && focused->is_boolean() && focused->get<bool>() && pid != node.end() &&
            pid->is_number_integer())
            return pid->get<long>();
        for (const char* children : {"floating_nodes", "nodes"}) {
            const auto list = node.find(children);
            if (list == node.end() || !list->is_array()) continue;
            for (auto child = list->rbegin(); child != list->rend(); ++child) left.push_back(&*child);
        }
    }
    return std::nullopt;
}

}  // namespace qm::platform_sway

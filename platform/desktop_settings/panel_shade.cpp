#include "platform/desktop_settings/panel_shade.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm::platform_desktop_settings {

namespace {

int luma(Rgb c) { return (299 * c.r + 587 * c.g + 114 * c.b) / 1000; }

bool listsDesktop(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto end = list.find(':');
        if (list.substr(0, end) == name) return true;
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// sway's IPC: "i3-ipc", the payload's length and the message type (both 32-bit, host order),
// then the payload; the answer comes the same way.
constexpr std::string_view ipcMagic = "i3-ipc";
constexpr std::uint32_t getBarConfig = 6;
constexpr std::size_t maxAnswer = 1 << 20;

class SwayConnection {
public:
    explicit SwayConnection(const char* path) {
        if (!path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
    }
    ~SwayConnection() { close(); }
    SwayConnection(const SwayConnection&) = delete;
    SwayConnection& operator=(const SwayConnection&) = delete;

    // The answer to one message; none on any failure or after the deadline.
    std::optional<std::string> ask(std::uint32_t type, const std::string& payload,
                                   std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0) return std::nullopt;
        std::string message(ipcMagic);
        const auto length = static_cast<std::uint32_t>(payload.size());
        message.append(reinterpret_cast<const char*>(&length), 4);
        message.append(reinterpret_cast<const char*>(&type), 4);
        message += payload;
        if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
            return std::nullopt;
        std::string header(ipcMagic.size() + 8, '\0');
        if (!readAll(header.data(), header.size(), deadline) || header.compare(0, ipcMagic.size(), ipcMagic) != 0)
            return std::nullopt;
        std::uint32_t size = 0;
        std::memcpy(&size, header.data() + ipcMagic.size(), 4);
        if (size > maxAnswer) return std::nullopt;
        std::string answer(size, '\0');
        if (!readAll(answer.data(), answer.size(), deadline)) return std::nullopt;
        return answer;
    }

private:
    bool readAll(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline) {
        std::size_t done = 0;
        while (done < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            const auto got = ::read(fd_, into + done, size - done);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

}  // namespace

PanelShade shadeOf(Rgb colour) { return luma(colour) < 128 ? PanelShade::dark : PanelShade::light; }

std::optional<Rgb> panelColourFrom(std::vector<Rgb> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end(), [](Rgb a, Rgb b) { return luma(a) < luma(b); });
    return samples[samples.size() / 2];
}

std::optional<Rgb> colourFromText(std::string_view text) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
    std::array<int, 4> parts{};
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        parts[i / 2] = high * 16 + low;
    }
    return Rgb{static_cast<unsigned char>(parts[0]), static_cast<unsigned char>(parts[1]),
               static_cast<unsigned char>(parts[2])};
}

std::optional<Rgb> swayBarBackground(std::string_view barConfig) {
    const auto json = nlohmann::json::parse(barConfig, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto colours = json.find("colors");
    if (colours == json.end() || !colours->is_object()) return std::nullopt;
    const auto background = colours->find("background");
    if (background == colours->end() || !background->is_string()) return std::nullopt;
    return colourFromText(background->get_ref<const std::string&>());
}

std::optional<Rgb> runningSwayBarBackground() {
    SwayConnection sway(std::getenv("SWAYSOCK"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto bars = sway.ask(getBarConfig, {}, deadline);
    if (!bars) return std::nullopt;
    const auto ids = nlohmann::json::parse(*bars, nullptr, false);
    if (!ids.is_array() || ids.empty() || !ids.front().is_string()) return std::nullopt;
    const auto config = sway.ask(getBarConfig, ids.front().get<std::string>(), deadline);
    return config ? swayBarBackground(*config) : std::nullopt;
}

PanelShade trayPanelShade(const PanelFacts& facts) {
    if (facts.besideIcon) return shadeOf(*facts.besideIcon);
    if (facts.swayBar) return shadeOf(*facts.swayBar);
    if (listsDesktop(facts.currentDesktop, "sway")) return PanelShade::dark;
    if (listsDesktop(facts.currentDesktop, "GNOME") && !listsDesktop(facts.currentDesktop, "GNOME-Classic"))
        return PanelShade::dark;
    return PanelShade::unknown;
}

}  // namespace qm::platform_desktop_settings

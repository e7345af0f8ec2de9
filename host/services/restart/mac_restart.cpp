#include "host/services/restart/mac_restart.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/boot_unlock/boot_passphrase.h"
#include "platform/crypto/digests.h"

namespace qm::host {
namespace {

// Overwrites a buffer that held the password or the daemon's raw answer.
void wipe(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

// JSON string escaping into `out`, which the caller sized so it never reallocates (a moved
// buffer would leave a copy of the password behind).
void appendJSONString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            crypto::append_hex_lower(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// "section" -> key -> value over a list of files and folders of *.conf files, later ones
// overriding earlier ones, as the display managers read them.
using Settings = std::map<std::string, std::map<std::string, std::string>>;

void readSettings(const std::string& path, Settings& into) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(path, ec))
            if (e.path().extension() == ".conf") files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) readSettings(f, into);
        return;
    }
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        into[section][trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
    }
}

Settings settingsOf(const std::vector<std::string>& paths) {
    Settings s;
    for (const auto& p : paths) readSettings(p, s);
    return s;
}

std::string valueOf(const Settings& s, const std::string& section, const std::string& key) {
    auto sec = s.find(section);
    if (sec == s.end()) return {};
    auto it = sec->second.find(key);
    return it == sec->second.end() ? std::string{} : it->second;
}

}  // namespace

std::string MacRestart::requestLine(const std::string& user, const std::optional<std::string>& password) {
    std::string out;
    out.reserve(40 + 6 * user.size() + (password ? 6 * password->size() + 16 : 0));
    out += "{\"restart\":{\"user\":";
    appendJSONString(out, user);
    if (password) {
        out += ",\"password\":";
        appendJSONString(out, *password);
    }
    out += "}}\n";
    return out;
}

std::variant<std::string, ExchangeFailure> MacRestart::exchange(const std::string& request,
                                                                 const std::string& socketPath) {
    Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return ExchangeFailure::unavailable;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return ExchangeFailure::unavailable;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return errno == EACCES || errno == EPERM ? ExchangeFailure::denied : ExchangeFailure::unavailable;
    // Only root's quillmered may see the password: a socket someone else put there gets nothing.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer || peer.uid != 0)
        return ExchangeFailure::unavailable;
    timeval limit{static_cast<time_t>(answerTimeout.count()), 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const ssize_t sent = ::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) != request.size()) return ExchangeFailure::unavailable;
    std::string answer;
    answer.reserve(maxAnswerBytes);
    char buf[1024];
    while (answer.size() < maxAnswerBytes) {
        const ssize_t got = ::recv(sock.fd, buf, std::min(sizeof buf, maxAnswerBytes - answer.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buf, static_cast<std::size_t>(got));
        if (std::memchr(buf, '\n', static_cast<std::size_t>(got))) break;
    }
    ::explicit_bzero(buf, sizeof buf);
    if (answer.empty()) return ExchangeFailure::unavailable;
    return answer;
}

RestartOutcome MacRestart::outcome(const std::variant<std::string, ExchangeFailure>& answer) {
    if (auto* failure = std::get_if<ExchangeFailure>(&answer))
        return {false, false, *failure == ExchangeFailure::denied ? restart_text::denied : restart_text::unavailable};
    const auto parsed = nlohmann::json::parse(std::get<std::string>(answer), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {false, false, restart_text::notUnderstood};
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = parsed.find(key);
        if (it == parsed.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto ok = parsed.find("ok"); ok != parsed.end() && ok->is_boolean() && ok->get<bool>()) return {true, false, {}};
    const auto code = text("code");
    if (code == "password-needed") return {false, true, {}};
    if (code == "wrong-password") return {false, true, text("error").value_or(restart_text::passwordRefused)};
    return {false, false, text("error")};
}

RestartOutcome MacRestart::request(const std::string& user, const std::optional<std::string>& password,
                                   const std::string& socketPath) {
    std::string line = requestLine(user, password);
    auto answer = exchange(line, socketPath);
    wipe(line);
    auto result = outcome(answer);
    if (auto* raw = std::get_if<std::string>(&answer)) wipe(*raw);
    return result;
}

bool localPortAnswers(std::uint16_t port) {
    Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool autoLoginConfigured(const ReadinessSources& sources) {
    const auto gdm = settingsOf(sources.gdmFiles);
    const auto enabled = lowered(valueOf(gdm, "daemon", "AutomaticLoginEnable"));
    if ((enabled == "true" || enabled == "1") && !valueOf(gdm, "daemon", "AutomaticLogin").empty()) return true;
    const auto lightdm = settingsOf(sources.lightdmFiles);
    for (const auto& [section, keys] : lightdm)
        if ((section.starts_with("Seat:") || section == "SeatDefaults") && !valueOf(lightdm, section, "autologin-user").empty())
            return true;
    return !valueOf(settingsOf(sources.sddmFiles), "Autologin", "User").empty();
}

unattended::UnattendedFacts readiness(bool networkService, const ReadinessSources& sources) {
    unattended::UnattendedFacts f;
    f.fileVault = platform_boot::boot_needs_passphrase(sources.crypttab);
    // No way here to unlock the disk on the way up, and no firmware setting we can read for
    // starting after a power failure: that line is left out.
    f.restartAfterPowerFailure = std::nullopt;
    f.authRestart = false;
    f.autoLogin = autoLoginConfigured(sources);
    f.remoteLogin = localPortAnswers(sources.sshPort);
    f.screenSharing = localPortAnswers(sources.screenSharingPort);
    f.networkService = networkService;
    return f;
}

}  // namespace qm::host

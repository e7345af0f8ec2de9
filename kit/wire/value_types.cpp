#include <array>

#include "kit/wire/features.h"
#include "kit/wire/input_types.h"
#include "kit/wire/permissions.h"
#include "kit/wire/screen_types.h"

namespace qm::wire {

std::optional<MouseButton> mouseButtonFromRaw(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<MouseButton>(raw);
}

void describe(std::string& out, KeyModifiers value) { out += std::to_string(value.rawValue); }

void describe(std::string& out, MouseButton value) {
    static constexpr std::array<std::string_view, 3> names{"left", "right", "middle"};
    out += names[static_cast<std::size_t>(value)];
}

const DevicePermissions& DevicePermissions::networkOnly() {
    static const DevicePermissions value(false, false, false, true, false, false, false);
    return value;
}

void describe(std::string& out, const DevicePermissions& p) {
    auto flag = [&](std::string_view name, bool on, bool last = false) {
        out += name;
        out += on ? ": true" : ": false";
        if (!last) out += ", ";
    };
    out += "DevicePermissions(";
    flag("screen", p.screen());
    flag("audio", p.audio());
    flag("control", p.control());
    flag("clipboard", p.clipboard());
    flag("files", p.files());
    flag("privateNetwork", p.privateNetwork());
    flag("console", p.console(), true);
    out += ")";
}

void describe(std::string& out, const StreamSource& value) {
    out += StreamSource::caseNames[static_cast<std::size_t>(value.kind)];
    out += "(" + std::to_string(value.id) + ")";
}

namespace {
constexpr std::array<std::string_view, 20> hostFeatureNames{
    "sessions.perChannel", "presence.icloud",    "sessions.mesh",      "video.datagrams",
    "scroll.phases",       "sessions.relay",     "sources.perChannel", "sources.thumbnails",
    "ssh.setup",           "mac.restart",        "launcher.apps",      "launcher.menus",
    "launcher.scripts",    "files.toPhone",      "video.captureStatus", "video.cursorVisibility",
    "devices.list",        "files.resume",       "input.textFocus",    "diagnostics.vpnLog",
};
constexpr std::array<std::string_view, 2> phoneFeatureNames{"files.receive", "files.resume"};

template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}
}  // namespace

std::string_view rawValue(HostFeature f) { return hostFeatureNames[static_cast<std::size_t>(f)]; }
std::string_view rawValue(PhoneFeature f) { return phoneFeatureNames[static_cast<std::size_t>(f)]; }
std::optional<HostFeature> hostFeatureFromRaw(std::string_view raw) { return fromRaw<HostFeature>(hostFeatureNames, raw); }
std::optional<PhoneFeature> phoneFeatureFromRaw(std::string_view raw) { return fromRaw<PhoneFeature>(phoneFeatureNames, raw); }

const std::vector<std::string>& currentHostFeatures() {
    static const std::vector<std::string> all(hostFeatureNames.begin(), hostFeatureNames.end());
    return all;
}
const std::vector<std::string>& currentPhoneFeatures() {
    static const std::vector<std::string> all(phoneFeatureNames.begin(), phoneFeatureNames.end());
    return all;
}

std::set<HostFeature> parseHostFeatures(const std::vector<std::string>& names) {
    std::set<HostFeature> out;
    for (const auto& n : names)
        if (auto f = hostFeatureFromRaw(n)) out.insert(*f);
    return out;
}
std::set<PhoneFeature> parsePhoneFeatures(const std::vector<std::string>& names) {
    std::set<PhoneFeature> out;
    for (const auto& n : names)
        if (auto f = phoneFeatureFromRaw(n)) out.insert(*f);
    return out;
}

}  // namespace qm::wire

namespace qm::coding {

wire::MouseButton Coding<wire::MouseButton>::read(Reader& r) {
    auto raw = r.unsignedInteger(255);
    if (r.failed()) return wire::MouseButton::left;
    if (auto b = wire::mouseButtonFromRaw(static_cast<std::uint8_t>(raw))) return *b;
    r.fail(ErrorKind::dataCorrupted, "Cannot initialize MouseButton from invalid value " + std::to_string(raw));
    return wire::MouseButton::left;
}

void Coding<wire::DevicePermissions>::write(Writer& w, const wire::DevicePermissions& v) {
    w.emptyObject();
    w.put("screen", v.screen());
    w.put("audio", v.audio());
    w.put("control", v.control());
    w.put("clipboard", v.clipboard());
    w.put("files", v.files());
    w.put("privateNetwork", v.privateNetwork());
    w.put("console", v.console());
}

wire::DevicePermissions Coding<wire::DevicePermissions>::read(Reader& r) {
    if (!r.expectObject()) return {};
    bool control = r.get<bool>("control");
    bool clipboard = r.get<bool>("clipboard");
    bool files = r.get<bool>("files");
    bool privateNetwork = r.get<bool>("privateNetwork");
    bool console = r.get<bool>("console");
    bool screen = r.getOptional<bool>("screen").value_or(true);
    bool audio = r.getOptional<bool>("audio").value_or(true);
    if (r.failed()) return {};
    return wire::DevicePermissions(control, clipboard, files, privateNetwork, console, screen, audio);
}

void Coding<wire::StreamSource>::write(Writer& w, const wire::StreamSource& v) {
    Writer payload = w.enumCase(wire::StreamSource::caseNames[static_cast<std::size_t>(v.kind)]);
    payload.put("_0", v.id);
}

wire::StreamSource Coding<wire::StreamSource>::read(Reader& r) {
    auto picked = r.enumCase(wire::StreamSource::caseNames);
    if (!picked) return {};
    std::uint32_t id = picked->second.get<std::uint32_t>("_0");
    return {static_cast<wire::StreamSource::Kind>(picked->first), id};
}

}  // namespace qm::coding

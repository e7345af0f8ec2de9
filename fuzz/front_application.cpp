// What other X clients put on their windows (instance and class names, title, process id) as the
// front application is told from them, and focus rectangles from the accessibility tree as the
// fractions a device is sent. The id named is always one of the entries', the name then the
// entry's; a field that takes no text is told as all zeros.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/server/sessions/text_focus.h"
#include "kit/wire/state_messages.h"
#include "platform/desktop_session/front_application.h"

namespace {

std::string_view nextField(std::string_view& rest) {
    const auto end = rest.find('\n');
    const auto field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

double nextNumber(const std::uint8_t*& data, std::size_t& size) {
    double value = 0;
    if (size >= sizeof value) {
        std::memcpy(&value, data, sizeof value);
        data += sizeof value;
        size -= sizeof value;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm;
    using platform_applications::DesktopApp;
    static const std::vector<DesktopApp> apps = [] {
        std::vector<DesktopApp> out;
        for (const char* id : {"debian-xterm", "org.example.Notes", "gimp"}) {
            auto entry = platform_applications::parseDesktopEntry(std::string("[Desktop Entry]\nType=Application\nName=") +
                                                                  id + " app\nExec=" + id + "\n");
            out.push_back({id, std::string("/apps/") + id + ".desktop", *entry});
        }
        return out;
    }();

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    platform_desktop_session::WindowFacts window;
    window.instance = nextField(rest);
    window.className = nextField(rest);
    window.title = nextField(rest);
    const auto app = platform_desktop_session::applicationOf(window, apps, "/nonexistent-proc");
    if (!app.id.empty()) {
        const auto found = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.id == app.id; });
        if (found == apps.end() || app.name != found->entry.name) std::abort();
    }

    host::server::FocusedElement focus;
    focus.editable = size > 0 && (data[0] & 1);
    const bool framed = size > 0 && (data[0] & 2);
    input::Rect frame{nextNumber(data, size), nextNumber(data, size), nextNumber(data, size), nextNumber(data, size)};
    const input::Rect screen{nextNumber(data, size), nextNumber(data, size), nextNumber(data, size), nextNumber(data, size)};
    if (framed) focus.frame = frame;
    const auto told = host::server::textFocusOn(focus, screen);
    if (told.editable != focus.editable) std::abort();
    if ((!focus.editable || !framed) && (told.x != 0 || told.y != 0 || told.width != 0 || told.height != 0)) std::abort();
    return 0;
}

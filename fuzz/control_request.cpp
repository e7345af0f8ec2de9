// One request line on the daemon's control socket, from any local program the socket lets in.
// The machine behind it is a stand-in that never restarts anything. Whatever the line, the
// answer is one JSON line and the busy flag is released.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/control/control.h"

namespace control = quillmered::control;

namespace {

class StandIn final : public control::Machine {
public:
    explicit StandIn(std::uint8_t mode) : mode_(mode) {}
    std::optional<bool> filevault_on() const override {
        if (mode_ & 1) return std::nullopt;
        return (mode_ & 2) != 0;
    }
    bool supports_authrestart() const override { return mode_ & 4; }
    std::optional<std::string> authrestart(const std::string& plist) const override {
        if (plist.find("<plist") == std::string::npos) std::abort();
        return (mode_ & 8) ? std::optional<std::string>("refused") : std::nullopt;
    }
    std::optional<std::string> restart() const override {
        return (mode_ & 16) ? std::optional<std::string>("refused") : std::nullopt;
    }

private:
    std::uint8_t mode_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    control::Shared shared(std::make_unique<StandIn>(data[0]));
    const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    const control::Answer answer = control::decide(line, shared);
    const std::string text = answer.line();
    if (text.rfind("{\"ok\":", 0) != 0 || text.back() != '}' || text.find('\n') != std::string::npos) std::abort();
    if (shared.busy.load()) std::abort();
    return 0;
}

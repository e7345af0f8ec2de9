#include "host/network/remote_access/power_assertions.h"

#include <map>
#include <string>

#include "platform/power/inhibitors.h"

namespace qm::host {
namespace {

class SystemPowerAssertions final : public PowerAssertions {
public:
    std::uint32_t create(Kind kind, std::string_view name) override {
        auto held = kind == Kind::preventIdleSystemSleep ? power::inhibitSleep("idle:sleep", "Quillmere", std::string(name), "block")
                                                         : power::keepDisplayAwake("Quillmere", std::string(name));
        if (!held) return 0;
        const std::uint32_t id = next_++;
        held_[id] = std::move(held);
        return id;
    }

    void release(std::uint32_t assertion) override { held_.erase(assertion); }

private:
    std::map<std::uint32_t, std::unique_ptr<power::Inhibitor>> held_;
    std::uint32_t next_ = 1;
};

}  // namespace

std::unique_ptr<PowerAssertions> systemPowerAssertions() { return std::make_unique<SystemPowerAssertions>(); }

}  // namespace qm::host

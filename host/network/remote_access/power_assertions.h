// Keeping the machine (or its display) awake while remote access or a remote session needs it.
// An assertion is an identifier; 0 means none was taken. The system's form holds a "block"
// inhibitor of idle and sleep for the machine and keeps the display on (platform/power); where
// neither can be held nothing is taken and nothing fails. Called on the main executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qm::host {

class PowerAssertions {
public:
    enum class Kind { preventIdleSystemSleep, preventIdleDisplaySleep };
    virtual ~PowerAssertions() = default;
    virtual std::uint32_t create(Kind kind, std::string_view name) = 0;
    virtual void release(std::uint32_t assertion) = 0;
};

// The machine's own inhibitors (platform/power).
std::unique_ptr<PowerAssertions> systemPowerAssertions();

}  // namespace qm::host

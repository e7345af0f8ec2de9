// Keeping the machine (or its display) awake while remote access or a remote session needs it.
// An assertion is an identifier; 0 means none was taken. The Linux form asks logind for a
// "block" inhibitor of idle and sleep (the descriptor it hands back is the assertion) and the
// session's screen saver service for the display; without a system bus nothing is taken and
// nothing fails. Called on the main executor.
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

// logind over the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket), and
// org.freedesktop.ScreenSaver over the session bus for the display.
std::unique_ptr<PowerAssertions> systemPowerAssertions();

}  // namespace qm::host

// Holding the machine or its display awake, and hearing when it sleeps, wakes or powers off:
// logind's inhibitor locks and its PrepareForSleep and PrepareForShutdown announcements on the
// system bus, and the session's screen saver service (org.freedesktop.ScreenSaver) on the session
// bus, else the X server's own screen saver and power saving. Without a bus or a display nothing
// is held and nothing fails. Stands where the platform's power assertions stood.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qm::power {

// A hold; let go when dropped. Used from one thread at a time.
class Inhibitor {
public:
    virtual ~Inhibitor() = default;
};

// logind's inhibitor lock of `what` ("idle:sleep", "sleep") in `mode` ("block" or "delay"),
// held while the descriptor logind hands back is open; nothing when logind does not answer
// (a call of at most 3 s).
std::unique_ptr<Inhibitor> inhibitSleep(const std::string& what, const std::string& who, const std::string& why,
                                        const std::string& mode);

// The display kept on: the session's screen saver service inhibited, or, without one, the X
// server's screen saver suspended and its power saving (DPMS) off; nothing when neither answers.
std::unique_ptr<Inhibitor> keepDisplayAwake(const std::string& who, const std::string& why);

// logind's announcements, told on the bus's thread (platform/dbus) while the watch lives.
class SleepAnnouncements {
public:
    struct Handlers {
        std::function<void(bool sleeping)> sleep;  // true before sleeping, false after waking
        std::function<void()> powerOff;           // a power-off or restart begins
    };
    // Nothing without a system bus that takes the rules.
    static std::unique_ptr<SleepAnnouncements> start(Handlers handlers);
    virtual ~SleepAnnouncements() = default;
};

}  // namespace qm::power

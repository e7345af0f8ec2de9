// The one registry of the host's own windows that show secrets (invite codes, comparison codes,
// the desktop-access panels) and must never reach a viewer. It keeps the set of their window
// numbers (client XIDs) in the exclusion every display capture reads for each frame, asks for the
// capture filters to be brought up to date, and publishes in protectedIDs the windows confirmed
// left out; a secret is shown only once its window is among them.
//
// Main executor only. Windows are known by an identity (the window object's address) and two
// readers, so the registry itself needs no window system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "platform/capture/window_exclusion.h"

namespace qm::runtime {
class Executor;
}

namespace qm::host::privacy {

class CapturePrivacy {
public:
    using Windows = std::set<std::uint32_t>;
    // Brings the capture filters up to date and calls `done` on the main executor with the
    // windows confirmed left out, or nothing on failure.
    using ApplyFilters = std::function<void(std::function<void(std::optional<Windows>)> done)>;

    // A registered window as the registry reads it. A number is a window's XID; 0 (or anything
    // not below 2^32) while it has none.
    struct Window {
        std::function<std::uint64_t()> number;
        // The window this one is a sheet (transient dialog) of, which is kept out with it.
        std::function<std::uint64_t()> parentNumber;
        // Whether it is on the screen now; absent: it is.
        std::function<bool()> shown;
    };

    CapturePrivacy();
    // The application's one registry, made on first use.
    static CapturePrivacy& shared();

    // Where application tasks and the retry after a failure run; none: at once, inline.
    void setExecutor(runtime::Executor* executor);
    // Set when the host server starts (none: nothing is captured, so every window is confirmed).
    void setApplyFilters(ApplyFilters apply);
    // Whether hidden windows are kept out too (true, as an X server leaves windows out by number).
    // False where the captures hold every picture back while any window is to be left out (a
    // Wayland portal's stream shows them all): there only the windows on the screen count.
    void setCountsHiddenWindows(bool counts) { countsHidden_ = counts; }
    // The windows every display capture leaves out; the registry writes the private part.
    std::shared_ptr<platform_capture::WindowExclusion> exclusion() const { return exclusion_; }

    // Registers a window (once per identity; again only refreshes).
    void registerWindow(const void* identity, Window window);
    bool isRegistered(const void* identity) const { return entries_.count(identity) != 0; }
    // The window closed or was freed: it leaves the set.
    void windowClosed(const void* identity);
    // Brings protectedIDs and the captures up to date; for window events (shown, moved to another
    // screen) and the retry after a failure.
    void refresh();

    // The window numbers to keep out now.
    Windows protectedWindowIDs() const;
    // The window numbers confirmed left out of the running captures.
    const Windows& protectedIDs() const { return protectedIDs_; }
    // Called after every change of protectedIDs; the returned number removes it.
    int observe(std::function<void()> observer);
    void unobserve(int token);

    // How long a failed application waits before it tries again.
    static constexpr double retrySeconds = 2.0;

private:
    void setProtected(Windows ids);
    void apply(const Windows& requested, std::int64_t generation);
    void applied(std::int64_t generation, std::optional<Windows> result);

    std::map<const void*, Window> entries_;
    Windows protectedIDs_;
    ApplyFilters applyFilters_;
    std::int64_t generation_ = 0;
    std::optional<Windows> requested_;
    bool countsHidden_ = true;
    runtime::Executor* executor_ = nullptr;
    std::shared_ptr<platform_capture::WindowExclusion> exclusion_;
    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
    // Outstanding tasks check this before touching a registry that may be gone (tests own theirs).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    ~CapturePrivacy();
    CapturePrivacy(const CapturePrivacy&) = delete;
    CapturePrivacy& operator=(const CapturePrivacy&) = delete;
};

// A valid window number: above 0 and below 2^32.
std::optional<std::uint32_t> windowNumber(std::uint64_t raw);

}  // namespace qm::host::privacy

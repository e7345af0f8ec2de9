#include <gtest/gtest.h>

#include "host/sharing/privacy/capture_privacy.h"
#include "kit/runtime/manual_executor.h"

namespace qm::host::privacy {
namespace {

using namespace std::chrono_literals;
using Windows = CapturePrivacy::Windows;

// A registry on a manual executor whose filter updates wait until the test answers them.
struct Registry {
    runtime::ManualExecutor executor;
    CapturePrivacy privacy;
    std::vector<std::function<void(std::optional<Windows>)>> pending;
    int changes = 0;

    explicit Registry(bool withFilters = true) {
        privacy.setExecutor(&executor);
        if (withFilters)
            privacy.setApplyFilters([this](std::function<void(std::optional<Windows>)> done) {
                pending.push_back(std::move(done));
            });
        privacy.observe([this] { ++changes; });
    }
    // Answers the oldest waiting update.
    void answer(std::optional<Windows> result) {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(std::move(result));
        executor.runReady();
    }
};

struct FakeWindow {
    std::uint64_t number = 0;
    std::uint64_t parent = 0;
    bool shown = true;
    CapturePrivacy::Window reader() {
        return {[this] { return number; }, [this] { return parent; }, [this] { return shown; }};
    }
};

TEST(CapturePrivacy, AWindowIsConfirmedOnlyOnceTheFiltersLeaveItOut) {
    Registry r;
    FakeWindow w{0x400001};
    r.privacy.registerWindow(&w, w.reader());
    // The exclusion every frame reads holds it at once, before anything is confirmed.
    EXPECT_EQ(r.privacy.exclusion()->privateWindows(), Windows{0x400001});
    EXPECT_TRUE(r.privacy.protectedIDs().empty());
    r.executor.runReady();
    r.answer(Windows{0x400001});
    EXPECT_EQ(r.privacy.protectedIDs(), Windows{0x400001});
    // An unchanged, confirmed set starts nothing more.
    r.privacy.refresh();
    r.executor.runReady();
    EXPECT_TRUE(r.pending.empty());
}

// Where the captures hold their pictures back instead of leaving windows out (a Wayland portal's
// stream), a private window counts only while it is on the screen: the video flows while it is
// hidden, and is held again when it shows.
TEST(CapturePrivacy, WhereCapturesHoldBackOnlyShownWindowsCount) {
    Registry r;
    r.privacy.setCountsHiddenWindows(false);
    FakeWindow w{0x51000001};
    w.shown = false;
    r.privacy.registerWindow(&w, w.reader());
    EXPECT_TRUE(r.privacy.exclusion()->privateWindows().empty());
    r.executor.runReady();
    r.answer(Windows{});
    w.shown = true;
    r.privacy.refresh();
    EXPECT_EQ(r.privacy.exclusion()->privateWindows(), Windows{0x51000001});
    r.executor.runReady();
    r.answer(Windows{0x51000001});
    EXPECT_EQ(r.privacy.protectedIDs(), Windows{0x51000001});
    w.shown = false;
    r.privacy.refresh();
    EXPECT_TRUE(r.privacy.exclusion()->privateWindows().empty());
    EXPECT_TRUE(r.privacy.protectedIDs().empty());

    // An X server leaves hidden windows out too.
    Registry x;
    x.privacy.registerWindow(&w, w.reader());
    EXPECT_EQ(x.privacy.exclusion()->privateWindows(), Windows{0x51000001});
}

TEST(CapturePrivacy, WindowNumbersAndSheets) {
    Registry r(false);
    FakeWindow unnumbered{0}, tooLarge{std::uint64_t(1) << 32}, sheet{0x500002, 0x500001};
    r.privacy.registerWindow(&unnumbered, unnumbered.reader());
    r.privacy.registerWindow(&tooLarge, tooLarge.reader());
    r.privacy.registerWindow(&sheet, sheet.reader());
    r.executor.runReady();
    // Without filters (no server yet) what is asked is confirmed; a sheet keeps its parent out.
    EXPECT_EQ(r.privacy.protectedIDs(), (Windows{0x500001, 0x500002}));
    // A window that gets its number later is taken in by the refresh its events bring.
    unnumbered.number = 0x600001;
    r.privacy.refresh();
    r.executor.runReady();
    EXPECT_EQ(r.privacy.protectedIDs(), (Windows{0x500001, 0x500002, 0x600001}));
}

TEST(CapturePrivacy, AFailureHidesEverythingAndRetriesEveryTwoSeconds) {
    Registry r;
    FakeWindow w{0x400001};
    r.privacy.registerWindow(&w, w.reader());
    r.executor.runReady();
    r.answer(Windows{0x400001});
    FakeWindow second{0x400002};
    r.privacy.registerWindow(&second, second.reader());
    EXPECT_EQ(r.privacy.protectedIDs(), Windows{0x400001});  // the confirmed one stays confirmed
    r.executor.runReady();
    r.answer(std::nullopt);
    EXPECT_TRUE(r.privacy.protectedIDs().empty());
    r.executor.advance(1900ms);
    EXPECT_TRUE(r.pending.empty());
    r.executor.advance(200ms);
    ASSERT_EQ(r.pending.size(), 1u);
    r.answer(Windows{0x400001, 0x400002});
    EXPECT_EQ(r.privacy.protectedIDs(), (Windows{0x400001, 0x400002}));
    r.executor.advance(5s);
    EXPECT_TRUE(r.pending.empty());
}

TEST(CapturePrivacy, OnlyTheNewestApplicationCounts) {
    Registry r;
    FakeWindow a{0x400001}, b{0x400002};
    r.privacy.registerWindow(&a, a.reader());
    r.executor.runReady();
    r.privacy.registerWindow(&b, b.reader());
    r.executor.runReady();
    ASSERT_EQ(r.pending.size(), 2u);
    r.answer(std::nullopt);  // the older one failed: dropped, and no retry from it
    EXPECT_TRUE(r.privacy.protectedIDs().empty());
    r.answer(Windows{0x400001, 0x400002});
    EXPECT_EQ(r.privacy.protectedIDs(), (Windows{0x400001, 0x400002}));
    r.executor.advance(3s);
    EXPECT_TRUE(r.pending.empty());
}

TEST(CapturePrivacy, AClosedWindowLeavesTheSetAtOnce) {
    Registry r;
    FakeWindow a{0x400001}, b{0x400002};
    r.privacy.registerWindow(&a, a.reader());
    r.privacy.registerWindow(&b, b.reader());
    r.executor.runReady();
    r.answer(Windows{0x400001});
    r.answer(Windows{0x400001, 0x400002});
    r.privacy.windowClosed(&b);
    EXPECT_EQ(r.privacy.protectedIDs(), Windows{0x400001});
    EXPECT_EQ(r.privacy.exclusion()->privateWindows(), Windows{0x400001});
    r.privacy.windowClosed(&a);
    r.executor.runReady();
    ASSERT_EQ(r.pending.size(), 2u);  // one more application each, the last with nothing in it
    r.answer(Windows{0x400001});
    r.answer(Windows{});
    EXPECT_TRUE(r.privacy.protectedIDs().empty());
    EXPECT_TRUE(r.privacy.exclusion()->all().empty());
}

}  // namespace
}  // namespace qm::host::privacy

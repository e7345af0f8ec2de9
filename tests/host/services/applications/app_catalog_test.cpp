#include <gtest/gtest.h>
#include <mutex>

#include <QGuiApplication>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "host/services/applications/app_catalog.h"
#include "host/services/input/event_poster.h"
#include "platform/input/recording_injector.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

using platform_applications::DesktopApp;
using std::chrono::seconds;

DesktopApp app(const std::string& id, const std::string& name) {
    DesktopApp a;
    a.id = id;
    a.path = "/apps/" + id + ".desktop";
    a.entry.type = "Application";
    a.entry.name = name;
    a.entry.exec = "/bin/true";
    a.entry.icon = id;
    return a;
}

// A catalog over a list the test changes, with icons of chosen sizes and a driven clock.
struct FakeSystem {
    std::vector<DesktopApp> installed{app("org.b", "beta"), app("org.a", "Alpha"), app("org.c", "gamma"),
                                      app("org.d", "Delta")};
    std::map<std::string, std::size_t> iconBytes{{"org.a", 30000}, {"org.b", 30000}, {"org.c", 10000}};
    std::set<std::string> runningNow;
    std::vector<std::string> launched;
    int scans = 0;
    runtime::ContinuousTime now{};

    AppCatalogSources sources() {
        AppCatalogSources s;
        s.scan = [this] { ++scans; return installed; };
        s.icon = [this](const DesktopApp& a, int edge) -> std::optional<std::vector<std::uint8_t>> {
            EXPECT_EQ(edge, 64);
            auto it = iconBytes.find(a.id);
            if (it == iconBytes.end()) return std::nullopt;
            return std::vector<std::uint8_t>(it->second, static_cast<std::uint8_t>(a.id.back()));
        };
        s.running = [this](const std::vector<DesktopApp>&) { return runningNow; };
        s.launch = [this](const DesktopApp& a) -> std::optional<std::string> {
            launched.push_back(a.id);
            return std::nullopt;
        };
        s.now = [this] { return now; };
        return s;
    }
};

TEST(AppCatalog, ListsByNameWithIconsRunningAndACacheOfAMinute) {
    FakeSystem sys;
    AppCatalog catalog(sys.sources());
    sys.runningNow = {"org.c"};
    auto first = catalog.apps();
    std::vector<std::string> names;
    for (auto& a : first.apps) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Delta", "gamma"}));
    EXPECT_FALSE(first.apps[2].iconHash);  // Delta has no icon and is still listed
    ASSERT_TRUE(first.apps[0].iconHash);
    EXPECT_EQ(first.apps[0].iconHash->size(), 16u);
    EXPECT_EQ(first.icons.size(), 3u);
    EXPECT_TRUE(first.apps[3].running);

    // Within the entries' lifetime nothing is scanned, but running is read again.
    sys.installed.pop_back();
    sys.runningNow = {};
    sys.now += DesktopEntryCache::defaultLifetime - seconds(1);
    auto cached = catalog.apps();
    catalog.settle();
    EXPECT_EQ(sys.scans, 1);
    EXPECT_EQ(cached.apps.size(), 4u);
    EXPECT_FALSE(cached.apps[3].running);

    // After it a request is answered at once from the kept list and starts a scan beside it;
    // the next request has what that scan found.
    sys.now += seconds(1);
    EXPECT_EQ(catalog.apps().apps.size(), 4u);
    catalog.settle();
    EXPECT_EQ(sys.scans, 2);
    EXPECT_EQ(catalog.apps().apps.size(), 3u);
}

// Devices' requests never scan the folders on the caller's thread: a thousand launches, menu
// reads and listings within the entries' lifetime cost the one scan construction started.
TEST(AppCatalog, RequestsNeverScanOnTheCallersThread) {
    FakeSystem sys;
    std::mutex lock;
    std::set<std::thread::id> scannedOn;
    auto sources = sys.sources();
    sources.scan = [&] {
        std::lock_guard guard(lock);
        scannedOn.insert(std::this_thread::get_id());
        ++sys.scans;
        return sys.installed;
    };
    AppCatalog catalog(std::move(sources));
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(catalog.open("org.b"));
        EXPECT_EQ(catalog.entries()->size(), 4u);
    }
    EXPECT_EQ(catalog.apps().apps.size(), 4u);
    sys.now += DesktopEntryCache::defaultLifetime;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(catalog.open("org.b"));
    catalog.settle();
    std::lock_guard guard(lock);
    EXPECT_EQ(sys.scans, 2);
    EXPECT_FALSE(scannedOn.contains(std::this_thread::get_id()));
}

TEST(AppCatalog, AnswerSendsOnlyUnknownIconsInBatches) {
    FakeSystem sys;
    AppCatalog catalog(sys.sources());
    auto all = catalog.answer({});
    EXPECT_EQ(all.apps.size(), 4u);
    std::size_t icons = 0;
    for (auto& batch : all.iconBatches) {
        std::size_t bytes = 0;
        for (auto& icon : batch) bytes += icon.png.size();
        EXPECT_TRUE(bytes <= 65536 || batch.size() == 1);
        icons += batch.size();
    }
    EXPECT_EQ(icons, 3u);
    EXPECT_EQ(all.iconBatches.size(), 2u);

    std::vector<std::string> known;
    for (auto& a : all.apps)
        if (a.iconHash) known.push_back(*a.iconHash);
    auto none = catalog.answer(known);
    EXPECT_EQ(none.apps, all.apps);
    EXPECT_TRUE(none.iconBatches.empty());
}

TEST(AppCatalog, OpensOnlyCatalogIDs) {
    FakeSystem sys;
    AppCatalog catalog(sys.sources());
    for (std::string_view id : {"../x", "org.a/../org.b", "/apps/org.a.desktop", "org.zzz", ""})
        EXPECT_FALSE(catalog.open(id)) << id;
    EXPECT_TRUE(sys.launched.empty());
    EXPECT_TRUE(catalog.open("org.b"));
    EXPECT_EQ(sys.launched, std::vector<std::string>{"org.b"});

    // A device's launchApp reaches the catalog through the event poster.
    platform_input::RecordingInjector injector;
    std::vector<std::string> logged;
    EventPoster poster(injector, [&](std::string_view line) { logged.emplace_back(line); });
    poster.setApplicationOpener(catalogOpener(catalog));
    poster.post(input::HostEvent::openApplication("org.c"));
    poster.post(input::HostEvent::openApplication("../org.c"));
    EXPECT_EQ(sys.launched, (std::vector<std::string>{"org.b", "org.c"}));
}

// The real sources: a desktop entry in a private XDG tree with a themed icon, drawn by Qt,
// hashed as sha256sum does, and started by GIO without a shell and without leaving a child.
TEST(AppCatalog, RealDesktopEntryIconAndLaunch) {
    QM_REQUIRE_PROGRAM("identify");
    QM_REQUIRE_PROGRAM("convert");
    test::TempDir dir;
    const auto data = dir.file("share");
    std::filesystem::create_directories(data + "/applications");
    std::filesystem::create_directories(data + "/icons/hicolor/48x48/apps");
    std::ofstream(data + "/icons/hicolor/index.theme")
        << "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n";
    ASSERT_EQ(test::run({"convert", "-size", "48x48", "xc:#2080f0", data + "/icons/hicolor/48x48/apps/quillmere-demo.png"})
                  .exit_status,
              0);
    const auto marker = dir.file("started");
    // The quoted argument stays one word: a shell would have run the "; touch" part.
    std::ofstream(data + "/applications/test.quillmere.Demo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Quillmere Demo\nIcon=quillmere-demo\n"
           "Exec=/usr/bin/touch \"" << marker << "\" \"" << dir.file("x; touch ") << marker << ".shell\"\n";

    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dir.file("none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-test-bus", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    int argc = 1;
    char name[] = "app_catalog_test";
    char* argv[] = {name, nullptr};
    QGuiApplication qt(argc, argv);

    AppCatalog catalog(systemAppSources(nullptr));
    auto listing = catalog.apps();
    ASSERT_EQ(listing.apps.size(), 1u);
    const auto& demo = listing.apps[0];
    EXPECT_EQ(demo.bundleID, "test.quillmere.Demo");
    EXPECT_EQ(demo.name, "Quillmere Demo");
    ASSERT_TRUE(demo.iconHash);
    const auto png = listing.icons.at(*demo.iconHash);
    const auto pngPath = dir.file("icon.png");
    std::ofstream(pngPath, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    auto identified = test::run({"identify", pngPath});
    EXPECT_NE(identified.output.find("PNG 64x64"), std::string::npos) << identified.output;
    auto sum = test::run({"sha256sum", pngPath});
    EXPECT_EQ(sum.output.substr(0, 16), *demo.iconHash);

    EXPECT_FALSE(catalog.open("../x"));
    EXPECT_FALSE(catalog.open("test.quillmere.Other"));
    EXPECT_TRUE(catalog.open("test.quillmere.Demo"));
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(marker + ".shell"));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a launched child was left for us to reap";
}

}  // namespace
}  // namespace qm::host

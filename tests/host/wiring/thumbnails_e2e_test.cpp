// The displays' thumbnails through the host driver and the scripted phone on an Xvfb screen of
// its own: one picture of the 1280x720 screen as a 320x180 JPEG soon after the phone asks,
// nothing more while the screen stays still, one more when the background changes colour.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "kit/coding/base64.h"

namespace qm::test {
namespace {

class ThumbnailsEndToEnd : public HostEndToEnd {
protected:
    void send(const json& message) { phone->command({{"op", "send"}, {"message", message}}); }

    // The JPEG of the thumbnails message's only entry, written to a file; empty when it has none.
    std::string jpegOf(const json& received, const std::string& name) {
        const auto& list = received["message"]["thumbnails"]["_0"];
        if (list.size() != 1) return {};
        EXPECT_EQ(list[0]["displayID"].get<std::uint32_t>(), display);
        auto bytes = coding::base64Decode(list[0]["jpeg"].get<std::string>());
        if (!bytes) return {};
        const auto path = seeds.file(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        return path;
    }

    std::unique_ptr<HostDisplay> screen;
    std::unique_ptr<LineProcess> driver;
    std::unique_ptr<Phone> phone;
    std::uint32_t display = 0;
};

TEST_F(ThumbnailsEndToEnd, AStillScreenIsPicturedOnceAndAgainWhenItChanges) {
    for (const char* program : {"Xvfb", "openbox", "xsetroot", "identify"}) QM_REQUIRE_PROGRAM(program);
    screen = std::make_unique<HostDisplay>("1280x720x24");
    if (!screen->unavailable.empty()) GTEST_SKIP() << screen->unavailable;
    screen->run("xsetroot -solid '#3366cc'");
    net->display = screen->name;
    driver = startDriver();
    phone = std::make_unique<Phone>(net->lan);
    ASSERT_FALSE(pair(*driver, *phone, makeSeed(seeds, "pocket", 5), "Pocket", "screen").empty());
    auto welcome = phone->await("received", "welcome", 20s);
    ASSERT_TRUE(welcome) << phone->transcript();
    display = (*welcome)["message"]["welcome"]["displays"][0]["id"].get<std::uint32_t>();

    const auto asked = std::chrono::steady_clock::now();
    send({{"watchThumbnails", {{"_0", true}}}});
    auto first = phone->await("received", "thumbnails", 10s);
    ASSERT_TRUE(first) << phone->transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    const auto firstPath = jpegOf(*first, "first.jpg");
    ASSERT_FALSE(firstPath.empty()) << first->dump().substr(0, 300);
    auto size = run({"identify", "-format", "%m %wx%h", firstPath});
    EXPECT_EQ(size.output, "JPEG 320x180");

    // A still screen: nothing more.
    EXPECT_FALSE(phone->await("received", "thumbnails", 3s));

    // A red background: one more, with another picture.
    screen->run("xsetroot -solid red");
    auto second = phone->await("received", "thumbnails", 10s);
    ASSERT_TRUE(second) << phone->transcript();
    const auto secondPath = jpegOf(*second, "second.jpg");
    ASSERT_FALSE(secondPath.empty());
    EXPECT_NE(readAll(firstPath), readAll(secondPath));
    auto colour = run({"convert", secondPath, "-resize", "1x1!", "-format", "%[fx:int(255*r)] %[fx:int(255*b)]", "info:"});
    const auto red = std::stoi(colour.output.substr(0, colour.output.find(' ')));
    EXPECT_GT(red, 200) << colour.output;

    // Turned off: nothing more even when the screen changes.
    send({{"watchThumbnails", {{"_0", false}}}});
    send({{"ping", {{"_0", 3}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    screen->run("xsetroot -solid green");
    EXPECT_FALSE(phone->await("received", "thumbnails", 2500ms));
}

}  // namespace
}  // namespace qm::test

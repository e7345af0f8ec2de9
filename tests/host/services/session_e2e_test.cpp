// A phone's session through the host driver with its services installed, on a screen of its own.
#include "tests/host/server/host_e2e_fixture.h"

namespace qm::test {
namespace {

class ServicesEndToEnd : public HostEndToEnd {};

TEST_F(ServicesEndToEnd, APairedPhoneOnADisplayGetsItsSession) {
    HostDisplay display;
    if (!display.unavailable.empty()) GTEST_SKIP() << display.unavailable;
    net->display = display.name;
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto id = pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    phone.command({{"op", "send"}, {"message", {{"ping", {{"_0", 7}}}}}});
    const auto pong = phone.await("received", "pong");
    ASSERT_TRUE(pong) << phone.transcript();
    EXPECT_EQ((*pong)["message"]["pong"]["_0"], 7);
}

}  // namespace
}  // namespace qm::test

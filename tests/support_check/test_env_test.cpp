#include <gtest/gtest.h>

#include "tests/support/test_env.h"

// The namespace helpers every real-peer test rests on: a namespace comes up with loopback,
// two namespaces joined by veth reach each other, and everything is gone afterwards.
TEST(TestSupport, NamespacesJoinedByVethReachEachOther) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("ping");
    std::string a_name;
    {
        qm::test::NetNamespace a("a"), b("b");
        ASSERT_TRUE(a.ok() && b.ok());
        a_name = a.name();
        const auto link = qm::test::connect_namespaces(a, "10.199.0.1/24", b, "10.199.0.2/24");
        ASSERT_TRUE(link.ok);
        const auto ping = a.run({"ping", "-c", "1", "-W", "2", "10.199.0.2"});
        EXPECT_EQ(ping.exit_status, 0) << ping.output;
    }
    const auto list = qm::test::run({"ip", "netns", "list"});
    EXPECT_EQ(list.output.find(a_name), std::string::npos);
}

TEST(TestSupport, RunReportsExitStatusAndOutput) {
    const auto ok = qm::test::shell("echo hello; exit 3");
    EXPECT_EQ(ok.exit_status, 3);
    EXPECT_EQ(ok.output, "hello\n");
    const auto slow = qm::test::shell("sleep 5", std::chrono::milliseconds(100));
    EXPECT_EQ(slow.exit_status, -1);
}

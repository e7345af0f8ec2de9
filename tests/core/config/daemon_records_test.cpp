#include <gtest/gtest.h>

#include "core/config/daemon_records.h"

namespace qc = quillmere_net::config;

TEST(DaemonRecords, EmptyConfigurationHasEveryDefault) {
    auto r = qc::read_daemon_config("{}");
    ASSERT_TRUE(r.ok()) << r.error.text();
    const auto& c = *r.value;
    EXPECT_EQ(c.listen_port, 47200);
    EXPECT_EQ(c.score, 0u);
    EXPECT_EQ(c.role, "auto");
    EXPECT_FALSE(c.lighthouse || c.capable || c.relay_allowed || c.home_only || c.stun || c.map_port);
    EXPECT_FALSE(c.service);
    EXPECT_TRUE(c.peers.empty());
}

TEST(DaemonRecords, RefusalsAndSkippedKeys) {
    struct Case {
        std::string text;
        std::string result;
    };
    const Case cases[] = {
        {R"({"port":1,"peers":[{"name":"a","public_key":"k","port":2}]})", "ok"},
        {R"({"peers":[{"name":"a"}]})", "missing field `public_key` at line 1 column 22"},
        {R"({"peers":[{}]})", "missing field `name` at line 1 column 12"},
        {R"({"peers":[["a"]]})", "invalid length 1, expected struct PeerEntry with 10 elements at line 1 column 15"},
        {R"({"peers":[["a","k",false,null,false,[],null,false,null,false]]})", "ok"},
        {R"({"score":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"service":{"allowed":true}})", "missing field `at` at line 1 column 27"},
        {R"({"service":null,"relay_url":null,"router":null})", "ok"},
        {R"({"role":null})", "invalid type: unit value, expected a string at line 1 column 12"},
        {R"({"peers":[{"name":"a","public_key":"k","reach":null}]})", "ok"},
        {R"({"peers":[{"name":"a","public_key":"k","allow":null}]})", "invalid type: unit value, expected a sequence at line 1 column 51"},
    };
    for (const auto& c : cases) {
        auto r = qc::read_daemon_config(c.text);
        EXPECT_EQ(r.ok() ? "ok" : r.error.text(), c.result) << c.text;
    }
}

TEST(DaemonRecords, MemoriesAndKnocks) {
    auto paths = qc::read_remembered_paths(R"({"ab":{"addr":"1.2.3.4:5","seen":7,"x":1},"cd":{"addr":"[::1]:9","seen":1}})");
    ASSERT_TRUE(paths.ok()) << paths.error.text();
    EXPECT_EQ(paths.value->at("ab").seen, 7u);

    auto bad = qc::read_remembered_paths(R"({"ab":{"addr":"1.2.3.4","seen":7}})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error.text(), "invalid value: string \"1.2.3.4\", expected socket address at line 1 column 23");

    auto memory = qc::read_service_memory(R"({"learned":{"allowed":false,"at":5}})");
    ASSERT_TRUE(memory.ok());
    EXPECT_EQ(memory.value->learned->at, 5u);
    EXPECT_FALSE(qc::read_service_memory(R"({"learned":null})").value->learned);

    auto knocks = qc::read_knock_file(R"({"peers":{"p":{"candidates":["a"],"sent":1},"p":{"candidates":[],"sent":2}}})");
    ASSERT_TRUE(knocks.ok());
    EXPECT_EQ(knocks.value->peers.at("p").sent, 2u);
    EXPECT_TRUE(qc::read_knock_file("{}").value->peers.empty());
}

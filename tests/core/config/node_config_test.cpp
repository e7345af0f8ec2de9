#include <gtest/gtest.h>

#include <string>

#include "core/config/node_config.h"

namespace qc = quillmere_net::config;

namespace {

const std::string key64(64, 'a');

std::string with_key(const std::string& rest) {
    return R"({"private_key":")" + key64 + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

std::string error_of(const std::string& text) {
    auto r = qc::read_json_config(text);
    return r.ok() ? "ok" : r.error.text();
}

}  // namespace

struct RefusalCase {
    std::string text;
    std::string error;
};

class JsonConfigRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JsonConfigRefusals, ErrorTextAndPosition) {
    EXPECT_EQ(error_of(GetParam().text), GetParam().error) << GetParam().text;
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.text; }

INSTANTIATE_TEST_SUITE_P(
    Table, JsonConfigRefusals,
    ::testing::Values(
        RefusalCase{"", "EOF while parsing a value at line 1 column 0"},
        RefusalCase{"{}", "missing field `private_key` at line 1 column 2"},
        RefusalCase{"{\n  \"listen_port\": 1\n}", "missing field `private_key` at line 3 column 1"},
        RefusalCase{"5", "invalid type: integer `5`, expected struct JsonConfig at line 1 column 1"},
        RefusalCase{"[]", "invalid length 0, expected struct JsonConfig with 18 elements at line 1 column 2"},
        RefusalCase{R"({"port":1})",
                    "unknown field `port`, expected one of `private_key`, `listen_port`, `listen_address`, "
                    "`lighthouse`, `punch_timeout_ms`, `keepalive_ms`, `fast_keepalive_ms`, "
                    "`probe_interval_ms`, `punch_give_up_ms`, `stun_servers`, `stun_keepalive_ms`, "
                    "`streams`, `stream_buffer`, `listen_backlog`, `nat64_prefix`, `advertise`, "
                    "`stream_keep_alive_ms`, `stream_timeout_ms` at line 1 column 7"},
        RefusalCase{R"({"listen_port":1,"listen_port":1})", "duplicate field `listen_port` at line 1 column 30"},
        RefusalCase{R"({"listen_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 20"},
        RefusalCase{R"({"listen_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
        RefusalCase{R"({"listen_port":8080.0})", "invalid type: floating point `8080.0`, expected u16 at line 1 column 21"},
        RefusalCase{R"({"listen_port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 18"},
        RefusalCase{R"({"punch_timeout_ms":18446744073709551616})",
                    "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 40"},
        RefusalCase{R"({"lighthouse":null})", "invalid type: unit value, expected a boolean at line 1 column 18"},
        RefusalCase{R"({"advertise":null})", "invalid type: unit value, expected a sequence at line 1 column 17"},
        RefusalCase{R"({"stream_buffer":"x"})", "invalid type: string \"x\", expected usize at line 1 column 20"},
        RefusalCase{R"({"stun_servers":[1]})", "invalid type: integer `1`, expected a string at line 1 column 18"},
        RefusalCase{R"({"private_key":{}})", "invalid type: map, expected a string at line 1 column 15"},
        RefusalCase{R"({"private_key":"k"} {})", "trailing characters at line 1 column 21"},
        RefusalCase{R"(["k",1,null,true,null,null,null,null,null,null,null,true,null,null,null,[],null,null,5])",
                    "trailing characters at line 1 column 86"},
        RefusalCase{R"(["k",])", "trailing comma at line 1 column 6"},
        RefusalCase{R"({"private_key":"k",})", "trailing comma at line 1 column 20"},
        RefusalCase{R"({"private_key" "k"})", "expected `:` at line 1 column 16"},
        RefusalCase{R"({"private_key":"k" "x"})", "expected `,` or `}` at line 1 column 20"},
        RefusalCase{R"({1:2})", "key must be a string at line 1 column 2"},
        RefusalCase{R"({"private_key":"k)", "EOF while parsing a string at line 1 column 17"},
        RefusalCase{R"({"private_key":"k")", "EOF while parsing an object at line 1 column 18"},
        RefusalCase{R"({"private_key":"\q"})", "invalid escape at line 1 column 18"},
        RefusalCase{R"({"private_key":tru})", "expected ident at line 1 column 19"},
        RefusalCase{R"({"private_key":x})", "expected value at line 1 column 16"},
        RefusalCase{R"({"listen_port":01})", "invalid number at line 1 column 17"},
        RefusalCase{R"({"listen_port":1.})", "invalid number at line 1 column 18"},
        RefusalCase{R"({"punch_timeout_ms":1e999})", "number out of range at line 1 column 25"},
        RefusalCase{"{\"private_key\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        RefusalCase{R"({"private_key":"\ud800"})", "unexpected end of hex escape at line 1 column 23"},
        RefusalCase{R"({"private_key":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 22"},
        RefusalCase{R"({"advertise":["1.2.3.4:5"],"advertise":[]})", "duplicate field `advertise` at line 1 column 38"}));

TEST(JsonConfigReader, OnlyKeyReadsWithDefaults) {
    auto r = qc::read_json_config(R"({"private_key":"k"})" "  \n");
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value->private_key, "k");
    EXPECT_EQ(r.value->listen_port, 0);
    EXPECT_FALSE(r.value->lighthouse);
    EXPECT_TRUE(r.value->streams);
    EXPECT_TRUE(r.value->advertise.empty());
    EXPECT_FALSE(r.value->listen_address);
    EXPECT_FALSE(r.value->stun_servers);
    EXPECT_FALSE(r.value->stream_buffer);
}

TEST(JsonConfigReader, NullReadsAsAbsentAndArrayFormFillsInOrder) {
    auto r = qc::read_json_config(R"({"private_key":"k","listen_address":null,"streams":false})");
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_FALSE(r.value->listen_address);
    EXPECT_FALSE(r.value->streams);

    auto a = qc::read_json_config(R"(["k"])");
    ASSERT_TRUE(a.ok()) << a.error.text();
    EXPECT_EQ(a.value->private_key, "k");

    auto b = qc::read_json_config(R"(["k", 7, "::", true])");
    ASSERT_TRUE(b.ok()) << b.error.text();
    EXPECT_EQ(b.value->listen_port, 7);
    EXPECT_EQ(*b.value->listen_address, "::");
    EXPECT_TRUE(b.value->lighthouse);
}

TEST(JsonConfigReader, EscapesAndUnicode) {
    auto r = qc::read_json_config(R"({"private_key":"a\"\\\/\n\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value->private_key, "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(NodeConfig, OnlyPrivateKeyGivesEveryDefault) {
    auto b = qc::config_from_json(with_key(""));
    ASSERT_TRUE(b);
    const auto& c = b->config;
    EXPECT_FALSE(c.listen.v6);
    EXPECT_EQ(c.listen.port, 0);
    ASSERT_TRUE(c.streams);
    EXPECT_EQ(c.streams->buffer, 1'048'576u);
    EXPECT_EQ(c.streams->backlog, 2u);
    EXPECT_EQ(c.keepalive.count(), 25'000);
    EXPECT_EQ(c.punch_timeout.count(), 3'000);
    EXPECT_EQ(c.stun_keepalive.count(), 25'000);
    EXPECT_EQ(c.lighthouses, 3u);
    EXPECT_TRUE(c.fresh_ports);
    EXPECT_TRUE(c.stun_servers.empty());
    ASSERT_EQ(b->stun_names.size(), 2u);
    EXPECT_NE(b->stun_names[0].find(":3478"), std::string::npos);
    EXPECT_NE(b->stun_names[1].find(":19302"), std::string::npos);
    EXPECT_EQ(c.private_key.bytes()[0], 0xaa);
}

TEST(NodeConfig, PrivateKeyMustBe64HexAfterTrimming) {
    EXPECT_TRUE(qc::config_from_json(R"({"private_key":"  )" + std::string(64, 'F') + "\\n\"}"));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        EXPECT_FALSE(qc::config_from_json(R"({"private_key":")" + bad + "\"}")) << bad;
    }
}

TEST(NodeConfig, ClampsAndFloors) {
    struct Case {
        std::string rest;
        long keepalive, buffer, backlog;
    };
    for (const auto& k : {Case{R"("keepalive_ms":5,"stream_buffer":1,"listen_backlog":0)", 100, 16'384, 1},
                          Case{R"("keepalive_ms":100,"stream_buffer":16385,"listen_backlog":40)", 100, 16'385, 32},
                          Case{R"("keepalive_ms":101,"stream_buffer":100000000)", 101, 16'777'216, 2}}) {
        auto b = qc::config_from_json(with_key(k.rest));
        ASSERT_TRUE(b) << k.rest;
        EXPECT_EQ(b->config.keepalive.count(), k.keepalive) << k.rest;
        EXPECT_EQ(static_cast<long>(b->config.streams->buffer), k.buffer) << k.rest;
        EXPECT_EQ(static_cast<long>(b->config.streams->backlog), k.backlog) << k.rest;
    }
    auto b = qc::config_from_json(with_key(R"("fast_keepalive_ms":1,"probe_interval_ms":1,"stun_keepalive_ms":1,"punch_timeout_ms":0)"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->config.fast_keepalive.count(), 50);
    EXPECT_EQ(b->config.probe_interval.count(), 10);
    EXPECT_EQ(b->config.stun_keepalive.count(), 1000);
    EXPECT_EQ(b->config.punch_timeout.count(), 0);
}

TEST(NodeConfig, StreamsOffIgnoresStreamValues) {
    auto b = qc::config_from_json(with_key(R"("streams":false,"stream_buffer":1)"));
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->config.streams);
}

TEST(NodeConfig, StunServersSplitIntoAddressesAndNames) {
    auto none = qc::config_from_json(with_key(R"("stun_servers":[])"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->stun_names.empty());
    EXPECT_TRUE(none->config.stun_servers.empty());

    auto b = qc::config_from_json(with_key(R"("stun_servers":["127.0.0.1:3478","stun.example:3478","[::1]:19302"])"));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->config.stun_servers.size(), 2u);
    EXPECT_EQ(b->config.stun_servers[0].text(), "127.0.0.1:3478");
    EXPECT_EQ(b->config.stun_servers[1].text(), "[::1]:19302");
    EXPECT_EQ(b->stun_names, std::vector<std::string>{"stun.example:3478"});
}

TEST(NodeConfig, AddressesAndPrefixRefusals) {
    auto v6 = qc::config_from_json(with_key(R"("listen_address":"::","listen_port":4000)"));
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->config.listen.v6);
    EXPECT_EQ(v6->config.listen.port, 4000);

    EXPECT_FALSE(qc::config_from_json(with_key(R"("listen_address":"host")")));
    EXPECT_FALSE(qc::config_from_json(with_key(R"("advertise":["1.2.3.4"])")));
    EXPECT_FALSE(qc::config_from_json(with_key(R"("nat64_prefix":"1.2.3.4")")));
    auto ok = qc::config_from_json(with_key(R"("advertise":["1.2.3.4:5"],"nat64_prefix":"64:ff9b::")"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->config.advertise.size(), 1u);
    EXPECT_TRUE(ok->config.nat64_prefix);
    EXPECT_FALSE(qc::config_from_json("{}"));
}

TEST(NodeConfig, FixedConfiguration) {
    std::array<std::uint8_t, 32> key{};
    key[0] = 9;
    auto a = qc::fixed_config(key, 5000, true, 0);
    EXPECT_EQ(a.config.punch_timeout.count(), 3'000);
    EXPECT_EQ(a.config.listen.port, 5000);
    EXPECT_TRUE(a.config.lighthouse);
    EXPECT_FALSE(a.config.streams);
    EXPECT_TRUE(a.stun_names.empty());
    EXPECT_EQ(qc::fixed_config(key, 0, false, 2500).config.punch_timeout.count(), 2'500);
}

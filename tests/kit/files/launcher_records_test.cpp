#include "kit/wire/launcher_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/files/file_chunk.h"
#include "kit/files/saved_mac.h"
#include "kit/wire/scroll_phase.h"

namespace qm::files {
namespace {

AppIcon icon(std::size_t size) { return AppIcon{std::to_string(size), std::vector<std::uint8_t>(size, 1)}; }

std::vector<std::size_t> batchSizes(const std::vector<std::size_t>& sizes, std::size_t limit) {
    std::vector<AppIcon> icons;
    for (auto s : sizes) icons.push_back(icon(s));
    std::vector<std::size_t> out;
    for (const auto& batch : LauncherLimits::batches(icons, limit)) out.push_back(batch.size());
    return out;
}

TEST(WireLauncherBatches, KeepOrderAndLimit) {
    const auto limit = LauncherLimits::iconBatchBytes;
    EXPECT_TRUE(batchSizes({}, limit).empty());
    EXPECT_EQ(batchSizes({70000}, limit), std::vector<std::size_t>{1});
    EXPECT_EQ(batchSizes({40000, 40000}, limit), (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(batchSizes({30000, 35536, 1}, limit), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(batchSizes({10, 70000, 10, 10}, limit), (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(batchSizes({0, 0}, 0), (std::vector<std::size_t>{2}));
}

TEST(WireLauncherTruncate, KeepsTheEnd) {
    std::vector<std::uint8_t> data(70000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    auto [cut, truncated] = LauncherLimits::truncateOutput(data, LauncherLimits::scriptOutputBytes);
    EXPECT_TRUE(truncated);
    ASSERT_EQ(cut.size(), 65536u);
    EXPECT_EQ(cut.front(), data[70000 - 65536]);
    auto [same, flag] = LauncherLimits::truncateOutput(std::span(data).first(65536), 65536);
    EXPECT_FALSE(flag);
    EXPECT_EQ(same.size(), 65536u);
}

TEST(WireMenuEntry, DerivedIdTitleAndParents) {
    struct Case {
        std::vector<std::string> path;
        std::vector<std::int64_t> indexPath;
        std::string id, title, parents;
    };
    const Case cases[] = {
        {{"File", "Export", "PDF\u2026"}, {3, 12, 1}, "3.12.1", "PDF\u2026", "File \u203A Export"},
        {{"Edit"}, {2}, "2", "Edit", ""},
        {{}, {}, "", "", ""},
        {{"A", "B", "C", "D"}, {1, 0, 0, 13}, "1.0.0.13", "D", "A \u203A B \u203A C"},
    };
    for (const auto& c : cases) {
        const MenuEntry entry{c.path, c.indexPath, std::nullopt, true};
        EXPECT_EQ(entry.id(), c.id);
        EXPECT_EQ(entry.title(), c.title);
        EXPECT_EQ(entry.parents(), c.parents);
    }
    EXPECT_EQ(std::string("File \u203A Export"), "File \xE2\x80\xBA Export");
    EXPECT_EQ(LauncherLimits::maxMenuItems, 2000u);
}

TEST(WireFileChunk, IdThenBigEndianOffsetThenTheData) {
    auto id = *coding::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    auto h = FileSender::header(id, 0x0102030405060708ull);
    EXPECT_EQ(h[0], 0x00);
    EXPECT_EQ(h[15], 0xFF);
    EXPECT_EQ(h[16], 0x01);
    EXPECT_EQ(h[23], 0x08);

    const std::vector<std::uint8_t> data(FileChunk::maxData, 7);
    const auto record = FileChunk{id, 0x0102030405060708ull, data}.serialize();
    ASSERT_EQ(record.size(), FileChunk::headerSize + FileChunk::maxData);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), record.begin()));
    const auto parsed = FileChunk::parse(record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, id);
    EXPECT_EQ(parsed->offset, 0x0102030405060708ull);
    EXPECT_TRUE(std::ranges::equal(parsed->data, data));

    // A head alone, a cut head and one data byte too many are no chunk; the id of a head alone
    // still reads.
    for (const std::size_t size : {std::size_t{0}, std::size_t{23}, FileChunk::headerSize,
                                   FileChunk::headerSize + FileChunk::maxData + 1}) {
        std::vector<std::uint8_t> bytes(size, 0);
        std::copy_n(record.begin(), std::min(size, record.size()), bytes.begin());
        EXPECT_FALSE(FileChunk::parse(bytes)) << size;
        EXPECT_EQ(FileSender::chunkID(bytes).has_value(), size >= FileChunk::headerSize) << size;
    }
    EXPECT_EQ(FileChunk::parse(std::span(record).first(25))->data.size(), 1u);
}

TEST(WireSavedMac, RoundTripsWithAndWithoutOptionals) {
    SavedMac mac;
    mac.id = coding::Uuid::random();
    mac.name = "Studio";
    mac.mode = ConnectionMode::quickConnect;
    mac.address = "10.0.0.2";
    mac.port = 47020;
    auto bare = coding::encode(mac);
    ASSERT_TRUE(bare);
    EXPECT_EQ(*coding::decode<SavedMac>(*bare), mac);
    mac.lastPermissions = wire::DevicePermissions::networkOnly();
    mac.remoteEndpoints = std::vector<reach::ReachableEndpoint>{{"h", 1, reach::ReachableEndpoint::Kind::mapped}};
    mac.sshPort = 22;
    auto full = coding::encode(mac);
    ASSERT_TRUE(full);
    EXPECT_EQ(*coding::decode<SavedMac>(*full), mac);
}

TEST(WireTrackpadGestures, AllNineRequiredAndNoneWithTheTouchpadOff) {
    input::TrackpadGestures fallback;
    fallback.threeFingerHorizontal = input::TrackpadGestures::Horizontal::spaces;
    fallback.threeFingerDrag = true;
    EXPECT_EQ(input::TrackpadGestures::forTouchpad(fallback, true), fallback);
    EXPECT_EQ(input::TrackpadGestures::forTouchpad(fallback, false), input::TrackpadGestures{});
    auto json = coding::encode(fallback);
    std::string text(json->begin(), json->end());
    EXPECT_EQ(*coding::decode<input::TrackpadGestures>(*json), fallback);
    auto missing = text;
    missing.erase(missing.find("\"threeFingerDrag\":true"), std::string("\"threeFingerDrag\":true").size());
    if (missing[missing.size() - 2] == ',') missing.erase(missing.size() - 2, 1);
    EXPECT_FALSE(coding::decode<input::TrackpadGestures>(coding::Bytes(missing.begin(), missing.end()))) << missing;
}

}  // namespace
}  // namespace qm::files

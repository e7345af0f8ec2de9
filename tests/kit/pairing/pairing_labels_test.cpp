/*
 * Scans the source tree as raw bytes and checks that the pairing texts differ from each other and
 * that each occurs at one place only, in the constants header. The test first cuts and collects
 * the texts, then records a path for every hit, and last judges the hits. Test sources are
 * searched too, so quoting one of the texts here would make it fail.
 */
#include "constants/pairing_labels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "tests/support/checkout_dirs.h"

namespace qm::constants {
namespace {

// Each fixed text is written exactly once in the sources, so no second copy can drift from it.
TEST(PairingLabels, EachTextIsWrittenOnceInTheSources) {
    const std::string_view texts[] = {invite_enrollment_label, roster_base_context, roster_entry_context,
                                      roster_key_change_context, roster_card_context,
                                      administrator_invite_context};
    std::set<std::string> distinct;
    // A text is cut at its first NUL because an escape such as \0 is not a NUL byte in the file.
    // Without a NUL, find returns npos and the whole text stays.
    for (auto text : texts) distinct.insert(std::string(text.substr(0, text.find('\0'))));
    EXPECT_EQ(distinct.size(), std::size(texts));

    std::map<std::string, std::vector<std::string>> places;
    const std::filesystem::path top = qm::test::sourceDir();
    for (const char* area : {"constants", "core", "daemon", "kit", "host", "platform", "relay", "file_manager", "tests", "fuzz",
                             "bench", "scripts"}) {
        if (!std::filesystem::exists(top / area)) continue;
        for (const auto& item : std::filesystem::recursive_directory_iterator(top / area)) {
            if (!item.is_regular_file()) continue;
            std::ifstream file(item.path(), std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            for (const auto& text : distinct)
                for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1))
                    places[text].push_back(std::filesystem::relative(item.path(), top).string());
        }
    }
    for (const auto& text : distinct) {
        // This must stop the test on zero hits, because the next line reads element 0.
        ASSERT_EQ(places[text].size(), 1u) << text;
        EXPECT_EQ(places[text][0], "constants/pairing_labels.h");
    }
}

}  // namespace
}  // namespace qm::constants

// The clipboard offers as the clipboard keeps them: the selection's types are its offer's, each
// once and no more than the limit, our own type taken out and telling that the selection is ours;
// a type of an offer never announced, or one forgotten, goes nowhere.
#include "platform/wayland/clipboard_offers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::platform_wayland {
namespace {

TEST(ClipboardOffers, TheSelectionHasItsOffersTypesOnceWithinTheLimitAndOursTakenOut) {
    using Types = std::vector<std::string>;
    constexpr const char* own = "application/x-quillmere-selection";
    ClipboardOffers<int> offers;
    offers.announced(1);
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "text/plain;charset=utf-8", own})
        offers.type(1, type);
    offers.type(1, nullptr);
    offers.type(7, "image/png");  // never announced
    offers.announced(2);
    for (int i = 0; i < 100; ++i) offers.type(2, ("type/" + std::to_string(i)).c_str());
    offers.announced(3);
    offers.type(3, "TEXT");
    EXPECT_TRUE(offers.forget(3));  // the primary selection's
    EXPECT_FALSE(offers.forget(3));

    const auto ours = offers.select(1, own);
    EXPECT_EQ(ours.types, (Types{"text/plain;charset=utf-8", "text/plain"}));
    EXPECT_TRUE(ours.ours);
    const auto many = offers.select(2, own);
    EXPECT_EQ(many.types.size(), ClipboardOffers<int>::typeLimit);
    EXPECT_EQ(many.types.back(), "type/63");
    EXPECT_FALSE(many.ours);
    // Selected once, an offer is no longer kept; none, or one unknown, has no types.
    EXPECT_TRUE(offers.select(1, own).types.empty());
    EXPECT_TRUE(offers.select(0, own).types.empty());
    EXPECT_TRUE(offers.select(7, own).types.empty());
    EXPECT_EQ(offers.size(), 0u);

    offers.announced(4);
    offers.announced(5);
    std::vector<int> destroyed;
    offers.clear([&](int offer) { destroyed.push_back(offer); });
    EXPECT_EQ(destroyed, (std::vector<int>{4, 5}));
    EXPECT_EQ(offers.size(), 0u);
}

}  // namespace
}  // namespace qm::platform_wayland

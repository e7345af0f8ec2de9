#include <gtest/gtest.h>

#include "tests/core/capi/grant_book_c.h"

TEST(GrantBookC, OpenFoundIssueReadOfferRemoveExpire) {
    EXPECT_TRUE(grant_book_c_scenario()) << grant_book_c_failure();
}

TEST(KeysC, ConversionsAndVectors) { EXPECT_TRUE(keys_c_scenario()); }

/*
 * Checks that the product version constant holds exactly the expected text.
 */
#include <gtest/gtest.h>

#include "manager/core/Application.h"

TEST(Smoke, ProductTexts) {
    EXPECT_STREQ(kProductVersion, "3.1.26.1");
}

/*
 * Checks getBuiltInImage: each listed name must decode to a square image of the stated side with
 * an alpha channel. Unknown names, a name differing only in case, and non-image resources must
 * give an invalid image.
 */
#include <gtest/gtest.h>

#include "manager/gui/BuiltInIcon.h"

TEST(BuiltInImage, EveryImageDecodesAtItsSize) {
    struct {
        const char* name;
        int pixels;
    } images[] = {{"usb.png", 128},           {"usb_vert3.png", 128},    {"bullet_green.png", 16},
                  {"smartcard.png", 16},      {"sign-error-icon.png", 24}, {"lock-green.png", 16},
                  {"question-mark-48.png", 48}, {"info-icon-48.png", 48},  {"usb-linux-7.png", 128}};
    for (const auto& i : images) {
        const wxImage image = getBuiltInImage(i.name);
        // ASSERT stops this run before the size checks read an image that failed to decode.
        ASSERT_TRUE(image.IsOk()) << i.name;
        EXPECT_EQ(image.GetWidth(), i.pixels) << i.name;
        EXPECT_EQ(image.GetHeight(), i.pixels) << i.name;
        EXPECT_TRUE(image.HasAlpha()) << i.name;
    }
}

TEST(BuiltInImage, NamesOutsideTheTableAndNonImagesGiveNothing) {
    EXPECT_FALSE(getBuiltInImage("missing.png").IsOk());
    // Differs from "usb.png" only in case, so lookup must be case-sensitive.
    EXPECT_FALSE(getBuiltInImage("Usb.png").IsOk());
    EXPECT_FALSE(getBuiltInImage("UserInterface.xrc").IsOk());
    EXPECT_FALSE(getBuiltInImage("language.txt").IsOk());  // holds characters above 255
    EXPECT_FALSE(getBuiltInImage("license.txt").IsOk());
}

/*
 * Checks that a 16-byte id encodes to padded base64 and that decoding returns the number of bytes
 * written, or -1 when the text does not fit the room given, uses a character outside the alphabet,
 * places padding wrongly, contains white space or ends in an incomplete four-character group.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "manager/events/Base64Id.h"

TEST(Base64Id, EncodesSixteenBytesAndDecodesStrictly) {
    uint8_t id[16];
    for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(encodeBase64Id(id), "AAECAwQFBgcICQoLDA0ODw==");

    uint8_t out[16] = {};
    EXPECT_EQ(decodeBase64Id("AAECAwQFBgcICQoLDA0ODw==", out, sizeof out), 16);
    EXPECT_EQ(std::memcmp(out, id, 16), 0);

    uint8_t v4[4] = {};
    EXPECT_EQ(decodeBase64Id("wKgBAQ==", v4, sizeof v4), 4);
    EXPECT_EQ(v4[0], 192);
    EXPECT_EQ(v4[3], 1);

    uint8_t guard[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    struct {
        const char* text;
        size_t room;
    } failures[] = {
        {"AAECAwQFBgcICQoLDA0ODw==", 4},  // does not fit
        {"AAEC*wQF", 8},                  // outside the alphabet
        {"AA=CAwQF", 8},                  // misplaced padding
        {"AAEC AwQF", 8},                 // white space is not allowed either
        {"AAECAw", 8},                    // incomplete group
    };
    for (const auto& f : failures) EXPECT_EQ(decodeBase64Id(f.text, guard, f.room), -1) << f.text;
    // Index 4 lies just past the 4-byte room of the too-long case, so a failed decode must not
    // spill beyond the room it was given.
    EXPECT_EQ(guard[4], 0xAA);  // nothing written past the room given
    EXPECT_EQ(decodeBase64Id("AAAA", nullptr, 0), -1);
}

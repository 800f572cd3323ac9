/*
 * Verifies the table of built-in files and getBuiltInFile. The table must list the expected names
 * in order, with their kinds and non-empty sizes. Each image must come back as text whose
 * characters are its stored bytes, and must be a square PNG of the listed size. Lookups need the
 * exact name, and the licence and the interface document must have the expected content and line
 * form.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstring>
#include <string>

#include "manager/core/BuiltInFiles.h"
#include "manager/resources/BuiltInFileTable.h"

namespace {

// One expected entry; kTable must match kBuiltInFiles position by position, and pixels is both the
// width and the height checked in the PNG header.
struct Expected {
    const char* name;
    int pixels;  // 0: not an image
    BuiltInFileKind kind;
};

const Expected kTable[] = {
    {"UserInterface.xrc", 0, BuiltInFileKind::ByteText}, {"language.txt", 0, BuiltInFileKind::Utf8Text},
    {"license.txt", 0, BuiltInFileKind::Utf8Text},       {"usb.png", 128, BuiltInFileKind::ByteText},
    {"usb_vert1.png", 128, BuiltInFileKind::ByteText},   {"usb_vert2.png", 128, BuiltInFileKind::ByteText},
    {"usb_vert3.png", 128, BuiltInFileKind::ByteText},   {"bullet_red.png", 16, BuiltInFileKind::ByteText},
    {"bullet_orange.png", 16, BuiltInFileKind::ByteText}, {"bullet_green.png", 16, BuiltInFileKind::ByteText},
    {"lock_yellow.png", 16, BuiltInFileKind::ByteText},  {"question.png", 16, BuiltInFileKind::ByteText},
    {"webcam.png", 16, BuiltInFileKind::ByteText},       {"iphone.png", 16, BuiltInFileKind::ByteText},
    {"mass_storage.png", 16, BuiltInFileKind::ByteText}, {"printer.png", 16, BuiltInFileKind::ByteText},
    {"bluetooth.png", 16, BuiltInFileKind::ByteText},    {"keyboard.png", 16, BuiltInFileKind::ByteText},
    {"mouse.png", 16, BuiltInFileKind::ByteText},        {"connect.png", 16, BuiltInFileKind::ByteText},
    {"audio.png", 16, BuiltInFileKind::ByteText},        {"monitor_link.png", 16, BuiltInFileKind::ByteText},
    {"smartcard.png", 16, BuiltInFileKind::ByteText},    {"sign-error-icon.png", 24, BuiltInFileKind::ByteText},
    {"sign-warning-icon.png", 24, BuiltInFileKind::ByteText}, {"sign-info-icon.png", 24, BuiltInFileKind::ByteText},
    {"group.png", 16, BuiltInFileKind::ByteText},        {"red-cross.png", 16, BuiltInFileKind::ByteText},
    {"lock-green.png", 16, BuiltInFileKind::ByteText},   {"question-mark-48.png", 48, BuiltInFileKind::ByteText},
    {"info-icon-48.png", 48, BuiltInFileKind::ByteText}, {"usb-linux-1.png", 128, BuiltInFileKind::ByteText},
    {"usb-linux-2.png", 128, BuiltInFileKind::ByteText}, {"usb-linux-3.png", 128, BuiltInFileKind::ByteText},
    {"usb-linux-4.png", 128, BuiltInFileKind::ByteText}, {"usb-linux-5.png", 128, BuiltInFileKind::ByteText},
    {"usb-linux-6.png", 128, BuiltInFileKind::ByteText}, {"usb-linux-7.png", 128, BuiltInFileKind::ByteText},
};

// PNG header fields are stored most significant byte first, so the four bytes are combined in that
// order; for 00 00 00 80 this gives 128.
uint32_t bigEndian32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

TEST(BuiltInFiles, TableHoldsEveryFileInOrderWithItsKind) {
    // Checking the count first keeps the loop below from reading past the end of kTable.
    ASSERT_EQ(kBuiltInFileCount, std::size(kTable));
    for (size_t i = 0; i < kBuiltInFileCount; ++i) {
        EXPECT_STREQ(kBuiltInFiles[i].name, kTable[i].name) << i;
        EXPECT_EQ(kBuiltInFiles[i].kind, kTable[i].kind) << kTable[i].name;
        EXPECT_GT(kBuiltInFiles[i].size, 0u) << kTable[i].name;
    }
}

TEST(BuiltInFiles, ImagesRoundTripAsByteTextAndArePngsOfTheirSize) {
    for (const auto& e : kTable) {
        if (!e.pixels) continue;
        SCOPED_TRACE(e.name);
        const wxString text = getBuiltInFile(e.name);
        // A ByteText file holds one character per byte, so converting back with ISO-8859-1 should
        // give exactly the stored bytes.
        const wxCharBuffer bytes = text.mb_str(wxConvISO8859_1);
        const BuiltInFileEntry* entry = nullptr;
        for (size_t i = 0; i < kBuiltInFileCount; ++i)
            if (std::strcmp(kBuiltInFiles[i].name, e.name) == 0) entry = &kBuiltInFiles[i];
        ASSERT_TRUE(entry);
        ASSERT_EQ(bytes.length(), entry->size);
        EXPECT_EQ(std::memcmp(bytes.data(), entry->data, entry->size), 0);
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        // The signature takes 8 bytes and the IHDR chunk's length field 4 more, so the chunk type
        // sits at 12, and width and height at 16 and 20, ending at byte 24.
        ASSERT_GE(bytes.length(), 24u);
        EXPECT_EQ(std::memcmp(p, "\x89PNG\r\n\x1a\n", 8), 0);
        EXPECT_EQ(std::memcmp(p + 12, "IHDR", 4), 0);
        EXPECT_EQ(bigEndian32(p + 16), uint32_t(e.pixels));
        EXPECT_EQ(bigEndian32(p + 20), uint32_t(e.pixels));
    }
}

TEST(BuiltInFiles, NamesMatchExactly) {
    EXPECT_TRUE(getBuiltInFile("language.txt").StartsWith("EN-US\n"));
    // Lookups compare the whole name, case included: another case, an empty name or a relative
    // path gives an empty string.
    EXPECT_TRUE(getBuiltInFile("Language.txt").empty());
    EXPECT_TRUE(getBuiltInFile("usb.PNG").empty());
    EXPECT_TRUE(getBuiltInFile("").empty());
    EXPECT_TRUE(getBuiltInFile("../language.txt").empty());
}

TEST(BuiltInFiles, LicenceNamesTheThirdPartyLicences) {
    const wxString licence = getBuiltInFile("license.txt");
    EXPECT_TRUE(licence.Contains("LZ4"));
    EXPECT_TRUE(licence.Contains("OpenSSL"));
    // Find gives the first position of each name, so the licence must mention LZ4 before OpenSSL.
    EXPECT_LT(licence.Find("LZ4"), licence.Find("OpenSSL"));
}

TEST(BuiltInFiles, XrcDocumentIsAsciiXmlWithCrLfLines) {
    const wxString xrc = getBuiltInFile("UserInterface.xrc");
    ASSERT_FALSE(xrc.empty());
    // Every character must be ASCII, and each line feed must follow a carriage return, so a line
    // feed at position 0 also fails.
    for (wxUniChar c : xrc) ASSERT_LT(c.GetValue(), 128u);
    const std::string text = xrc.ToStdString();
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
        }
    tinyxml2::XMLDocument doc;
    // Passing the size parses the whole text as XML; the root element must be resource, as XRC
    // documents use.
    ASSERT_EQ(doc.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS);
    ASSERT_TRUE(doc.RootElement());
    EXPECT_STREQ(doc.RootElement()->Name(), "resource");
}

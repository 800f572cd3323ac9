// The ZIP writer against two independent readers (unzip -t and Python's zipfile):
// every archive must open in both, with the data, sizes and CRC-32 of each entry
// and local headers that agree with the central directory.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "manager/core/ZipWriter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"

namespace {

struct Content {
    std::string name;        // as given to the writer
    std::string storedName;  // as the archive must hold it
    std::string data;
    std::vector<size_t> writes;  // lengths of the successive writes (empty: one write)
};

uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string randomBytes(size_t n) {
    std::mt19937 generator(11);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(generator());
    return s;
}

std::string repeatedText(size_t n) {
    const std::string line = "hub 7 device 1201 in use by this machine, port 3, speed high\r\n";
    std::string s;
    while (s.size() < n) s += line;
    s.resize(n);
    return s;
}

// Writes the entries with the given level; false when any call failed.
bool writeArchive(const std::string& path, int level, const std::vector<Content>& entries) {
    ZipArchive* zip = zipOpen(path.c_str(), level, 'w');
    if (!zip) return false;
    bool ok = true;
    for (const Content& c : entries) {
        ok = zipEntryOpen(zip, c.name.c_str()) == 0 && ok;
        size_t at = 0;
        std::vector<size_t> writes = c.writes.empty() ? std::vector<size_t>{c.data.size()} : c.writes;
        for (size_t length : writes) {
            ok = zipEntryWrite(zip, c.data.data() + at, length) == 0 && ok;
            at += length;
        }
        EXPECT_EQ(at, c.data.size()) << c.name;
        ok = zipEntryClose(zip) == 0 && ok;
    }
    return zipClose(zip) == 0 && ok;
}

}  // namespace

TEST(ZipWriter, ArchivesOpenInBothReaders) {
    struct Case {
        const char* name;
        int level;
        std::vector<Content> entries;
        bool compresses;  // the deflated data must be far smaller than the input
    };
    std::vector<Content> many;
    for (int i = 0; i < 1500; ++i) {
        const std::string n = std::to_string(i);
        many.push_back({"logs\\day" + n + "\\part.txt", "logs/day" + n + "/part.txt", std::string(i % 7, 'x') + n, {}});
    }
    // Writes of odd sizes that cross the writer's 64 KiB output chunks.
    std::vector<size_t> pieces;
    for (size_t done = 0, step = 1; done < 6 * 1024 * 1024;) {
        const size_t length = std::min<size_t>(step, 6 * 1024 * 1024 - done);
        pieces.push_back(length);
        done += length;
        step = step * 3 + 1;
    }
    const Case cases[] = {
        {"one empty entry", 6, {{"empty.txt", "empty.txt", "", {}}}, false},
        {"empty entry between others", 6,
         {{"a.txt", "a.txt", "first", {}}, {"b.txt", "b.txt", "", {}}, {"c.txt", "c.txt", "third", {}}}, false},
        {"large compressible entry in uneven writes", 6,
         {{"velmmanager_log.txt", "velmmanager_log.txt", repeatedText(6 * 1024 * 1024), pieces}}, true},
        {"incompressible entry", 6, {{"random.bin", "random.bin", randomBytes(3 * 1024 * 1024 + 17), {}}}, false},
        {"highest level", 10, {{"x.txt", "x.txt", repeatedText(200000), {}}}, true},
        {"many entries with backslash names", 6, many, false},
        {"stored entries (level 0)", 0, {{"s.txt", "s.txt", "stored as it is", {}}, {"t.bin", "t.bin", randomBytes(70000), {}}},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testenv::path("writer-" + std::to_string(n++) + ".zip");
        ASSERT_TRUE(writeArchive(path, c.level, c.entries));
        EXPECT_EQ(zipcheck::unzipTest(path), 0);
        std::string error;
        const auto listed = zipcheck::pythonEntries(path, &error);
        ASSERT_EQ(listed.size(), c.entries.size()) << error;
        for (size_t i = 0; i < listed.size(); ++i) {
            const Content& want = c.entries[i];
            const zipcheck::Entry& got = listed[i];
            EXPECT_EQ(got.name, want.storedName);
            EXPECT_EQ(got.size, want.data.size()) << got.name;
            EXPECT_EQ(got.crc, crcOf(want.data)) << got.name;
            EXPECT_EQ(got.method, c.level == 0 ? 0 : 8) << got.name;
            EXPECT_EQ(got.versionNeeded, c.level == 0 ? 0 : 20) << got.name;
            EXPECT_TRUE(got.headerMatches) << got.name;
            if (c.compresses) {
                EXPECT_LT(got.compressedSize * 20, got.size) << got.name;
            }
        }
        // The archive ends with its end record: nothing follows it.
        const auto size = std::filesystem::file_size(path);
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(size) - 22);
        char end[4] = {};
        in.read(end, 4);
        EXPECT_EQ(std::string(end, 4), std::string("PK\x05\x06", 4));
    }
    // The readers hand back the very bytes that went in.
    EXPECT_EQ(zipcheck::pythonRead(testenv::path("writer-3.zip"), "random.bin"), cases[3].entries[0].data);
}

TEST(ZipWriter, ReplacesAnExistingFileWhole) {
    const std::string path = testenv::path("replaced.zip");
    std::ofstream(path) << std::string(300000, 'z');
    ASSERT_TRUE(writeArchive(path, 6, {{"a.txt", "a.txt", "new", {}}}));
    EXPECT_LT(std::filesystem::file_size(path), 1000u);
    EXPECT_EQ(zipcheck::unzipTest(path), 0);
}

TEST(ZipWriter, RefusalsAndWriteFailuresAreReported) {
    EXPECT_EQ(zipOpen(nullptr, 6, 'w'), nullptr);
    EXPECT_EQ(zipOpen("", 6, 'w'), nullptr);
    EXPECT_EQ(zipOpen(testenv::path("level.zip").c_str(), 11, 'w'), nullptr);
    EXPECT_EQ(zipOpen(testenv::path("mode.zip").c_str(), 6, 'x'), nullptr);
    EXPECT_EQ(zipOpen(testenv::path("no/such/folder/a.zip").c_str(), 6, 'w'), nullptr);

    // A link where the archive goes is not followed.
    const std::string target = testenv::path("link-target.txt");
    std::ofstream(target) << "keep me";
    const std::string link = testenv::path("link.zip");
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(zipOpen(link.c_str(), 6, 'w'), nullptr);
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    EXPECT_EQ(zipEntryOpen(nullptr, "a"), -1);
    EXPECT_EQ(zipEntryWrite(nullptr, "a", 1), -1);
    EXPECT_EQ(zipEntryClose(nullptr), -1);
    EXPECT_EQ(zipClose(nullptr), -1);

    {
        ZipArchivePtr zip(zipOpen(testenv::path("misuse.zip").c_str(), 6, 'w'));
        ASSERT_NE(zip, nullptr);
        EXPECT_EQ(zipEntryOpen(zip.get(), ""), -1);
        EXPECT_EQ(zipEntryWrite(zip.get(), "data", 4), -1);  // no entry open
        EXPECT_EQ(zipEntryWrite(zip.get(), nullptr, 0), 0);
        EXPECT_EQ(zipEntryClose(zip.get()), -1);
        EXPECT_EQ(zipEntryOpen(zip.get(), "a.txt"), 0);
        EXPECT_EQ(zipEntryOpen(zip.get(), "b.txt"), -1);  // one entry at a time
        EXPECT_EQ(zipEntryClose(zip.get()), 0);
    }
    EXPECT_EQ(zipcheck::unzipTest(testenv::path("misuse.zip")), 0);

    // A device that takes no data: every write fails and the caller learns it.
    ZipArchive* full = zipOpen("/dev/full", 6, 'w');
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(zipEntryOpen(full, "a.txt"), -1);
    EXPECT_EQ(zipClose(full), -1);
}

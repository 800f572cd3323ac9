// The ZIP writer against two independent readers (unzip -t and Python's zipfile):
// every archive must open in both, with the data, sizes and CRC-32 of each entry
// and local headers that agree with the central directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "manager/core/ZipWriter.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"

namespace {

struct Content {
    std::string name;        // as given to the writer
    std::string storedName;  // as the archive must hold it
    std::string data;
    std::vector<size_t> writes;  // lengths of the successive writes (empty: one write)
};

using zipcheck::crcOf;
using zipcheck::randomBytes;
using zipcheck::repeatedText;

// Writes the entries with the given level; false when any call failed.
bool writeArchive(const std::string& path, int level, const std::vector<Content>& entries) {
    ZipArchive* zip = zipOpen(path.c_str(), level, 'w');
    if (!zip) return false;
    bool ok = true;
    for (const Content& c : entries) {
        // The call comes before `&& ok`, so each later call still runs after an earlier one fails;
        // with `ok &&` first, a failure would skip the remaining opens and closes and leave an
        // entry open.
        ok = zipEntryOpen(zip, c.name.c_str()) == 0 && ok;
        size_t at = 0;
        // With no write lengths given, the whole data goes in one write; empty data then makes a
        // single zero-length write.
        std::vector<size_t> writes = c.writes.empty() ? std::vector<size_t>{c.data.size()} : c.writes;
        for (size_t length : writes) {
            // `at` walks through the data, so each write starts where the previous one ended.
            ok = zipEntryWrite(zip, c.data.data() + at, length) == 0 && ok;
            at += length;
        }
        // The lengths in `writes` must add up to the data; otherwise the entry would hold less or
        // more than the case expects.
        EXPECT_EQ(at, c.data.size()) << c.name;
        ok = zipEntryClose(zip) == 0 && ok;
    }
    // zipClose runs even when an earlier call failed, so the handle is always given back; its
    // result joins the others.
    return zipClose(zip) == 0 && ok;
}

}  // namespace

// Each case writes one archive, tests it with unzip, lists it with Python, and checks every entry
// against what went in, in order.
TEST(ZipWriter, ArchivesOpenInBothReaders) {
    struct Case {
        const char* name;
        int level;
        std::vector<Content> entries;
        bool compresses;  // the deflated data must be far smaller than the input
    };
    // 1500 entries whose names use backslashes; the archive must hold forward slashes. The data is
    // i % 7 x's followed by the number, for example i = 8 gives "x8", so no entry is empty.
    std::vector<Content> many;
    for (int i = 0; i < 1500; ++i) {
        const std::string n = std::to_string(i);
        many.push_back({"logs\\day" + n + "\\part.txt", "logs/day" + n + "/part.txt", std::string(i % 7, 'x') + n, {}});
    }
    // Writes of odd sizes that cross the writer's 64 KiB output chunks.
    std::vector<size_t> pieces;
    // Lengths grow as 1, 4, 13, 40, 121 and so on (step * 3 + 1). The running total reaches
    // 3587219 after 14 pieces, and the 15th is clipped to 2704237, so the pieces add up to exactly
    // 6 MiB.
    for (size_t done = 0, step = 1; done < 6 * 1024 * 1024;) {
        const size_t length = std::min<size_t>(step, 6 * 1024 * 1024 - done);
        pieces.push_back(length);
        done += length;
        step = step * 3 + 1;
    }
    // Levels 0, 6 and 10 are used here; level 11 is refused in the next test.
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
    // Archives are numbered in case order, so writer-3.zip is the incompressible case that is read
    // back after the loop.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testenv::path("writer-" + std::to_string(n++) + ".zip");
        // An ASSERT failure returns from the whole test, not just from this case.
        ASSERT_TRUE(writeArchive(path, c.level, c.entries));
        EXPECT_EQ(zipcheck::unzipTest(path), 0);
        std::string error;
        // When Python cannot read the archive, `error` holds its message and the list comes back
        // short, so the size check prints the reason.
        const auto listed = zipcheck::pythonEntries(path, &error);
        ASSERT_EQ(listed.size(), c.entries.size()) << error;
        for (size_t i = 0; i < listed.size(); ++i) {
            const Content& want = c.entries[i];
            const zipcheck::Entry& got = listed[i];
            // The name is compared with storedName, so the backslash names must come out with
            // slashes.
            EXPECT_EQ(got.name, want.storedName);
            EXPECT_EQ(got.size, want.data.size()) << got.name;
            EXPECT_EQ(got.crc, crcOf(want.data)) << got.name;
            // Method 0 is stored and 8 is deflate. The version needed is expected to be 20 for
            // deflated entries and 0 for stored ones.
            EXPECT_EQ(got.method, c.level == 0 ? 0 : 8) << got.name;
            EXPECT_EQ(got.versionNeeded, c.level == 0 ? 0 : 20) << got.name;
            EXPECT_TRUE(got.headerMatches) << got.name;
            if (c.compresses) {
                // This requires a ratio better than 20 to 1; the 6 MiB entry must deflate to fewer
                // than 314573 bytes.
                EXPECT_LT(got.compressedSize * 20, got.size) << got.name;
            }
        }
        // The archive ends with its end record: nothing follows it.
        const auto size = std::filesystem::file_size(path);
        // An end record without a comment is 22 bytes long, so its signature sits exactly 22 bytes
        // from the end only when nothing trails it.
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(size) - 22);
        char end[4] = {};
        in.read(end, 4);
        EXPECT_EQ(std::string(end, 4), std::string("PK\x05\x06", 4));
    }
    // The readers hand back the very bytes that went in.
    EXPECT_EQ(zipcheck::pythonRead(testenv::path("writer-3.zip"), "random.bin"), cases[3].entries[0].data);
}

// Writing over a 300000-byte file must leave under 1000 bytes. Writing over it in place would keep
// the old tail after the new archive.
TEST(ZipWriter, ReplacesAnExistingFileWhole) {
    const std::string path = testenv::path("replaced.zip");
    // The temporary stream writes and closes at the end of the statement, before the archive is
    // opened.
    std::ofstream(path) << std::string(300000, 'z');
    ASSERT_TRUE(writeArchive(path, 6, {{"a.txt", "a.txt", "new", {}}}));
    EXPECT_LT(std::filesystem::file_size(path), 1000u);
    EXPECT_EQ(zipcheck::unzipTest(path), 0);
}

TEST(ZipWriter, RefusalsAndWriteFailuresAreReported) {
    // Refused in turn: a null path, an empty path, level 11, the unknown mode 'x' and a folder
    // that does not exist.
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
    // Opening must fail at the link itself; the next lines confirm that the target was not emptied
    // through it.
    EXPECT_EQ(zipOpen(link.c_str(), 6, 'w'), nullptr);
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");

    // A null handle gives -1 from every call.
    EXPECT_EQ(zipEntryOpen(nullptr, "a"), -1);
    EXPECT_EQ(zipEntryWrite(nullptr, "a", 1), -1);
    EXPECT_EQ(zipEntryClose(nullptr), -1);
    EXPECT_EQ(zipClose(nullptr), -1);

    {
        // The check after this block relies on the pointer finishing the archive when it goes out
        // of scope.
        ZipArchivePtr zip(zipOpen(testenv::path("misuse.zip").c_str(), 6, 'w'));
        ASSERT_NE(zip, nullptr);
        // An empty entry name is refused. Writing with no entry open fails, but a zero-length
        // write of null data still returns 0.
        EXPECT_EQ(zipEntryOpen(zip.get(), ""), -1);
        EXPECT_EQ(zipEntryWrite(zip.get(), "data", 4), -1);  // no entry open
        EXPECT_EQ(zipEntryWrite(zip.get(), nullptr, 0), 0);
        EXPECT_EQ(zipEntryClose(zip.get()), -1);
        EXPECT_EQ(zipEntryOpen(zip.get(), "a.txt"), 0);
        // The second open fails while a.txt is open; a.txt stays open and closes normally, so the
        // archive holds one empty entry.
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

namespace {

// Writes the files (name, data) as one archive of our own.
std::string ownArchive(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each entry's stored name is the name given; all are written at level 6.
    std::vector<Content> contents;
    for (const auto& [name, data] : entries) contents.push_back({name, name, data, {}});
    const std::string path = testenv::path(file);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(writeArchive(path, 6, contents));
    return path;
}

// Python's zipfile writing to an output it cannot seek: every entry is followed by
// a data descriptor.
const char* kPythonStream = R"PY(import sys, zipfile
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
raw = open(sys.argv[1], "wb")
z = zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED)
for name in sys.argv[3:]:
    z.writestr(name, open(sys.argv[2] + "/" + name, "rb").read())
z.close()
)PY";

// The bases that editing in place must handle: our own archives, Info-ZIP's (extra
// fields in every header) and Python's with data descriptors.
struct Base {
    // Label for SCOPED_TRACE.
    const char* name;
    std::string path;
};

// Builds three archives of the same files: one from this writer, one from Info-ZIP's zip, and one
// from the Python stream script. args is laid out as that script reads sys.argv: output path,
// source folder, then the names.
std::vector<Base> editBases(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<Base> bases;
    bases.push_back({"own", ownArchive(tag + "-own.zip", files)});
    const std::string src = testenv::path(tag + "-src");
    std::vector<std::string> args{testenv::path(tag + "-python.zip"), src};
    std::string names;
    for (const auto& [name, data] : files) {
        // Names such as sub/b.bin need their folder created first.
        std::filesystem::create_directories(std::filesystem::path(src + "/" + name).parent_path());
        std::ofstream(src + "/" + name, std::ios::binary) << data;
        // Quoted names go into the shell command line; the unquoted ones go to Python as separate
        // arguments.
        names += " " + zipcheck::quoted(name);
        args.push_back(name);
    }
    const std::string zipped = testenv::path(tag + "-zip.zip");
    // The command is given src, so zip sees the relative names and stores them as they stand.
    EXPECT_EQ(zipcheck::shell("zip -q " + zipcheck::quoted(zipped) + names, src), 0);
    bases.push_back({"zip", zipped});
    EXPECT_EQ(zipcheck::python(kPythonStream, args), 0);
    bases.push_back({"python stream", args[0]});
    return bases;
}

std::vector<std::string> namesOf(const std::vector<zipcheck::Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

}  // namespace

// Each base archive gets one written entry and one entry streamed from a file in mode 'a'. Its old
// entries must read back unchanged, and the new ones must follow them in order.
TEST(ZipWriter, AppendsToExistingArchivesInPlace) {
    const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", repeatedText(90000)},
                                                                    {"sub/b.bin", randomBytes(5000)}};
    const std::string extra = testenv::path("append-extra.bin");
    // The check below builds randomBytes(200000) again, which relies on randomBytes giving the
    // same bytes for the same length.
    std::ofstream(extra, std::ios::binary) << randomBytes(200000);
    for (const Base& base : editBases("append", files)) {
        SCOPED_TRACE(base.name);
        std::string error;
        const std::vector<std::string> before = namesOf(zipcheck::pythonEntries(base.path, &error));
        ASSERT_EQ(before.size(), files.size()) << error;
        {
            ZipArchivePtr zip(zipOpen(base.path.c_str(), 6, 'a'));
            ASSERT_NE(zip, nullptr);
            // The count includes the entries already in the base archive.
            EXPECT_EQ(zipEntryCount(zip.get()), 2);
            // The backslash in this name must be stored as a slash, as "added/note.txt" below.
            ASSERT_EQ(zipEntryOpen(zip.get(), "added\\note.txt"), 0);
            ASSERT_EQ(zipEntryWrite(zip.get(), "appended", 8), 0);
            ASSERT_EQ(zipEntryClose(zip.get()), 0);
            ASSERT_EQ(zipEntryOpen(zip.get(), "extra.bin"), 0);
            ASSERT_EQ(zipEntryWriteFile(zip.get(), extra.c_str()), 0);
            ASSERT_EQ(zipEntryClose(zip.get()), 0);
            EXPECT_EQ(zipEntryCount(zip.get()), 4);
            // release hands the handle to zipClose, so its result can be checked and the pointer
            // does not close it a second time.
            ASSERT_EQ(zipClose(zip.release()), 0);
        }
        EXPECT_EQ(zipcheck::unzipTest(base.path), 0);
        const auto after = zipcheck::pythonEntries(base.path, &error);
        std::vector<std::string> want = before;
        want.push_back("added/note.txt");
        want.push_back("extra.bin");
        EXPECT_EQ(namesOf(after), want) << error;
        for (const auto& [name, data] : files) EXPECT_EQ(zipcheck::pythonRead(base.path, name), data) << name;
        EXPECT_EQ(zipcheck::pythonRead(base.path, "added/note.txt"), "appended");
        EXPECT_EQ(zipcheck::pythonRead(base.path, "extra.bin"), randomBytes(200000));
        // Only the entries added here are held to a matching local header; the first two remain as
        // the base archive wrote them.
        for (size_t i = 2; i < after.size(); ++i) EXPECT_TRUE(after[i].headerMatches) << after[i].name;
    }

    // What cannot be edited in place is left exactly as it was.
    const std::string notAnArchive = testenv::path("append-text.txt");
    std::ofstream(notAnArchive) << "not an archive";
    const std::string zip64 = testenv::path("append-zip64.zip");
    // zip reads "data" from standard input and writes the archive to standard output.
    ASSERT_EQ(zipcheck::shell("printf data | zip -q - - > " + zipcheck::quoted(zip64), testenv::dir()), 0);
    const std::string link = testenv::path("append-link.zip");
    // The link points to a sound archive, so the link alone must cause the refusal.
    std::filesystem::create_symlink(ownArchive("append-target.zip", files), link);
    // Bytes between the directory and the end record would be cut off.
    const std::string gap = testenv::path("append-gap.zip");
    // Ten bytes are inserted just before the 22-byte end record, between the central directory and
    // the end record.
    std::string gapBytes = readFile(ownArchive("append-gap-base.zip", files));
    gapBytes.insert(gapBytes.size() - 22, "kept bytes");
    writeFile(gap, gapBytes);
    // The gapped archive still opens for reading with both entries, yet editing it must be
    // refused.
    ZipArchivePtr readable(zipOpen(gap.c_str(), 0, 'r'));
    EXPECT_EQ(zipEntryCount(readable.get()), 2);
    for (const std::string& path : {notAnArchive, zip64, link, gap}) {
        const std::string bytes = readFile(path);
        // The open is tried in both modes 'a' and 'd', and each must give nullptr.
        for (char mode : {'a', 'd'}) {
            EXPECT_EQ(ZipArchivePtr(zipOpen(path.c_str(), 6, mode)), nullptr) << path << " " << mode;
        }
        // Every refused open must leave the file byte for byte as it was.
        EXPECT_TRUE(readFile(path) == bytes) << path;  // no dump: binary bytes say nothing
    }
}

// Deleting removes the named entries and keeps the rest in their order. Entries written afterwards
// go after the ones that remain, and the file shrinks.
TEST(ZipWriter, DeletesEntriesByMovingTheRestDown) {
    const std::vector<std::pair<std::string, std::string>> files = {{"one.txt", repeatedText(50000)},
                                                                    {"two.bin", randomBytes(9000)},
                                                                    {"three.txt", "three"},
                                                                    {"four.bin", randomBytes(20000)}};
    for (const Base& base : editBases("delete", files)) {
        SCOPED_TRACE(base.name);
        const auto size = std::filesystem::file_size(base.path);
        {
            ZipArchivePtr zip(zipOpen(base.path.c_str(), 6, 'd'));
            ASSERT_NE(zip, nullptr);
            const char* names[] = {"one.txt", "three.txt", "no-such.txt"};
            // Two of the three names exist, so the result is 2; the unknown name is passed over
            // without failing.
            EXPECT_EQ(zipDeleteEntries(zip.get(), names, 3), 2);
            EXPECT_EQ(zipEntryCount(zip.get()), 2);
            // The same names again remove nothing and return 0.
            EXPECT_EQ(zipDeleteEntries(zip.get(), names, 3), 0);
            // The archive takes new entries after the ones that remain.
            ASSERT_EQ(zipEntryOpen(zip.get(), "five.txt"), 0);
            ASSERT_EQ(zipEntryWrite(zip.get(), "five", 4), 0);
            ASSERT_EQ(zipEntryClose(zip.get()), 0);
            const char* more[] = {"two.bin"};
            // An entry can still be deleted after a new one has been added in the same session.
            EXPECT_EQ(zipDeleteEntries(zip.get(), more, 1), 1);
            ASSERT_EQ(zipClose(zip.release()), 0);
        }
        EXPECT_EQ(zipcheck::unzipTest(base.path), 0);
        std::string error;
        EXPECT_EQ(namesOf(zipcheck::pythonEntries(base.path, &error)),
                  (std::vector<std::string>{"four.bin", "five.txt"}))
            << error;
        EXPECT_EQ(zipcheck::pythonRead(base.path, "four.bin"), files[3].second);
        EXPECT_EQ(zipcheck::pythonRead(base.path, "five.txt"), "five");
        // two.bin's 9000 random bytes cannot deflate much, so removing it alone nearly frees 9000
        // bytes; one.txt and three.txt outweigh the small five.txt.
        EXPECT_LT(std::filesystem::file_size(base.path), size - 9000);
    }

    // Everything removed leaves an empty archive; other modes may not delete.
    const std::string path = ownArchive("delete-all.zip", files);
    {
        ZipArchivePtr zip(zipOpen(path.c_str(), 6, 'a'));
        const char* names[] = {"one.txt"};
        // Only mode 'd' may delete; 'a', 'r' and a null handle all give -1.
        EXPECT_EQ(zipDeleteEntries(zip.get(), names, 1), -1);
    }
    {
        ZipArchivePtr zip(zipOpen(path.c_str(), 6, 'r'));
        const char* names[] = {"one.txt"};
        EXPECT_EQ(zipDeleteEntries(zip.get(), names, 1), -1);
        EXPECT_EQ(zipDeleteEntries(nullptr, names, 1), -1);
    }
    {
        ZipArchivePtr zip(zipOpen(path.c_str(), 6, 'd'));
        const char* names[] = {"one.txt", "two.bin", "three.txt", "four.bin"};
        // All four names exist, so all four are removed.
        EXPECT_EQ(zipDeleteEntries(zip.get(), names, 4), 4);
        ASSERT_EQ(zipClose(zip.release()), 0);
    }
    std::string error;
    EXPECT_TRUE(zipcheck::pythonEntries(path, &error).empty());
    EXPECT_EQ(error, "");
    // 22 bytes is a lone end record without a comment.
    EXPECT_EQ(std::filesystem::file_size(path), 22u);
}

// Deleting moves each kept entry as the span from its local header to the next
// one's. Archives whose entries overlap would lose a kept entry's tail that way:
// they are refused before anything is written, and every entry reads as before.
TEST(ZipWriter, DeleteRefusesEntriesThatOverlap) {
    struct Case {
        const char* fixture;  // in the ZIP fuzz target's corpus
        const char* remove;
        const char* kept;          // reads before and after the refusal
        const char* errorNames;    // the refusal names this entry
        const char* errorSays;
    };
    // In the last case, A is both the entry named for removal and the one kept. B's size reaching
    // into the directory refuses the delete, so A is still there to read.
    const Case cases[] = {
        {"overlapping_entries", "B", "A", "\"A\"", "where the next entry starts"},
        {"size_past_next_entry", "B", "A", "\"A\"", "where the next entry starts"},
        {"size_into_directory", "A", "A", "\"B\"", "where the central directory starts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string path = testenv::path(std::string("overlap-") + c.fixture + ".zip");
        // The fixture is copied so that the corpus file itself is never edited.
        writeFile(path, readFile(std::string(VELM_SOURCE_DIR) + "/tests/fuzz/corpus/fuzz_zip_reader/" + c.fixture));
        const std::string bytes = readFile(path);
        ASSERT_FALSE(bytes.empty());
        // Our own reader: Python's refuses overlapping entries outright.
        auto read = [&](const char* name) {
            ZipArchivePtr zip(zipOpen(path.c_str(), 0, 'r'));
            void* data = nullptr;
            size_t size = 0;
            if (!zip || zipEntryOpen(zip.get(), name) != 0 || zipEntryRead(zip.get(), &data, &size) != 0)
                return std::string();
            std::string bytes(static_cast<const char*>(data), size);
            // zipEntryRead hands over a buffer that the caller frees with free.
            std::free(data);
            return bytes;
        };
        const std::string keptBefore = read(c.kept);
        ASSERT_FALSE(keptBefore.empty());
        {
            ZipArchivePtr zip(zipOpen(path.c_str(), 6, 'd'));
            ASSERT_NE(zip, nullptr);
            const char* names[] = {c.remove};
            // The whole request fails with -1, and the reason is left in zipErrorText.
            EXPECT_EQ(zipDeleteEntries(zip.get(), names, 1), -1);
            const std::string error = zipErrorText(zip.get());
            EXPECT_NE(error.find(c.errorNames), std::string::npos) << error;
            EXPECT_NE(error.find(c.errorSays), std::string::npos) << error;
            // The refusal removed nothing, even from the open handle's count.
            EXPECT_EQ(zipEntryCount(zip.get()), 2);
            // Closing after a refused delete succeeds and, as checked next, writes no byte.
            ASSERT_EQ(zipClose(zip.release()), 0);
        }
        EXPECT_TRUE(readFile(path) == bytes);  // no dump: binary bytes say nothing
        EXPECT_EQ(read(c.kept), keptBefore);
    }

    // A sound archive clears the refusal's text.
    const std::string path = ownArchive("overlap-sound.zip", {{"a", "a"}, {"b", "b"}});
    ZipArchivePtr zip(zipOpen(path.c_str(), 6, 'd'));
    ASSERT_NE(zip, nullptr);
    const char* names[] = {"a"};
    // After a successful delete, the error text is the empty string.
    EXPECT_EQ(zipDeleteEntries(zip.get(), names, 1), 1);
    EXPECT_STREQ(zipErrorText(zip.get()), "");
}

// Files are stored under their base names, with their Unix mode and modification time. A file that
// cannot be read, or that would block, stops the run but leaves a whole archive.
TEST(ZipWriter, AddsFilesWithTheirModeAndTime) {
    const std::string script = testenv::path("files/bin/run.sh");
    const std::string readOnly = testenv::path("files/ro.txt");
    std::filesystem::create_directories(testenv::path("files/bin"));
    std::ofstream(script) << "#!/bin/sh\necho hub\n";
    std::ofstream(readOnly) << repeatedText(100000);
    // 0755 must be stored as an executable regular file, and 0444 as read-only.
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const time_t mtime = 1600000000;  // an even number of seconds, as DOS times count
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Only the script's time is set, so only its time is compared exactly; ro.txt keeps its
    // current time.
    ASSERT_EQ(utimensat(AT_FDCWD, script.c_str(), times, 0), 0);

    const std::string archive = testenv::path("from-files.zip");
    const char* files[] = {script.c_str(), readOnly.c_str()};
    // Entries come out as run.sh and ro.txt, without their folders.
    ASSERT_EQ(zipCreateFromFiles(archive.c_str(), files, 2), 0);
    EXPECT_EQ(zipcheck::unzipTest(archive), 0);
    std::string out;
    // Name, host, mode, DOS attributes and time of each entry.
    const char* listAttributes = R"PY(import sys, time, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, i.create_system, oct(i.external_attr >> 16), i.external_attr & 0xFFFF,
          time.mktime(i.date_time + (0, 0, -1)))
)PY";
    ASSERT_EQ(zipcheck::python(listAttributes, {archive}, &out), 0) << out;
    // Host 3 is Unix, and the upper 16 bits of external_attr hold the file type and mode. DOS
    // attributes 0 mean not read-only. mktime with isdst -1 turns the DOS time back into exactly
    // 1600000000.
    EXPECT_EQ(out.substr(0, out.find('\n')), "run.sh 3 0o100755 0 " + std::to_string(mtime) + ".0");
    // 20 characters cover "ro.txt 3 0o100444 1 " and stop before the time; DOS attribute 1 is the
    // read-only flag.
    EXPECT_EQ(out.substr(out.find('\n') + 1, 20), "ro.txt 3 0o100444 1 ");
    EXPECT_EQ(zipcheck::pythonRead(archive, "ro.txt"), repeatedText(100000));

    // The first file that cannot be read ends the run; so does one that would
    // never end.
    const std::string fifo = testenv::path("files/fifo");
    // Opening a FIFO for reading with no writer would wait forever; the writer must fail with -1
    // instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& bad : {testenv::path("files/missing.txt"), fifo}) {
        const char* withBad[] = {script.c_str(), bad.c_str()};
        const std::string partial = testenv::path("from-bad.zip");
        // Both runs use the same path, so the second archive replaces the first.
        EXPECT_EQ(zipCreateFromFiles(partial.c_str(), withBad, 2), -1) << bad;
        // The files before it stay, in a whole archive.
        std::string error;
        // run.sh, added before the bad file, must remain, and the archive must still read as a
        // whole.
        EXPECT_EQ(namesOf(zipcheck::pythonEntries(partial, &error)), std::vector<std::string>{"run.sh"}) << error;
    }
}

// The ZIP reader against archives that Python's zipfile and Info-ZIP's zip wrote
// (made at run time from a known tree), extraction that must stay inside its
// folder, and archives whose fields lie.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "manager/core/ZipWriter.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"

namespace fs = std::filesystem;

namespace {

using zipcheck::crcOf;
using zipcheck::randomBytes;
using zipcheck::repeatedText;

// Archives made by Python's zipfile from the files of a folder, in the way the
// first argument names.
const char* kPythonMaker = R"PY(import os, sys, zipfile
how, src, out = sys.argv[1], sys.argv[2], sys.argv[3]
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
if how == "zip64":
    zipfile.ZIP_FILECOUNT_LIMIT = 1  # the end record goes ZIP64 from two entries on
raw = open(out, "wb")
z = zipfile.ZipFile(Unseekable(raw) if how == "stream" else raw, "w",
                    zipfile.ZIP_STORED if how == "stored" else zipfile.ZIP_DEFLATED, compresslevel=9)
for folder, dirs, files in sorted(os.walk(src)):
    dirs.sort()
    rel = os.path.relpath(folder, src)
    if rel != "." and how != "stream":
        z.write(folder, rel)
    for f in sorted(files):
        name = f if rel == "." else rel + "/" + f
        if how == "zip64":
            with z.open(name, "w", force_zip64=True) as w:
                w.write(open(os.path.join(folder, f), "rb").read())
        else:
            z.write(os.path.join(folder, f), name)
z.close()
raw.close()
)PY";

// Archives with the given entries exactly as named: name, data and the mode in the
// upper bits of the external attributes (0 for none).
const char* kPythonEntries = R"PY(import sys, zipfile
out = sys.argv[1]
z = zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)
args = sys.argv[2:]
for i in range(0, len(args), 3):
    info = zipfile.ZipInfo(args[i])
    info.external_attr = int(args[i + 2], 8) << 16
    info.create_system = 3
    z.writestr(info, args[i + 1])
z.close()
)PY";

// One member for kPythonEntries: the name exactly as it is stored in the archive, and its
// contents.
struct Entry {
    std::string name;
    std::string data;
};

// Passes the archive path, then one (name, data, mode) triple per entry, to the entries script;
// the archive lands under the test folder as `file`, and a failing script is reported with its
// output while the path is still returned.
std::string makeWithPython(const std::vector<Entry>& entries, const std::vector<std::string>& modes,
                           const std::string& file) {
    const std::string path = testenv::path(file);
    std::vector<std::string> args{path};
    for (size_t i = 0; i < entries.size(); ++i) {
        args.push_back(entries[i].name);
        args.push_back(entries[i].data);
        // Missing modes become "0", meaning no mode bits: two entries with modes {"120777"} give
        // path, n1, d1, "120777", n2, d2, "0".
        args.push_back(i < modes.size() ? modes[i] : "0");
    }
    std::string out;
    EXPECT_EQ(zipcheck::python(kPythonEntries, args, &out), 0) << out;
    return path;
}

// Callback for zipEntryExtractWithCallback that gathers the pieces in the string at `user` and
// accepts each by returning its size.
size_t collect(void* user, uint64_t offset, const void* data, size_t size) {
    auto* s = static_cast<std::string*>(user);
    // After a first piece of 65536 bytes, the next must come at offset 65536; a piece at any other
    // offset is answered with 0 instead of its size.
    if (offset != s->size()) return 0;  // pieces must arrive in order, without gaps
    s->append(static_cast<const char*>(data), size);
    return size;
}

// Reads every entry back in each way the reader offers and compares it with
// `want` (name to data; folders end with "/"). Returns the names seen.
std::set<std::string> checkEntries(ZipArchive* zip, const std::map<std::string, std::string>& want) {
    std::set<std::string> seen;
    // Each entry is opened by index and then read four ways: whole, into a caller buffer,
    // streamed, and reopened by name.
    const int64_t count = zipEntryCount(zip);
    for (int64_t i = 0; i < count; ++i) {
        // The previous iteration leaves its entry open by name, so this also shows that opening
        // another entry while one is open succeeds.
        EXPECT_EQ(zipEntryOpenByIndex(zip, i), 0);
        // A null name is treated as empty, so it shows up as an unexpected entry.
        const std::string name = zipEntryName(zip) ? zipEntryName(zip) : "";
        SCOPED_TRACE(name);
        EXPECT_EQ(zipEntryIndex(zip), i);
        seen.insert(name);
        const auto it = want.find(name);
        if (it == want.end()) {
            ADD_FAILURE() << "unexpected entry";
            continue;
        }
        const std::string& data = it->second;
        // Folders are told apart only by the trailing slash the tools write.
        const bool folder = name.back() == '/';
        EXPECT_EQ(zipEntryIsDir(zip), folder ? 1 : 0);
        EXPECT_EQ(zipEntrySize(zip), data.size());
        EXPECT_EQ(zipEntryCrc32(zip), crcOf(data));
        void* buffer = nullptr;
        size_t size = 0;
        if (folder) {
            // Reading a folder whole is refused with -1.
            EXPECT_EQ(zipEntryRead(zip, &buffer, &size), -1);
        } else {
            EXPECT_EQ(zipEntryRead(zip, &buffer, &size), 0);
            EXPECT_EQ(std::string(buffer ? static_cast<char*>(buffer) : "", size), data);
            std::free(buffer);
        }
        // Three spare bytes show that zipEntryReadInto reports the data length, not the buffer
        // length.
        std::string into(data.size() + 3, '\0');
        EXPECT_EQ(zipEntryReadInto(zip, into.data(), into.size()), static_cast<int64_t>(data.size()));
        EXPECT_EQ(into.substr(0, data.size()), data);
        // A buffer one byte short is refused with -1; this is skipped for empty data, where size -
        // 1 would wrap around.
        if (!data.empty()) {
            EXPECT_EQ(zipEntryReadInto(zip, into.data(), data.size() - 1), -1);
        }
        std::string streamed;
        EXPECT_EQ(zipEntryExtractWithCallback(zip, collect, &streamed), 0);
        EXPECT_EQ(streamed, data);
        // The same entry by its name.
        EXPECT_EQ(zipEntryClose(zip), 0);
        EXPECT_EQ(zipEntryIndex(zip), -1);
        EXPECT_EQ(zipEntryOpen(zip, name.c_str()), 0);
        EXPECT_EQ(zipEntryIndex(zip), i);
    }
    return seen;
}

// Paths for one extraction check; outside sits beside root, not below it, so an escape shows up
// there.
struct Sandbox {
    std::string root;     // holds the extraction folder and nothing else at the start
    std::string folder;   // root/out
    std::string outside;  // a folder beside it that extraction must never touch
};

// For "escape": <test dir>/escape/out and <test dir>/escape-outside, both created empty.
Sandbox makeSandbox(const std::string& name) {
    Sandbox s{testenv::path(name), testenv::path(name) + "/out", testenv::path(name + "-outside")};
    fs::create_directories(s.folder);
    fs::create_directories(s.outside);
    return s;
}

// Every path below `dir`, relative to it (links listed, not followed).
std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        paths.insert(fs::relative(it->path(), dir).string());
    return paths;
}

// Extraction callback that records each reported path and returns 0 to go on.
int recordPath(const char* path, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(path);
    return 0;
}

// Records the path and answers -1, which the extraction tests expect to end the run after that
// file.
int stopAtFirst(const char* path, void* user) {
    recordPath(path, user);
    return -1;
}

}  // namespace

TEST(ZipReader, ReadsWhatOtherToolsWrite) {
    const std::string src = testenv::path("reader-src");
    // The set covers an empty file, a nested folder, data that does not compress and a name
    // outside ASCII.
    const std::map<std::string, std::string> files = {
        {"hello.txt", "hello, hub\n"},
        {"empty.txt", ""},
        {"sub/deeper/log.txt", repeatedText(300000)},  // crosses the 64 KiB pieces both ways
        {"sub/random.bin", randomBytes(100000)},
        {"\xc3\xbcnicode.txt", "a name in UTF-8"},
    };
    for (const auto& [name, data] : files) writeFile(src + "/" + name, data);
    // Tools that list folders add "sub/" and "sub/deeper/" as empty entries.
    std::map<std::string, std::string> withFolders = files;
    withFolders["sub/"] = "";
    withFolders["sub/deeper/"] = "";

    struct Case {
        const char* name;
        std::string make;  // a shell command run in the source folder, writing $OUT
        bool folders;      // the archive lists the folders too
        bool zip64;
    };
    // The script gets the mode, "." as the source (the shell runs inside src) and the archive path
    // from $OUT.
    const std::string py = "/usr/bin/python3 " + zipcheck::quoted(testenv::path("maker.py")) + " ";
    writeFile(testenv::path("maker.py"), kPythonMaker);
    // The stream case lists no folders because the script skips them for that mode; only the ZIP64
    // case forces ZIP64 records.
    const Case cases[] = {
        {"python, deflated", py + "deflated . \"$OUT\"", true, false},
        {"python, stored", py + "stored . \"$OUT\"", true, false},
        {"python, unseekable output (data descriptors)", py + "stream . \"$OUT\"", false, false},
        {"python, ZIP64 records", py + "zip64 . \"$OUT\"", true, true},
        {"zip, extra fields", "zip -q -r \"$OUT\" .", true, false},
        {"zip, stored", "zip -q -0 -r \"$OUT\" .", true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = testenv::path("made-" + std::to_string(n++) + ".zip");
        std::string out;
        // OUT is assigned in the same shell line, so each maker command writes to this case's
        // archive.
        ASSERT_EQ(zipcheck::shell("OUT=" + zipcheck::quoted(archive) + " && " + c.make, src, &out), 0) << out;
        ZipArchivePtr zip(zipOpen(archive.c_str(), 0, 'r'));
        ASSERT_NE(zip, nullptr);
        const auto& want = c.folders ? withFolders : files;
        EXPECT_EQ(zipEntryCount(zip.get()), static_cast<int64_t>(want.size()));
        // Only the case that forces ZIP64 must report it; the other archives are small enough for
        // plain records.
        EXPECT_EQ(zipIsZip64(zip.get()), c.zip64 ? 1 : 0);
        std::set<std::string> names;
        for (const auto& [name, data] : want) names.insert(name);
        EXPECT_EQ(checkEntries(zip.get(), want), names);
        // Writing calls have no place in a reading archive.
        EXPECT_EQ(zipEntryWrite(zip.get(), "x", 1), -1);
        // A failed open leaves no current entry, so the folder query that follows has nothing to
        // answer and gives -1.
        EXPECT_EQ(zipEntryOpen(zip.get(), "no such entry"), -1);
        EXPECT_EQ(zipEntryIsDir(zip.get()), -1);

        // The same bytes from memory.
        const std::string bytes = readFile(archive);
        // bytes is declared before memory, so the buffer outlives the archive that reads it.
        ZipArchivePtr memory(zipStreamOpen(bytes.data(), bytes.size()));
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(checkEntries(memory.get(), want), names);
    }

    // Info-ZIP reading its standard input: ZIP64 fields throughout.
    std::string out;
    const std::string piped = testenv::path("piped.zip");
    // `zip - -` reads stdin and writes stdout, storing one entry named "-".
    ASSERT_EQ(zipcheck::shell("zip -q - - < hello.txt > " + zipcheck::quoted(piped), src, &out), 0) << out;
    ZipArchivePtr zip(zipOpen(piped.c_str(), 0, 'r'));
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zipIsZip64(zip.get()), 1);
    EXPECT_EQ(checkEntries(zip.get(), {{"-", files.at("hello.txt")}}), std::set<std::string>{"-"});

    // A missing file and a folder both give no archive.
    EXPECT_EQ(zipOpen(testenv::path("no-such.zip").c_str(), 0, 'r'), nullptr);
    EXPECT_EQ(zipOpen(src.c_str(), 0, 'r'), nullptr);  // a folder
    // A named pipe is refused at once, not waited on for a writer.
    const std::string fifo = testenv::path("reader-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each of the three open modes is refused for the pipe, and the test would hang if any of them
    // blocked on it.
    for (char mode : {'r', 'a', 'd'}) EXPECT_EQ(ZipArchivePtr(zipOpen(fifo.c_str(), 0, mode)), nullptr);
    // Queries on a null archive answer -1 or null.
    EXPECT_EQ(zipEntryCount(nullptr), -1);
    EXPECT_EQ(zipIsZip64(nullptr), -1);
    EXPECT_EQ(zipEntryName(nullptr), nullptr);
    EXPECT_EQ(zipEntryIndex(nullptr), -1);
}

TEST(ZipReader, ExtractsFilesWithTheirTimesAndPermissions) {
    const std::string src = testenv::path("modes-src");
    writeFile(src + "/run.sh", "#!/bin/sh\necho hub\n");
    writeFile(src + "/readonly.txt", "keep");
    writeFile(src + "/sub/data.txt", repeatedText(70000));
    // Three different permission sets, so each file's mode must come back as its own.
    const std::map<std::string, mode_t> modes = {{"run.sh", 0755}, {"readonly.txt", 0444}, {"sub/data.txt", 0640}};
    // tm_year counts from 1900 and tm_mon from 0; tm_isdst -1 lets mktime decide whether daylight
    // time applies to this local time.
    tm when{};
    when.tm_year = 121;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 8;  // DOS times count in steps of two seconds
    when.tm_isdst = -1;
    const time_t mtime = mktime(&when);
    for (const auto& [name, mode] : modes) {
        const std::string path = src + "/" + name;
        // Access and modification times are set alike; chmod afterwards leaves the modification
        // time unchanged.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    const std::string archive = testenv::path("modes.zip");
    // Info-ZIP records each file's permission bits and time in the archive.
    ASSERT_EQ(zipcheck::shell("zip -q -r " + zipcheck::quoted(archive) + " .", src), 0);

    // lstat makes a link in place of the file fail the regular-file check; mode bits, modification
    // time and contents must all match the source.
    auto expectFile = [&](const std::string& path, const std::string& name) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, modes.at(name));
        EXPECT_EQ(st.st_mtime, mtime);
        EXPECT_EQ(readFile(path), readFile(src + "/" + name));
    };

    // One entry to a file of the caller's choosing.
    {
        ZipArchivePtr zip(zipOpen(archive.c_str(), 0, 'r'));
        ASSERT_NE(zip, nullptr);
        ASSERT_EQ(zipEntryOpen(zip.get(), "run.sh"), 0);
        const std::string target = testenv::path("run-copy.sh");
        ASSERT_EQ(zipEntryExtractToFile(zip.get(), target.c_str()), 0);
        expectFile(target, "run.sh");
        // Extracting the folder entry to a file fails and must leave nothing at the target.
        ASSERT_EQ(zipEntryOpen(zip.get(), "sub/"), 0);
        EXPECT_EQ(zipEntryExtractToFile(zip.get(), testenv::path("folder-as-file").c_str()), -1);
        EXPECT_FALSE(fs::exists(testenv::path("folder-as-file")));
    }

    // The whole archive, from its file and from memory; the folder is created.
    const std::string bytes = readFile(archive);
    for (int fromMemory = 0; fromMemory < 2; ++fromMemory) {
        // The ".../deep" target does not exist beforehand, so extraction must create the whole
        // path.
        const std::string folder = testenv::path("modes-out-" + std::to_string(fromMemory) + "/deep");
        std::vector<std::string> reported;
        const int rc = fromMemory ? zipExtractStream(bytes.data(), bytes.size(), folder.c_str(), recordPath, &reported)
                                  : zipExtractArchive(archive.c_str(), folder.c_str(), recordPath, &reported);
        ASSERT_EQ(rc, 0);
        std::set<std::string> want;
        for (const auto& [name, mode] : modes) {
            expectFile(folder + "/" + name, name);
            want.insert(folder + "/" + name);
        }
        // Comparing the set and the count shows that each file is reported exactly once and
        // folders are never reported.
        EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), want);
        EXPECT_EQ(reported.size(), want.size());
    }

    // A negative answer stops the run after the first file.
    std::vector<std::string> reported;
    const std::string stopped = testenv::path("modes-stopped");
    // The target ends with "/"; the stop answer turns into a -1 result for the whole run.
    EXPECT_EQ(zipExtractArchive(archive.c_str(), (stopped + "/").c_str(), stopAtFirst, &reported), -1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind(stopped + "/", 0), 0u);
    size_t files = 0;
    // Exactly one regular file exists, so nothing was written after the callback said stop.
    for (const std::string& p : tree(stopped)) files += fs::is_regular_file(stopped + "/" + p);
    EXPECT_EQ(files, 1u);

    // A 260-character target folder is refused with -1.
    EXPECT_EQ(zipExtractArchive(archive.c_str(), std::string(260, 'x').c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(zipExtractArchive(testenv::path("no-such.zip").c_str(), stopped.c_str(), nullptr, nullptr), -1);
}

TEST(ZipReader, ExtractionStaysInsideItsFolder) {
    // Names that point out of the folder land inside it, with the components
    // that would leave it dropped.
    {
        const Sandbox box = makeSandbox("escape");
        const std::string absolute = box.outside + "/absolute.txt";
        // Names climb with "..", point to an absolute path inside the outside folder, climb from a
        // subfolder, carry "." parts, use backslash separators, and one file asks for 104755: a
        // regular file with set-user-ID and 0755.
        const std::string archive = makeWithPython({{"../up.txt", "1"},
                                                    {absolute, "2"},
                                                    {"a/../../over.txt", "3"},
                                                    {"./b/./c.txt", "4"},
                                                    {"..\\..\\back.txt", "5"},
                                                    {"setuid", "6"}},
                                                   {"0", "0", "0", "0", "0", "104755"}, "escape.zip");
        // These names do not fail the run; they are rewritten, as landed shows.
        ASSERT_EQ(zipExtractArchive(archive.c_str(), box.folder.c_str(), nullptr, nullptr), 0);
        // The absolute name loses its leading "/" and lands at its full path under the folder;
        // "a/../../over.txt" becomes "a/over.txt", so ".." parts are dropped rather than resolved;
        // backslashes act as separators.
        const std::map<std::string, std::string> landed = {
            {"up.txt", "1"},     {fs::relative(absolute, "/").string(), "2"},
            {"a/over.txt", "3"}, {"b/c.txt", "4"},
            {"back.txt", "5"},   {"setuid", "6"}};
        for (const auto& [name, data] : landed) EXPECT_EQ(readFile(box.folder + "/" + name), data) << name;
        // No set-user-ID bit from an archive.
        struct stat st {};
        ASSERT_EQ(stat((box.folder + "/setuid").c_str(), &st), 0);
        // Only the 0755 part of the mode survives.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(tree(box.outside).empty());
        // Everything under root starts with "out", so nothing was created beside the extraction
        // folder.
        for (const std::string& p : tree(box.root)) EXPECT_EQ(p.rfind("out", 0), 0u) << p;
    }

    // What would still lead out is refused: a link entry, a link already in the
    // folder on the entry's way, and a NUL byte that would cut the name short.
    struct Refusal {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::string> modes;
        const char* planted;  // a link in the folder, to the outside folder (empty: none)
    };
    // Mode 120777 marks a symbolic link with 0777, and its data is the link target; planted links
    // point at the outside folder and exist before extraction.
    const Refusal refusals[] = {
        {"link entry", {{"link", "../escape-outside"}}, {"120777"}, ""},
        {"planted link on the way", {{"planted/x.txt", "x"}}, {}, "planted"},
        {"planted link deeper on the way", {{"sub/planted/x.txt", "x"}}, {}, "sub/planted"},
    };
    int n = 0;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const Sandbox box = makeSandbox("refused-" + std::to_string(n));
        // Parents are made first so that "sub/planted" can sit one level down.
        if (*r.planted) {
            fs::create_directories(fs::path(box.folder + "/" + r.planted).parent_path());
            fs::create_directory_symlink(box.outside, box.folder + "/" + r.planted);
        }
        const std::string archive = makeWithPython(r.entries, r.modes, "refused-" + std::to_string(n++) + ".zip");
        // Each refusal fails the run, writes nothing outside, and leaves no link entry behind.
        EXPECT_EQ(zipExtractArchive(archive.c_str(), box.folder.c_str(), nullptr, nullptr), -1);
        EXPECT_TRUE(tree(box.outside).empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(box.folder + "/link")));
    }
    {
        SCOPED_TRACE("NUL in a name");
        const Sandbox box = makeSandbox("nul");
        const std::string archive = makeWithPython({{"evilX.txt", "x"}}, {}, "nul.zip");
        std::string bytes = readFile(archive);
        // Every copy of the name, in the local header and in the directory, gets its "X" replaced
        // by a NUL, giving "evil\0.txt" with the stored length unchanged.
        for (size_t at = bytes.find("evilX"); at != std::string::npos; at = bytes.find("evilX", at))
            bytes[at + 4] = '\0';
        EXPECT_EQ(zipExtractStream(bytes.data(), bytes.size(), box.folder.c_str(), nullptr, nullptr), -1);
        // The refusal comes before any file is written.
        EXPECT_TRUE(tree(box.folder).empty());
    }

    // A link planted where a file goes is replaced, never written through.
    const Sandbox box = makeSandbox("replaced");
    writeFile(box.outside + "/target.txt", "untouched");
    // leaf.txt starts as a link to a file outside; a write through it would change target.txt.
    fs::create_symlink(box.outside + "/target.txt", box.folder + "/leaf.txt");
    const std::string archive = makeWithPython({{"leaf.txt", "new"}}, {}, "replaced.zip");
    ASSERT_EQ(zipExtractArchive(archive.c_str(), box.folder.c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(fs::is_symlink(box.folder + "/leaf.txt"));
    EXPECT_EQ(readFile(box.folder + "/leaf.txt"), "new");
    EXPECT_EQ(readFile(box.outside + "/target.txt"), "untouched");
    ZipArchivePtr zip(zipOpen(archive.c_str(), 0, 'r'));
    ASSERT_EQ(zipEntryOpen(zip.get(), "leaf.txt"), 0);
    // The link is planted again to check the single-entry extraction to a caller's path as well.
    fs::remove(box.folder + "/leaf.txt");
    fs::create_symlink(box.outside + "/target.txt", box.folder + "/leaf.txt");
    ASSERT_EQ(zipEntryExtractToFile(zip.get(), (box.folder + "/leaf.txt").c_str()), 0);
    EXPECT_EQ(readFile(box.outside + "/target.txt"), "untouched");
}

TEST(ZipReader, ArchivesWhoseFieldsLieAreRefusedWithoutHarm) {
    const std::string first = repeatedText(200000);
    const std::string base = testenv::path("lying-base.zip");
    {
        // Level 6 deflate; the two entries give a directory with more than one record for the
        // count cases.
        ZipArchivePtr zip(zipOpen(base.c_str(), 6, 'w'));
        ASSERT_EQ(zipEntryOpen(zip.get(), "first.txt"), 0);
        ASSERT_EQ(zipEntryWrite(zip.get(), first.data(), first.size()), 0);
        ASSERT_EQ(zipEntryClose(zip.get()), 0);
        ASSERT_EQ(zipEntryOpen(zip.get(), "second.txt"), 0);
        ASSERT_EQ(zipEntryWrite(zip.get(), "second", 6), 0);
        ASSERT_EQ(zipEntryClose(zip.get()), 0);
        ASSERT_EQ(zipClose(zip.release()), 0);
    }
    const std::string intact = readFile(base);
    // The end record is 22 bytes when there is no comment, and this writer adds none, so it starts
    // 22 bytes before the end.
    const size_t endAt = intact.size() - 22;
    // Little-endian read of four bytes at `at`.
    auto get32 = [](const std::string& b, size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
        return v;
    };
    // Little-endian write of the low `bytes` bytes of v.
    auto put = [](std::string& b, size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    // Offset 16 of the end record holds the directory offset; in a directory record offset 20 is
    // the compressed size.
    const size_t directoryAt = get32(intact, endAt + 16);  // the first entry's record comes first
    const uint32_t compressed = get32(intact, directoryAt + 20);

    struct Case {
        const char* name;
        std::function<void(std::string&)> mutate;
        bool opens;     // the directory is accepted
        bool readable;  // the first entry's data is handed out
    };
    // Directory record offsets: 8 flags, 10 method, 16 CRC-32, 20 compressed size, 24 size, 28
    // name length, 42 local header offset; end record: 8 and 10 entry counts, 12 directory size,
    // 16 directory offset, 20 comment length; local header: 26 name length. Cases marked not
    // opening must already fail in zipStreamOpen.
    const Case cases[] = {
        {"intact", [](std::string&) {}, true, true},
        {"CRC-32 wrong", [&](std::string& b) { b[directoryAt + 16] ^= 1; }, true, false},
        {"stated size smaller than the data", [&](std::string& b) { put(b, directoryAt + 24, 100, 4); }, true, false},
        {"stated size huge", [&](std::string& b) { put(b, directoryAt + 24, 0xFFFFFFF0u, 4); }, true, false},
        {"compressed size cut short", [&](std::string& b) { put(b, directoryAt + 20, compressed / 2, 4); }, true,
         false},
        {"compressed size past the end", [&](std::string& b) { put(b, directoryAt + 20, 0xFFFFFFF0u, 4); }, true,
         false},
        {"local header past the end", [&](std::string& b) { put(b, directoryAt + 42, b.size(), 4); }, true, false},
        {"local header signature broken", [](std::string& b) { b[0] ^= 0x7F; }, true, false},
        {"local name length past the end", [&](std::string& b) { put(b, 26, 0xFFFF, 2); }, true, false},
        {"encrypted", [&](std::string& b) { b[directoryAt + 8] |= 1; }, true, false},
        {"unknown method", [&](std::string& b) { put(b, directoryAt + 10, 12, 2); }, true, false},
        {"deflate data corrupt",
         [](std::string& b) {
             // Bytes 100 to 399 lie past the first local header (30 bytes plus the 9-byte name),
             // inside the first entry's compressed data.
             for (size_t i = 100; i < 400; ++i) b[i] = static_cast<char>(0xFF);
         },
         true, false},
        {"count beyond the directory",
         [&](std::string& b) {
             // Both counts claim more records than the directory holds.
             put(b, endAt + 8, 0xFFFF, 2);
             put(b, endAt + 10, 0xFFFF, 2);
         },
         false, false},
        {"counts that disagree", [&](std::string& b) { put(b, endAt + 8, 1, 2); }, false, false},
        {"directory past the end", [&](std::string& b) { put(b, endAt + 16, 0xFFFFFF00u, 4); }, false, false},
        {"directory size past the end", [&](std::string& b) { put(b, endAt + 12, 0xFFFFFF00u, 4); }, false, false},
        {"name runs past the directory", [&](std::string& b) { put(b, directoryAt + 28, 0xFFFF, 2); }, false, false},
        {"saturated size without ZIP64 field", [&](std::string& b) { put(b, directoryAt + 24, 0xFFFFFFFFu, 4); }, false,
         false},
        {"no end record", [&](std::string& b) { put(b, endAt, 0, 4); }, false, false},
        {"comment longer than what follows", [&](std::string& b) { put(b, endAt + 20, 1, 2); }, false, false},
    };
    // Each case damages a fresh copy of the intact bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = intact;
        c.mutate(bytes);
        ZipArchivePtr zip(zipStreamOpen(bytes.data(), bytes.size()));
        ASSERT_EQ(zip != nullptr, c.opens);
        if (!zip) continue;
        ASSERT_EQ(zipEntryOpen(zip.get(), "first.txt"), 0);
        // The stated size is taken before any read, as the bound for what streaming may hand out.
        const uint64_t stated = zipEntrySize(zip.get());
        void* data = nullptr;
        size_t size = 0;
        const int read = zipEntryRead(zip.get(), &data, &size);
        EXPECT_EQ(read, c.readable ? 0 : -1);
        if (read == 0) {
            EXPECT_EQ(std::string(static_cast<char*>(data), size), first);
            std::free(data);
        }
        std::string buffer(first.size() + 10, '\0');
        // The buffer has room to spare, so a failure here comes from the damaged fields, not from
        // the buffer size.
        EXPECT_EQ(zipEntryReadInto(zip.get(), buffer.data(), buffer.size()), c.readable ? int64_t(first.size()) : -1);
        std::string streamed;
        EXPECT_EQ(zipEntryExtractWithCallback(zip.get(), collect, &streamed), c.readable ? 0 : -1);
        // Nothing beyond the stated size ever reaches the caller.
        EXPECT_LE(streamed.size(), stated);
        const std::string target = testenv::path("lying-out.txt");
        // Removed first, so exists reflects only this case's extraction.
        fs::remove(target);
        EXPECT_EQ(zipEntryExtractToFile(zip.get(), target.c_str()), c.readable ? 0 : -1);
        EXPECT_EQ(fs::exists(target), c.readable);  // a failed entry leaves no file
    }

    // Every shorter piece of the archive lacks its end record.
    for (size_t length = 0; length < intact.size(); length += 97)
        EXPECT_EQ(ZipArchivePtr(zipStreamOpen(intact.data(), length)), nullptr) << length;
    // No part file is left behind by the failed extractions.
    for (const std::string& p : tree(testenv::dir())) EXPECT_EQ(p.find(".part"), std::string::npos) << p;
}

// The sanitizers' allocation hooks, when the build has them: they show the largest
// single allocation that reading an entry makes.
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*,
                                                                                                size_t),
                                                                               void (*onFree)(const volatile void*));

namespace {

// Atomic because the hooks can run on any thread; it only ever grows until the test sets it back
// to 0.
std::atomic<size_t> largestAllocation{0};

// compare_exchange_weak reloads seen when it fails, so the loop retries only while size is still
// the larger value; spurious failures just go round again.
void noteAllocation(const volatile void*, size_t size) {
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
}

// The hooks are installed as a pair, and frees need no tracking.
void noteFree(const volatile void*) {}

}  // namespace

TEST(ZipReader, ReadingCostsWhatTheDataHoldsNotWhatItStates) {
    // The weak declaration leaves the function null when no sanitizer runtime is linked.
    if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs a sanitizer build";
    // static installs the hooks once per process even if the test runs again; the code treats a
    // non-zero answer as installed.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(noteAllocation, noteFree) != 0;
    ASSERT_TRUE(installed);
    // A few kilobytes that claim to be almost 4 GiB.
    const std::string path = testenv::path("claims-more.zip");
    {
        ZipArchivePtr zip(zipOpen(path.c_str(), 6, 'w'));
        ASSERT_EQ(zipEntryOpen(zip.get(), "small.txt"), 0);
        const std::string text = repeatedText(5000);
        ASSERT_EQ(zipEntryWrite(zip.get(), text.data(), text.size()), 0);
        ASSERT_EQ(zipEntryClose(zip.get()), 0);
    }
    std::string bytes = readFile(path);
    // The last central directory signature; the archive holds one entry, so this is its record.
    const size_t record = bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(record, std::string::npos);
    // Offset 24 is the stated size; the bytes F0 FF FF FF read as 0xFFFFFFF0.
    for (int i = 0; i < 4; ++i) bytes[record + 24 + i] = static_cast<char>(i == 0 ? 0xF0 : 0xFF);
    ZipArchivePtr zip(zipStreamOpen(bytes.data(), bytes.size()));
    ASSERT_EQ(zipEntryOpenByIndex(zip.get(), 0), 0);
    ASSERT_EQ(zipEntrySize(zip.get()), 0xFFFFFFF0u);
    // Reset just before the read, so only the read's own allocations count.
    largestAllocation = 0;
    void* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(zipEntryRead(zip.get(), &data, &size), -1);
    // Reading must fail while allocating under 1 MiB, not the nearly 4 GiB the record claims.
    EXPECT_LT(largestAllocation.load(), size_t{1} << 20);
}

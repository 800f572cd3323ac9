// Fuzz target of the ZIP reader: the input is an archive held in memory. Every
// entry is selected, queried and read in each way the reader offers; the archive
// is extracted into a folder that nothing may leave; and it is edited in place
// (one entry deleted), after which it must still open without that entry and every
// other entry must read as it did before.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/core/ZipWriter.h"

namespace {

constexpr uint64_t kReadLimit = 1 << 20;     // entries read whole up to this stated size
constexpr uint64_t kStreamLimit = 4 << 20;   // streamed bytes per entry before the callback stops
constexpr uint64_t kExtractLimit = 4 << 20;  // stated bytes of an archive that is extracted
constexpr int64_t kEntryLimit = 64;          // entries looked at (and extracted) per input

std::string sandbox;  // holds "out" (the extraction folder) and "edit.zip" only

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_zip_reader: %s\n", what);
        std::abort();
    }
}

size_t countSome(void* user, uint64_t offset, const void* data, size_t size) {
    auto* total = static_cast<uint64_t*>(user);
    check(offset == *total, "pieces out of order");
    volatile uint8_t last = size ? static_cast<const uint8_t*>(data)[size - 1] : 0;
    (void)last;
    *total += size;
    return *total > kStreamLimit ? 0 : size;
}

int insideFolder(const char* path, void*) {
    const std::string prefix = sandbox + "/out/";
    check(std::strncmp(path, prefix.c_str(), prefix.size()) == 0, "extracted path outside the folder");
    return 0;
}

void removeSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(sandbox, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_zip_reader-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "no sandbox folder");
    sandbox = pattern;
    std::atexit(removeSandbox);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZipArchivePtr zip(zipStreamOpen(data, size));
    if (!zip) return 0;
    const int64_t count = zipEntryCount(zip.get());
    check(count >= 0, "negative count");
    uint64_t stated = 0;
    std::string firstName;
    for (int64_t i = 0; i < std::min(count, kEntryLimit); ++i) {
        check(zipEntryOpenByIndex(zip.get(), i) == 0, "entry in the count not selectable");
        const char* name = zipEntryName(zip.get());
        check(name != nullptr && zipEntryIndex(zip.get()) == i, "selected entry without name or index");
        if (i == 0) firstName = name;
        const uint64_t entrySize = zipEntrySize(zip.get());
        stated += entrySize;
        (void)zipEntryCrc32(zip.get());
        const int isDir = zipEntryIsDir(zip.get());
        check(isDir == 0 || isDir == 1, "folder query without answer");
        if (entrySize <= kReadLimit) {
            void* bytes = nullptr;
            size_t length = 0;
            if (zipEntryRead(zip.get(), &bytes, &length) == 0) {
                check(length == entrySize, "read size differs from the stated one");
                std::free(bytes);
            }
            std::vector<uint8_t> buffer(static_cast<size_t>(entrySize));
            const int64_t got = zipEntryReadInto(zip.get(), buffer.data(), buffer.size());
            check(got == -1 || static_cast<uint64_t>(got) == entrySize, "read-into size differs");
        }
        uint64_t streamed = 0;
        const int rc = zipEntryExtractWithCallback(zip.get(), countSome, &streamed);
        check(streamed <= entrySize, "more data than stated");
        check(rc != 0 || streamed == entrySize, "whole extraction of the wrong size");
    }

    // Extraction never leaves its folder.
    if (count <= kEntryLimit && stated <= kExtractLimit) {
        const std::string out = sandbox + "/out";
        zipExtractStream(data, size, out.c_str(), insideFolder, nullptr);
        DIR* dir = opendir(sandbox.c_str());
        check(dir != nullptr, "sandbox gone");
        while (dirent* e = readdir(dir)) {
            const std::string n = e->d_name;
            check(n == "." || n == ".." || n == "out" || n == "edit.zip", "extraction wrote outside its folder");
        }
        closedir(dir);
        std::error_code ignored;
        std::filesystem::remove_all(out, ignored);
    }

    // Deleting in place leaves an archive that opens with the deleted entries gone,
    // and every kept entry that read whole (its CRC-32 checked) before reads the
    // same bytes after.
    if (count > 0 && count <= kEntryLimit) {
        struct Kept {
            std::string name;
            bool read = false;
            std::string bytes;
        };
        std::vector<Kept> kept;
        for (int64_t i = 0; i < count; ++i) {
            check(zipEntryOpenByIndex(zip.get(), i) == 0, "entry in the count not selectable");
            Kept k;
            k.name = zipEntryName(zip.get());
            if (k.name == firstName) continue;
            void* bytes = nullptr;
            size_t length = 0;
            if (zipEntrySize(zip.get()) <= kReadLimit && zipEntryRead(zip.get(), &bytes, &length) == 0) {
                k.read = true;
                k.bytes.assign(static_cast<const char*>(bytes), length);
                std::free(bytes);
            }
            kept.push_back(std::move(k));
        }
        const std::string path = sandbox + "/edit.zip";
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
        if (ZipArchive* edit = zipOpen(path.c_str(), 6, 'd')) {
            const char* names[] = {firstName.c_str()};
            const int64_t removed = zipDeleteEntries(edit, names, 1);
            check(removed != 0, "the first entry's name was not found");
            check(removed > 0 || *zipErrorText(edit) != '\0', "a refused delete without its reason");
            if (zipClose(edit) == 0 && removed >= 0) {
                ZipArchivePtr again(zipOpen(path.c_str(), 0, 'r'));
                check(again != nullptr, "edited archive does not open");
                check(zipEntryCount(again.get()) == count - removed, "edited archive has the wrong count");
                check(kept.size() == static_cast<size_t>(count - removed), "kept entries miscounted");
                for (size_t i = 0; i < kept.size(); ++i) {
                    check(zipEntryOpenByIndex(again.get(), static_cast<int64_t>(i)) == 0, "kept entry gone");
                    check(kept[i].name == zipEntryName(again.get()), "kept entries out of order");
                    if (!kept[i].read) continue;
                    void* bytes = nullptr;
                    size_t length = 0;
                    check(zipEntryRead(again.get(), &bytes, &length) == 0, "a kept entry no longer reads");
                    const bool same = length == kept[i].bytes.size() && std::memcmp(bytes, kept[i].bytes.data(), length) == 0;
                    std::free(bytes);
                    check(same, "a kept entry reads other bytes");
                }
            }
        }
    }
    return 0;
}

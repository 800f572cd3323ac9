#pragma once
// Checks a ZIP archive with two independent readers: Info-ZIP's `unzip -t` and
// Python's zipfile module. Both must be installed (scripts/install-deps).

#include <cstdint>
#include <string>
#include <vector>

namespace zipcheck {

struct Entry {
    std::string name;
    uint64_t size = 0;        // uncompressed
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    int method = -1;          // 0 stored, 8 deflate
    int versionNeeded = -1;
    // The local header agrees with the central directory (signature, name, method,
    // version, CRC-32 and both sizes).
    bool headerMatches = false;
};

// The exit status of `unzip -tq <path>` (0: every entry tested fine).
int unzipTest(const std::string& path);

// The entries as Python's zipfile lists them, after its testzip() found every
// entry's data consistent with its CRC-32; `error` gets the reason when it failed.
std::vector<Entry> pythonEntries(const std::string& path, std::string* error);

// One entry's data as Python's zipfile extracts it.
std::string pythonRead(const std::string& path, const std::string& name);

// Runs Python code with the arguments as sys.argv[1:]; its exit status, and what
// it printed (both streams) in `out` when given.
int python(const std::string& code, const std::vector<std::string>& args, std::string* out = nullptr);

// Runs a command line through the shell from the folder `where`; its exit status
// and what it printed (both streams) in `out` when given.
int shell(const std::string& command, const std::string& where, std::string* out = nullptr);

// Test data: bytes that do not compress (the same for the same length), text
// that compresses well, and the CRC-32 of either.
std::string randomBytes(size_t n);
std::string repeatedText(size_t n);
uint32_t crcOf(const std::string& data);

// The text quoted for the shell.
std::string quoted(const std::string& s);

}  // namespace zipcheck

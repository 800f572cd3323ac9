#pragma once
// The context behind a ZipArchive handle, shared by the writing half (ZipWriter.cpp)
// and the reading half (ZipReader.cpp) of the ZIP code. Callers see ZipWriter.h only.

#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zipformat {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kCentralOffsetField = 42;  // local-header offset within a central record
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint32_t kMaxEntries = 0xFFFF;
constexpr size_t kChunk = 64 * 1024;

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }

inline uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

}  // namespace zipformat

// One record of the central directory, with the ZIP64 fields already applied.
struct ZipRecord {
    size_t at = 0;      // where the record starts in ZipArchive::central
    size_t length = 0;  // its whole length: name, extra field and comment included
    std::string name;   // as stored
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t externalAttributes = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t headerOffset = 0;
};

enum class ZipMode { Reading, Writing };

struct ZipArchive {
    ZipMode mode = ZipMode::Writing;
    char openMode = 'w';  // as given to zipOpen ('r' for an archive in memory)
    int fd = -1;
    std::vector<uint8_t> memory;  // the bytes of an archive opened from memory
    uint64_t sourceSize = 0;      // reading: the bytes the file or the memory holds
    bool zip64 = false;
    int level = 6;             // 0 stores, 1 to 9 are zlib's levels (10 counts as 9)
    bool broken = false;       // a write to the file failed: nothing more is written
    bool incomplete = false;   // an entry was abandoned: the archive lacks something
    std::string error;         // why the last zipDeleteEntries refused the archive
    uint64_t size = 0;         // writing: end of the last complete entry's data
    uint64_t endRecordAt = 0;  // reading: where the end record (or the ZIP64 one) starts
    uint32_t entries = 0;
    std::vector<uint8_t> central;    // the central-directory records, as they are in the file
    std::vector<ZipRecord> records;  // the same, decoded, in directory order

    // The open (writing) or selected (reading) entry.
    bool entryOpen = false;
    int64_t index = -1;
    std::string name;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint64_t headerOffset = 0;
    uint64_t dataOffset = 0;  // writing: where the next data byte goes
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t externalAttributes = 0;
    time_t time = 0;
    bool deflating = false;
    z_stream stream{};
    std::vector<unsigned char> output;

    ZipArchive() = default;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    // Reads exactly `length` bytes at `offset` of the archive's source; false when
    // they are not all there.
    bool readAt(uint64_t offset, void* out, size_t length) const;
    // Writes all bytes at `offset`; a failure marks the archive broken.
    bool writeAt(uint64_t offset, const void* data, size_t length);
    // Moves what the compressor produced to the file.
    bool drainOutput();
    void endEntry();
    // Gives up the open entry; its bytes are overwritten by the next entry or cut
    // off at close.
    int abandonEntry();
};

// Reads the end record and the central directory of the archive's source into
// `central` and `records`, and sets `size` to where the directory starts (the end
// of the entries' data); false for anything that is not a whole archive.
bool zipLoadDirectory(ZipArchive& zip);

// Reading mode: makes records[index] the selected entry.
int zipSelectRecord(ZipArchive& zip, size_t index);

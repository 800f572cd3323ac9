#include "manager/core/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint32_t kMaxEntries = 0xFFFF;
constexpr size_t kOutputChunk = 64 * 1024;

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The DOS time and date fields of a moment, in local time. The format cannot say
// anything before 1980, so earlier clocks give its first day.
void dosTimeAndDate(time_t when, uint16_t* dosTime, uint16_t* dosDate) {
    tm local{};
    if (!localtime_r(&when, &local) || local.tm_year < 80) {
        *dosTime = 0;
        *dosDate = (1 << 5) | 1;
        return;
    }
    *dosTime = static_cast<uint16_t>(local.tm_hour * 2048 + local.tm_min * 32 + local.tm_sec / 2);
    *dosDate = static_cast<uint16_t>((local.tm_year - 80) * 512 + (local.tm_mon + 1) * 32 + local.tm_mday);
}

}  // namespace

struct ZipArchive {
    int fd = -1;
    int level = 6;             // 0 stores, 1 to 9 are zlib's levels (10 counts as 9)
    bool broken = false;       // a write to the file failed: nothing more is written
    bool incomplete = false;   // an entry was abandoned: the archive lacks something
    uint64_t size = 0;         // end of the last complete entry's data
    uint32_t entries = 0;
    std::vector<uint8_t> central;  // central-directory records, written at close

    // The open entry.
    bool entryOpen = false;
    std::string name;
    uint64_t uncompressedSize = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    uint64_t headerOffset = 0;
    uint64_t dataOffset = 0;   // where the next data byte goes
    uint16_t method = 0;
    uint32_t externalAttributes = 0;
    time_t time = 0;
    bool deflating = false;
    z_stream stream{};
    std::vector<unsigned char> output;

    ~ZipArchive() {
        if (deflating) deflateEnd(&stream);
        if (fd >= 0) ::close(fd);
    }

    // Writes all bytes at `offset`; a failure marks the archive broken.
    bool writeAt(uint64_t offset, const void* data, size_t length) {
        if (broken) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        while (length > 0) {
            const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken = true;
                return false;
            }
            p += n;
            length -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

    // Moves what the compressor produced to the file.
    bool drainOutput() {
        const size_t produced = output.size() - stream.avail_out;
        if (produced > 0) {
            if (!writeAt(dataOffset, output.data(), produced)) return false;
            dataOffset += produced;
            compressedSize += produced;
        }
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        return true;
    }

    void endEntry() {
        if (deflating) deflateEnd(&stream);
        deflating = false;
        entryOpen = false;
        name.clear();
        time = 0;
    }

    // Gives up the open entry; its bytes are overwritten by the next entry or cut
    // off at close.
    int abandonEntry() {
        endEntry();
        incomplete = true;
        return -1;
    }
};

ZipArchive* zipOpen(const char* path, int level, char mode) {
    if (!path || !*path) return nullptr;
    if (level < 0) level = 6;
    if ((level & 0xF) > 10) return nullptr;
    // Only new archives are written here; nothing in the program reads, appends to
    // or edits an archive.
    if (mode != 'w') return nullptr;
    // The bundle may land in a shared temporary folder under a fixed name: a link
    // planted there must not redirect the write.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    auto* zip = new ZipArchive;
    zip->fd = fd;
    zip->level = std::min(level & 0xF, 9);
    return zip;
}

int zipEntryOpen(ZipArchive* zip, const char* name) {
    if (!zip || !name || !*name || zip->entryOpen || zip->broken) return -1;
    std::string stored(name);
    std::replace(stored.begin(), stored.end(), '\\', '/');
    if (stored.size() > 0xFFFF || zip->entries >= kMaxEntries) return -1;
    // The entry's local header, its name and the central record that will point at
    // it must stay addressable with 32 bits.
    if (zip->size + stored.size() + 76 > kMax32) return -1;

    zip->name = std::move(stored);
    zip->uncompressedSize = 0;
    zip->compressedSize = 0;
    zip->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    zip->headerOffset = zip->size;
    zip->method = 0;
    zip->externalAttributes = 0;

    // The header is filled in at close, when the sizes and the checksum are known.
    std::vector<uint8_t> placeholder(kLocalHeaderSize, 0);
    placeholder.insert(placeholder.end(), zip->name.begin(), zip->name.end());
    if (!zip->writeAt(zip->headerOffset, placeholder.data(), placeholder.size())) {
        zip->name.clear();
        return -1;
    }
    zip->dataOffset = zip->headerOffset + placeholder.size();

    if (zip->level > 0) {
        zip->stream = z_stream{};
        // Negative window bits: raw deflate, without zlib's own header and checksum.
        if (deflateInit2(&zip->stream, zip->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            zip->name.clear();
            return -1;
        }
        zip->deflating = true;
        zip->output.resize(kOutputChunk);
        zip->stream.next_out = zip->output.data();
        zip->stream.avail_out = static_cast<uInt>(zip->output.size());
    }
    zip->time = std::time(nullptr);
    zip->entryOpen = true;
    return 0;
}

int zipEntryWrite(ZipArchive* zip, const void* data, size_t length) {
    if (!zip) return -1;
    if (!data || length == 0) return 0;
    if (!zip->entryOpen || zip->broken) return -1;
    const auto* p = static_cast<const unsigned char*>(data);
    zip->uncompressedSize += length;
    while (length > 0) {
        const size_t piece = std::min<size_t>(length, UINT_MAX);
        zip->crc = static_cast<uint32_t>(crc32(zip->crc, p, static_cast<uInt>(piece)));
        if (zip->deflating) {
            zip->stream.next_in = const_cast<unsigned char*>(p);
            zip->stream.avail_in = static_cast<uInt>(piece);
            while (zip->stream.avail_in > 0) {
                if (deflate(&zip->stream, Z_NO_FLUSH) == Z_STREAM_ERROR) {
                    zip->incomplete = true;
                    return -1;
                }
                if (zip->stream.avail_out == 0 && !zip->drainOutput()) return -1;
            }
        } else {
            if (!zip->writeAt(zip->dataOffset, p, piece)) return -1;
            zip->dataOffset += piece;
            zip->compressedSize += piece;
        }
        p += piece;
        length -= piece;
    }
    return 0;
}

int zipEntryClose(ZipArchive* zip) {
    if (!zip || !zip->entryOpen) return -1;
    if (zip->broken) return zip->abandonEntry();
    if (zip->deflating) {
        zip->stream.next_in = nullptr;
        zip->stream.avail_in = 0;
        for (;;) {
            const int rc = deflate(&zip->stream, Z_FINISH);
            if (rc == Z_STREAM_ERROR) return zip->abandonEntry();
            if (!zip->drainOutput()) return zip->abandonEntry();
            if (rc == Z_STREAM_END) break;
        }
        zip->method = 8;
    }
    if (zip->compressedSize > kMax32 || zip->uncompressedSize > kMax32 || zip->dataOffset > kMax32)
        return zip->abandonEntry();

    uint16_t dosTime = 0, dosDate = 0;
    dosTimeAndDate(zip->time, &dosTime, &dosDate);
    const uint16_t versionNeeded = zip->method == 8 ? 20 : 0;

    // The fields that the local header and the central directory entry share, in
    // the same order, from the version needed to the extra field's length.
    auto putEntryFields = [&](std::vector<uint8_t>& out) {
        put16(out, versionNeeded);
        put16(out, 0);  // flags
        put16(out, zip->method);
        put16(out, dosTime);
        put16(out, dosDate);
        put32(out, zip->crc);
        put32(out, zip->compressedSize);
        put32(out, zip->uncompressedSize);
        put16(out, static_cast<uint32_t>(zip->name.size()));
        put16(out, 0);  // extra field
    };

    std::vector<uint8_t> header;
    header.reserve(kLocalHeaderSize);
    put32(header, kLocalHeaderSignature);
    putEntryFields(header);
    if (!zip->writeAt(zip->headerOffset, header.data(), header.size())) return zip->abandonEntry();

    std::vector<uint8_t>& c = zip->central;
    put32(c, kCentralHeaderSignature);
    put16(c, 20);  // made by: MS-DOS host, format 2.0 (the attributes are DOS ones)
    putEntryFields(c);
    put16(c, 0);  // comment
    put16(c, 0);  // disk number
    put16(c, 0);  // internal attributes
    put32(c, zip->externalAttributes);
    put32(c, zip->headerOffset);
    c.insert(c.end(), zip->name.begin(), zip->name.end());

    ++zip->entries;
    zip->size = zip->dataOffset;
    zip->endEntry();
    return 0;
}

int zipClose(ZipArchive* zip) {
    if (!zip) return -1;
    std::unique_ptr<ZipArchive> owned(zip);
    if (zip->entryOpen) zip->abandonEntry();  // a caller that forgot the close

    const uint64_t directoryOffset = zip->size;
    const uint64_t directorySize = zip->central.size();
    if (directoryOffset + directorySize > kMax32) return -1;
    std::vector<uint8_t> end;
    put32(end, kEndSignature);
    put16(end, 0);  // this disk
    put16(end, 0);  // disk of the central directory
    put16(end, zip->entries);
    put16(end, zip->entries);
    put32(end, directorySize);
    put32(end, directoryOffset);
    put16(end, 0);  // comment
    if (!zip->writeAt(directoryOffset, zip->central.data(), zip->central.size()) ||
        !zip->writeAt(directoryOffset + directorySize, end.data(), end.size()))
        return -1;
    // An abandoned last entry may have left bytes beyond the end record.
    struct stat st{};
    if (::fstat(zip->fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::ftruncate(zip->fd, static_cast<off_t>(directoryOffset + directorySize + end.size())) != 0)
        return -1;
    const int fd = zip->fd;
    zip->fd = -1;
    if (::close(fd) != 0) return -1;
    return zip->incomplete ? -1 : 0;
}

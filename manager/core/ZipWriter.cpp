#include "manager/core/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

#include "manager/core/ZipArchiveState.h"

using namespace zipformat;

namespace {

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

std::string withSlashes(const char* name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Opens an existing archive for reading; for 'a' and 'd' the same file is then
// written in place, so a link is not followed there either. Special files are
// refused before anything waits on them.
ZipArchive* openExisting(const char* path, int level, char mode) {
    const bool inPlace = mode != 'r';
    const int fd = ::open(path, (inPlace ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    auto zip = std::make_unique<ZipArchive>();
    zip->fd = fd;
    zip->openMode = mode;
    zip->mode = ZipMode::Reading;
    zip->level = std::min(level & 0xF, 9);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    zip->sourceSize = static_cast<uint64_t>(st.st_size);
    if (!zipLoadDirectory(*zip)) return nullptr;
    if (!inPlace) return zip.release();
    // New entries go where the central directory starts, and the directory is
    // written again after them at close, with the file cut there. That loses
    // nothing only when the directory is followed by its end record alone; and this
    // writer has no ZIP64 records, so an archive that needs them is left alone too.
    if (zip->zip64 || zip->records.size() > kMaxEntries) return nullptr;
    if (zip->size + zip->central.size() != zip->endRecordAt) return nullptr;
    zip->entries = static_cast<uint32_t>(zip->records.size());
    zip->mode = ZipMode::Writing;
    return zip.release();
}

}  // namespace

ZipArchive::~ZipArchive() {
    if (deflating) deflateEnd(&stream);
    if (fd >= 0) ::close(fd);
}

bool ZipArchive::writeAt(uint64_t offset, const void* data, size_t length) {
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

bool ZipArchive::drainOutput() {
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

void ZipArchive::endEntry() {
    if (deflating) deflateEnd(&stream);
    deflating = false;
    entryOpen = false;
    index = -1;
    name.clear();
    time = 0;
}

int ZipArchive::abandonEntry() {
    endEntry();
    incomplete = true;
    return -1;
}

ZipArchive* zipOpen(const char* path, int level, char mode) {
    if (!path || !*path) return nullptr;
    if (level < 0) level = 6;
    if ((level & 0xF) > 10) return nullptr;
    if (mode == 'r' || mode == 'a' || mode == 'd') return openExisting(path, level, mode);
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
    if (!zip || !name || !*name) return -1;
    if (zip->mode == ZipMode::Reading) {
        for (size_t i = 0; i < zip->records.size(); ++i)
            if (zip->records[i].name == name) return zipSelectRecord(*zip, i);
        zip->endEntry();
        return -1;
    }
    if (zip->entryOpen || zip->broken) return -1;
    std::string stored = withSlashes(name);
    if (stored.size() > 0xFFFF || zip->entries >= kMaxEntries) return -1;
    // The entry's local header, its name and the central record that will point at
    // it must stay addressable with 32 bits.
    if (zip->size + stored.size() + 76 > kMax32) return -1;

    zip->name = std::move(stored);
    zip->index = zip->entries;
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
        zip->endEntry();
        return -1;
    }
    zip->dataOffset = zip->headerOffset + placeholder.size();

    if (zip->level > 0) {
        zip->stream = z_stream{};
        // Negative window bits: raw deflate, without zlib's own header and checksum.
        if (deflateInit2(&zip->stream, zip->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            zip->endEntry();
            return -1;
        }
        zip->deflating = true;
        zip->output.resize(kChunk);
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
    if (zip->mode != ZipMode::Writing || !zip->entryOpen || zip->broken) return -1;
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

int zipEntryWriteFile(ZipArchive* zip, const char* path) {
    if (!zip || !path || zip->mode != ZipMode::Writing || !zip->entryOpen) return -1;
    // Non-blocking, so that a named pipe given by mistake is refused below instead
    // of waiting for a writer.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st{};
    int result = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -1;
    std::vector<uint8_t> buffer(kChunk);
    while (result == 0) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = -1;
        if (n <= 0) break;
        result = zipEntryWrite(zip, buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (result != 0) return -1;
    zip->time = st.st_mtime;
    zip->externalAttributes |= static_cast<uint32_t>(st.st_mode & 0xFFFF) << 16;
    if (!(st.st_mode & S_IWUSR)) zip->externalAttributes |= 0x01;  // DOS read-only
    return 0;
}

int zipEntryClose(ZipArchive* zip) {
    if (!zip) return -1;
    if (zip->mode == ZipMode::Reading) {
        zip->endEntry();
        return 0;
    }
    if (!zip->entryOpen) return -1;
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
    ZipRecord record;
    record.at = c.size();
    put32(c, kCentralHeaderSignature);
    // Made by, format 2.0: a Unix host when the attributes carry a file mode (so that
    // readers apply it), else MS-DOS (the attributes are DOS ones).
    put16(c, zip->externalAttributes >> 16 ? (3 << 8) | 20 : 20);
    putEntryFields(c);
    put16(c, 0);  // comment
    put16(c, 0);  // disk number
    put16(c, 0);  // internal attributes
    put32(c, zip->externalAttributes);
    put32(c, zip->headerOffset);
    c.insert(c.end(), zip->name.begin(), zip->name.end());
    record.length = c.size() - record.at;
    record.name = zip->name;
    record.method = zip->method;
    record.dosTime = dosTime;
    record.dosDate = dosDate;
    record.crc = zip->crc;
    record.externalAttributes = zip->externalAttributes;
    record.compressedSize = zip->compressedSize;
    record.uncompressedSize = zip->uncompressedSize;
    record.headerOffset = zip->headerOffset;
    zip->records.push_back(std::move(record));

    ++zip->entries;
    zip->size = zip->dataOffset;
    zip->endEntry();
    return 0;
}

int64_t zipEntryCount(ZipArchive* zip) { return zip ? static_cast<int64_t>(zip->records.size()) : -1; }

const char* zipErrorText(ZipArchive* zip) { return zip ? zip->error.c_str() : ""; }

int zipIsZip64(ZipArchive* zip) { return zip ? (zip->zip64 ? 1 : 0) : -1; }

int zipCreateFromFiles(const char* path, const char* const* files, size_t count) {
    if (!files && count > 0) return -1;
    ZipArchivePtr zip(zipOpen(path, 6, 'w'));
    if (!zip) return -1;
    for (size_t i = 0; i < count; ++i) {
        if (!files[i]) return -1;
        std::string base(files[i]);
        if (base.size() >= 2 && std::isalpha(static_cast<unsigned char>(base[0])) && base[1] == ':') base.erase(0, 2);
        const size_t slash = base.find_last_of("/\\");
        if (slash != std::string::npos) base.erase(0, slash + 1);
        if (zipEntryOpen(zip.get(), base.c_str()) != 0) return -1;
        // A file that fails is left open: the close below drops it from the archive.
        if (zipEntryWriteFile(zip.get(), files[i]) != 0 || zipEntryClose(zip.get()) != 0) return -1;
    }
    return zipClose(zip.release());
}

int64_t zipDeleteEntries(ZipArchive* zip, const char* const* names, size_t count) {
    if (zip) zip->error.clear();
    if (!zip || zip->openMode != 'd' || zip->mode != ZipMode::Writing || zip->entryOpen || zip->broken) return -1;
    if (!names && count > 0) return -1;
    std::vector<std::string> wanted;
    for (size_t i = 0; i < count; ++i)
        if (names[i]) wanted.push_back(withSlashes(names[i]));
    std::vector<ZipRecord>& records = zip->records;
    std::vector<bool> removed(records.size(), false);
    int64_t removing = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string name = withSlashes(records[i].name.c_str());
        removed[i] = std::find(wanted.begin(), wanted.end(), name) != wanted.end();
        removing += removed[i];
    }
    if (removing == 0) return 0;

    // Each entry runs from its local header to the next entry's (the last one to
    // the directory), which takes in data descriptors and anything else between
    // them without parsing it. That holds only when every entry's local header and
    // data end before the next entry starts: an entry whose header sits inside
    // another's data would take that data's tail with it when it goes. An archive
    // whose records say otherwise is not edited, and nothing has been written yet.
    std::vector<size_t> order(records.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return records[a].headerOffset < records[b].headerOffset; });
    for (size_t k = 0; k < order.size(); ++k) {
        const ZipRecord& r = records[order[k]];
        const uint64_t end = k + 1 < order.size() ? records[order[k + 1]].headerOffset : zip->size;
        if (r.headerOffset >= zip->size) {
            zip->error = "entry \"" + r.name + "\" has its local header at offset " +
                         std::to_string(r.headerOffset) + ", not before the central directory";
            return -1;
        }
        if (r.headerOffset == end) {
            zip->error = "entry \"" + r.name + "\" shares its local header with another entry";
            return -1;
        }
        uint8_t header[kLocalHeaderSize];
        if (!zip->readAt(r.headerOffset, header, sizeof header) || get32(header) != kLocalHeaderSignature) {
            zip->error = "entry \"" + r.name + "\" has no local header at offset " + std::to_string(r.headerOffset);
            return -1;
        }
        // Sums of values below 2^16 and 2^64 - 2^17 cannot wrap.
        const uint64_t dataStart = r.headerOffset + kLocalHeaderSize + get16(header + 26) + get16(header + 28);
        if (dataStart > end || r.compressedSize > end - dataStart) {
            zip->error = "entry \"" + r.name + "\" (local header at offset " + std::to_string(r.headerOffset) +
                         ", " + std::to_string(r.compressedSize) + " bytes of data) runs past offset " +
                         std::to_string(end) + (k + 1 < order.size() ? ", where the next entry starts"
                                                                      : ", where the central directory starts");
            return -1;
        }
    }

    // Kept entries move down over the removed ones, front to back, so a block is
    // always read before anything is written over it.
    uint64_t to = records[order[0]].headerOffset;
    std::vector<uint8_t> block(4096);
    for (size_t k = 0; k < order.size(); ++k) {
        ZipRecord& r = records[order[k]];
        const uint64_t from = r.headerOffset;
        const uint64_t end = k + 1 < order.size() ? records[order[k + 1]].headerOffset : zip->size;
        if (removed[order[k]]) continue;
        for (uint64_t at = 0; at < end - from && from != to;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), end - from - at));
            if (!zip->readAt(from + at, block.data(), n) || !zip->writeAt(to + at, block.data(), n)) {
                zip->broken = true;
                zip->error = "entry \"" + r.name + "\" could not be moved within the file";
                return -1;
            }
            at += n;
        }
        r.headerOffset = to;
        to += end - from;
    }
    zip->size = to;

    std::vector<uint8_t> central;
    std::vector<ZipRecord> kept;
    for (size_t i = 0; i < records.size(); ++i) {
        if (removed[i]) continue;
        ZipRecord r = std::move(records[i]);
        const size_t at = central.size();
        central.insert(central.end(), zip->central.begin() + static_cast<std::ptrdiff_t>(r.at),
                       zip->central.begin() + static_cast<std::ptrdiff_t>(r.at + r.length));
        for (int b = 0; b < 4; ++b)
            central[at + kCentralOffsetField + b] = static_cast<uint8_t>(r.headerOffset >> (8 * b));
        r.at = at;
        kept.push_back(std::move(r));
    }
    zip->central = std::move(central);
    zip->records = std::move(kept);
    zip->entries = static_cast<uint32_t>(zip->records.size());
    return removing;
}

int zipClose(ZipArchive* zip) {
    if (!zip) return -1;
    std::unique_ptr<ZipArchive> owned(zip);
    if (zip->mode == ZipMode::Reading) return 0;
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
    // An abandoned last entry, or an archive edited in place that shrank, may have
    // left bytes beyond the end record.
    struct stat st{};
    if (::fstat(zip->fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::ftruncate(zip->fd, static_cast<off_t>(directoryOffset + directorySize + end.size())) != 0)
        return -1;
    const int fd = zip->fd;
    zip->fd = -1;
    if (::close(fd) != 0) return -1;
    return zip->incomplete ? -1 : 0;
}

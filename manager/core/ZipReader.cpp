// The reading half of the ZIP code: the central directory, the entry queries, the
// entries' data through zlib's inflate, and extraction into a folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "manager/core/ZipArchiveState.h"
#include "manager/core/ZipWriter.h"

using namespace zipformat;

namespace {

constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kMaxFolderLength = 259;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

time_t fromDos(uint16_t dosTime, uint16_t dosDate) {
    tm t{};
    t.tm_year = ((dosDate >> 9) & 0x7F) + 80;
    t.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
    t.tm_mday = dosDate & 0x1F;
    t.tm_hour = (dosTime >> 11) & 0x1F;
    t.tm_min = (dosTime >> 5) & 0x3F;
    t.tm_sec = (dosTime & 0x1F) * 2;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Takes the real sizes and offset of a record from its ZIP64 extended-information
// field, which holds, in this order, each of them whose 32-bit field is saturated.
// False when one is saturated and the field does not hold it.
bool applyZip64(ZipRecord& r, const uint8_t* extra, size_t length, bool* zip64) {
    const bool usize = r.uncompressedSize == kMax32;
    const bool csize = r.compressedSize == kMax32;
    const bool offset = r.headerOffset == kMax32;
    for (size_t at = 0; at + 4 <= length;) {
        const uint16_t id = get16(extra + at);
        const size_t size = get16(extra + at + 2);
        if (size > length - at - 4) break;
        if (id == 0x0001) {
            *zip64 = true;
            const uint8_t* p = extra + at + 4;
            size_t left = size;
            auto take = [&](bool wanted, uint64_t& field) {
                if (!wanted) return true;
                if (left < 8) return false;
                field = get64(p);
                p += 8;
                left -= 8;
                return true;
            };
            return take(usize, r.uncompressedSize) && take(csize, r.compressedSize) && take(offset, r.headerOffset);
        }
        at += 4 + size;
    }
    return !usize && !csize && !offset;
}

// Hands the selected entry's data to `sink(bytes, length, offset in the entry)` and
// checks it against the stated size and CRC-32. Nothing beyond the stated size is
// ever produced, and the loop ends because every round takes compressed input or
// gives output, both bounded: a crafted entry costs at most what it states.
template <typename Sink>
int streamEntry(ZipArchive& zip, Sink&& sink) {
    if (zip.mode != ZipMode::Reading || !zip.entryOpen) return -1;
    if (zip.flags & 0x0001) return -1;  // encrypted
    if (zip.method != 0 && zip.method != 8) return -1;
    if (zip.method == 0 && zip.compressedSize != zip.uncompressedSize) return -1;
    uint8_t header[kLocalHeaderSize];
    if (!zip.readAt(zip.headerOffset, header, sizeof header) || get32(header) != kLocalHeaderSignature) return -1;
    // The local header's own name and extra field lengths say where the data starts.
    const uint64_t dataStart = zip.headerOffset + kLocalHeaderSize + get16(header + 26) + get16(header + 28);
    if (dataStart > zip.sourceSize || zip.compressedSize > zip.sourceSize - dataStart) return -1;

    std::vector<uint8_t> in(kChunk);
    uint64_t inAt = dataStart;
    uint64_t inLeft = zip.compressedSize;
    uint64_t produced = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    auto deliver = [&](const uint8_t* p, size_t n) {
        if (n > zip.uncompressedSize - produced) return false;
        crc = crc32(crc, p, static_cast<uInt>(n));
        if (!sink(p, n, produced)) return false;
        produced += n;
        return true;
    };
    auto refill = [&]() -> size_t {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), inLeft));
        if (!zip.readAt(inAt, in.data(), n)) return 0;
        inAt += n;
        inLeft -= n;
        return n;
    };

    if (zip.method == 0) {
        while (inLeft > 0) {
            const size_t n = refill();
            if (n == 0 || !deliver(in.data(), n)) return -1;
        }
    } else {
        std::vector<uint8_t> out(kChunk);
        z_stream s{};
        if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return -1;
        struct End {
            z_stream* s;
            ~End() { inflateEnd(s); }
        } end{&s};
        for (;;) {
            if (s.avail_in == 0 && inLeft > 0) {
                const size_t n = refill();
                if (n == 0) return -1;
                s.next_in = in.data();
                s.avail_in = static_cast<uInt>(n);
            }
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            const uInt before = s.avail_in;
            const int rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return -1;
            const size_t got = out.size() - s.avail_out;
            if (got > 0 && !deliver(out.data(), got)) return -1;
            if (rc == Z_STREAM_END) break;
            // Neither input taken nor output given: the data ended inside the stream.
            if (got == 0 && s.avail_in == before) return -1;
        }
    }
    return produced == zip.uncompressedSize && static_cast<uint32_t>(crc) == zip.crc ? 0 : -1;
}

// Writes the selected entry as `leaf` in the folder `dir`: into a fresh file beside
// it first, renamed over the name once complete, so that whatever is already there
// (a file, a link, a special file) is replaced and never written through or
// followed, and a failed entry leaves nothing half written.
int writeEntryAt(ZipArchive& zip, int dir, const std::string& leaf) {
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) return -1;
    static std::atomic<unsigned> serial{0};
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        temp = ".zip-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".part";
        out = Fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && errno != EEXIST) return -1;
    }
    if (out.get() < 0) return -1;
    auto sink = [&](const uint8_t* p, size_t n, uint64_t) {
        while (n > 0) {
            const ssize_t w = ::write(out.get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    bool ok = streamEntry(zip, sink) == 0;
    // Permission bits only: an archive does not hand out set-user-ID programs.
    const mode_t mode = static_cast<mode_t>(zip.externalAttributes >> 16) & 0777;
    if (ok && mode != 0) ok = ::fchmod(out.get(), mode) == 0;
    const timespec times[2] = {{zip.time, 0}, {zip.time, 0}};
    if (ok) ok = ::futimens(out.get(), times) == 0;
    if (::close(out.release()) != 0) ok = false;
    if (ok) ok = ::renameat(dir, temp.c_str(), dir, leaf.c_str()) == 0;
    if (!ok) ::unlinkat(dir, temp.c_str(), 0);
    return ok ? 0 : -1;
}

// The folders and file name an entry extracts to: leading separators and "." and
// ".." components dropped, so it stays below the folder.
std::vector<std::string> safeComponents(const std::string& name) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(at, slash - at);
        if (!part.empty() && part != "." && part != "..") parts.push_back(std::move(part));
        at = slash + 1;
    }
    return parts;
}

int extractAll(ZipArchive* archive, const char* folder, ZipExtractCallback callback, void* user) {
    ZipArchivePtr zip(archive);
    if (!zip || !folder || !*folder) return -1;
    std::string base(folder);
    if (base.size() > kMaxFolderLength) return -1;
    if (base.back() != '/') base += '/';
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    Fd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return -1;
    for (size_t i = 0; i < zip->records.size(); ++i) {
        zipSelectRecord(*zip, i);
        if (zip->name.find('\0') != std::string::npos) return -1;
        const bool isDir = zipEntryIsDir(zip.get()) == 1;
        // A link is never made: its target could lead anywhere.
        if (!isDir && ((zip->externalAttributes >> 16) & S_IFMT) == S_IFLNK) return -1;
        const std::vector<std::string> parts = safeComponents(zip->name);
        if (parts.empty()) {
            if (isDir) continue;
            return -1;
        }
        // Folders on the way are made and entered one at a time, none through a
        // link: a link already inside the folder cannot lead the entry out of it.
        Fd entered;
        int at = root.get();
        const size_t folders = isDir ? parts.size() : parts.size() - 1;
        for (size_t k = 0; k < folders; ++k) {
            if (::mkdirat(at, parts[k].c_str(), 0777) != 0 && errno != EEXIST) return -1;
            entered = Fd(::openat(at, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (entered.get() < 0) return -1;
            at = entered.get();
        }
        if (isDir) continue;
        if (writeEntryAt(*zip, at, parts.back()) != 0) return -1;
        std::string path = base;
        for (size_t k = 0; k < parts.size(); ++k) path += (k ? "/" : "") + parts[k];
        if (callback && callback(path.c_str(), user) < 0) return -1;
    }
    return 0;
}

}  // namespace

bool ZipArchive::readAt(uint64_t offset, void* out, size_t length) const {
    if (length == 0) return true;
    if (fd < 0) {
        if (offset > memory.size() || length > memory.size() - offset) return false;
        std::memcpy(out, memory.data() + offset, length);
        return true;
    }
    if (offset > static_cast<uint64_t>(LLONG_MAX) - length) return false;
    auto* p = static_cast<uint8_t*>(out);
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool zipLoadDirectory(ZipArchive& zip) {
    const uint64_t size = zip.sourceSize;
    if (size < kEndSize) return false;
    // The end record closes the archive, followed only by its comment (at most
    // 0xFFFF bytes): the last signature whose comment fits is it.
    const size_t tailLength = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + 0xFFFF));
    std::vector<uint8_t> tail(tailLength);
    if (!zip.readAt(size - tailLength, tail.data(), tailLength)) return false;
    size_t pos = tailLength - kEndSize + 1;
    bool found = false;
    while (!found && pos-- > 0)
        found = get32(&tail[pos]) == kEndSignature && get16(&tail[pos + 20]) <= tailLength - pos - kEndSize;
    if (!found) return false;
    const uint8_t* end = &tail[pos];
    const uint64_t endAt = size - tailLength + pos;
    uint64_t count = get16(end + 10);
    uint64_t directorySize = get32(end + 12);
    uint64_t directoryOffset = get32(end + 16);
    uint64_t directoryLimit = endAt;

    uint8_t locator[kZip64LocatorSize];
    if (endAt >= kZip64LocatorSize && zip.readAt(endAt - kZip64LocatorSize, locator, sizeof locator) &&
        get32(locator) == kZip64LocatorSignature) {
        // The ZIP64 end record says what the 16- and 32-bit fields cannot.
        const uint64_t locatorAt = endAt - kZip64LocatorSize;
        const uint64_t recordAt = get64(locator + 8);
        uint8_t record[kZip64EndSize];
        if (get32(locator + 4) != 0 || get32(locator + 16) > 1) return false;  // spans disks
        if (recordAt > locatorAt || locatorAt - recordAt < kZip64EndSize) return false;
        if (!zip.readAt(recordAt, record, sizeof record) || get32(record) != kZip64EndSignature) return false;
        if (get32(record + 16) != 0 || get32(record + 20) != 0 || get64(record + 24) != get64(record + 32))
            return false;
        count = get64(record + 32);
        directorySize = get64(record + 40);
        directoryOffset = get64(record + 48);
        directoryLimit = recordAt;
        zip.zip64 = true;
    } else if (get16(end + 4) != 0 || get16(end + 6) != 0 || get16(end + 8) != count) {
        return false;  // spans disks
    }
    if (directoryOffset > directoryLimit || directorySize > directoryLimit - directoryOffset) return false;
    if (count > directorySize / kCentralHeaderSize) return false;

    zip.central.resize(static_cast<size_t>(directorySize));
    if (!zip.readAt(directoryOffset, zip.central.data(), zip.central.size())) return false;
    zip.records.clear();
    zip.records.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (zip.central.size() - at < kCentralHeaderSize) return false;
        const uint8_t* p = &zip.central[at];
        if (get32(p) != kCentralHeaderSignature) return false;
        const size_t nameLength = get16(p + 28);
        const size_t extraLength = get16(p + 30);
        const size_t length = kCentralHeaderSize + nameLength + extraLength + get16(p + 32);
        if (zip.central.size() - at < length) return false;
        ZipRecord r;
        r.at = at;
        r.length = length;
        r.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameLength);
        r.flags = get16(p + 8);
        r.method = get16(p + 10);
        r.dosTime = get16(p + 12);
        r.dosDate = get16(p + 14);
        r.crc = get32(p + 16);
        r.compressedSize = get32(p + 20);
        r.uncompressedSize = get32(p + 24);
        r.externalAttributes = get32(p + 38);
        r.headerOffset = get32(p + kCentralOffsetField);
        if (!applyZip64(r, p + kCentralHeaderSize + nameLength, extraLength, &zip.zip64)) return false;
        zip.records.push_back(std::move(r));
        at += length;
    }
    zip.size = directoryOffset;
    zip.endRecordAt = directoryLimit;
    return true;
}

int zipSelectRecord(ZipArchive& zip, size_t index) {
    const ZipRecord& r = zip.records.at(index);
    zip.endEntry();
    zip.entryOpen = true;
    zip.index = static_cast<int64_t>(index);
    zip.name = r.name;
    std::replace(zip.name.begin(), zip.name.end(), '\\', '/');
    zip.flags = r.flags;
    zip.method = r.method;
    zip.crc = r.crc;
    zip.compressedSize = r.compressedSize;
    zip.uncompressedSize = r.uncompressedSize;
    zip.headerOffset = r.headerOffset;
    zip.externalAttributes = r.externalAttributes;
    zip.time = fromDos(r.dosTime, r.dosDate);
    return 0;
}

ZipArchive* zipStreamOpen(const void* data, size_t size) {
    if (!data || size == 0) return nullptr;
    auto zip = std::make_unique<ZipArchive>();
    zip->mode = ZipMode::Reading;
    zip->openMode = 'r';
    const auto* bytes = static_cast<const uint8_t*>(data);
    zip->memory.assign(bytes, bytes + size);
    zip->sourceSize = size;
    if (!zipLoadDirectory(*zip)) return nullptr;
    return zip.release();
}

int zipEntryOpenByIndex(ZipArchive* zip, int64_t index) {
    if (!zip || zip->mode != ZipMode::Reading || index < 0 || static_cast<uint64_t>(index) >= zip->records.size())
        return -1;
    return zipSelectRecord(*zip, static_cast<size_t>(index));
}

const char* zipEntryName(ZipArchive* zip) { return zip && zip->entryOpen ? zip->name.c_str() : nullptr; }

int64_t zipEntryIndex(ZipArchive* zip) { return zip && zip->entryOpen ? zip->index : -1; }

uint64_t zipEntrySize(ZipArchive* zip) { return zip && zip->entryOpen ? zip->uncompressedSize : 0; }

uint32_t zipEntryCrc32(ZipArchive* zip) { return zip && zip->entryOpen ? zip->crc : 0; }

int zipEntryIsDir(ZipArchive* zip) {
    if (!zip || !zip->entryOpen) return -1;
    const bool slash = !zip->name.empty() && zip->name.back() == '/';
    return slash || (zip->externalAttributes & 0x10) ? 1 : 0;
}

int zipEntryRead(ZipArchive* zip, void** data, size_t* size) {
    if (!data || !size || zipEntryIsDir(zip) != 0) return -1;
    // The buffer grows as the data really arrives, never past the stated size: a
    // directory that states a huge size for a few bytes costs only those bytes.
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    const uint64_t stated = zip->uncompressedSize;
    auto sink = [&](const uint8_t* p, size_t n, uint64_t offset) {
        if (offset + n > capacity) {
            const uint64_t want = std::min<uint64_t>(std::max<uint64_t>({capacity * 2, kChunk, offset + n}), stated);
            if (want > SIZE_MAX) return false;
            void* grown = std::realloc(buffer, static_cast<size_t>(want));
            if (!grown) return false;
            buffer = static_cast<uint8_t*>(grown);
            capacity = static_cast<size_t>(want);
        }
        std::memcpy(buffer + offset, p, n);
        return true;
    };
    if (streamEntry(*zip, sink) != 0) {
        std::free(buffer);
        return -1;
    }
    if (!buffer) buffer = static_cast<uint8_t*>(std::malloc(1));  // an empty entry still gets a buffer
    if (!buffer) return -1;
    *data = buffer;
    *size = static_cast<size_t>(stated);
    return 0;
}

int64_t zipEntryReadInto(ZipArchive* zip, void* buffer, size_t size) {
    if (!zip || !zip->entryOpen || (!buffer && size > 0) || zip->uncompressedSize > size) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    auto sink = [&](const uint8_t* p, size_t n, uint64_t offset) {
        std::memcpy(out + offset, p, n);
        return true;
    };
    return streamEntry(*zip, sink) == 0 ? static_cast<int64_t>(zip->uncompressedSize) : -1;
}

int zipEntryExtractWithCallback(ZipArchive* zip, ZipDataCallback callback, void* user) {
    if (!zip || !callback) return -1;
    auto sink = [&](const uint8_t* p, size_t n, uint64_t offset) { return callback(user, offset, p, n) == n; };
    return streamEntry(*zip, sink);
}

int zipEntryExtractToFile(ZipArchive* zip, const char* path) {
    if (!path || !*path || zipEntryIsDir(zip) != 0) return -1;
    const std::string target(path);
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return -1;
    return writeEntryAt(*zip, dir.get(), target.substr(slash == std::string::npos ? 0 : slash + 1));
}

int zipExtractArchive(const char* path, const char* folder, ZipExtractCallback callback, void* user) {
    return extractAll(zipOpen(path, 0, 'r'), folder, callback, user);
}

int zipExtractStream(const void* data, size_t size, const char* folder, ZipExtractCallback callback, void* user) {
    return extractAll(zipStreamOpen(data, size), folder, callback, user);
}

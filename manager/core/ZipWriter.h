#pragma once
// A small streaming ZIP writer: one local header and raw-deflate data per entry,
// then the central directory and the end record. No ZIP64 records, no data
// descriptors, no encryption, no archive comment, so an archive holds at most
// 0xFFFF entries and 4 GiB. Entry data goes to the file as it is compressed; only
// the central directory is kept in memory until the archive is closed.
//
// It also reads archives (ZIP64 ones included), adds entries to an existing
// archive in place and removes entries from one. Every archive it reads is treated
// as untrusted: each length, offset and count is checked against what the archive
// really holds, an entry's data never grows past the size its directory states,
// and extraction never writes outside the folder it was given.
//
// Each operation returns 0 for success and -1 for failure unless said otherwise.
// A context is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

struct ZipArchive;

// Opens the archive at `path` (UTF-8). The low 4 bits of `level` are the
// compression level of new entries, 0 (stored) to 10; a negative level means 6.
//  'w' creates the archive, replacing an existing file; a new file is private to
//      the user (0600) and a symbolic link in its place is refused.
//  'r' reads it: entries are selected by name or index and their data read.
//  'a' adds entries after the existing ones, in place.
//  'd' as 'a', and zipDeleteEntries may remove entries.
// 'a' and 'd' refuse a symbolic link and an archive that needs ZIP64 records. None
// for an empty path, a level above 10, any other mode, a file that cannot be
// opened or created, or (reading) a file that is not a whole archive.
ZipArchive* zipOpen(const char* path, int level, char mode);

// An archive held in memory, opened for reading; the bytes are copied.
ZipArchive* zipStreamOpen(const void* data, size_t size);

// Writing modes: starts a new entry; every "\\" in the name is stored as "/".
// Refused while another entry is open, for an empty name, after a write failure,
// and when the entry would not fit the archive's 16- and 32-bit fields.
// Reading mode: selects the entry whose stored name is exactly `name`; none is
// selected when there is no such entry.
int zipEntryOpen(ZipArchive* zip, const char* name);

// Reading mode: selects the entry at `index` in directory order.
int zipEntryOpenByIndex(ZipArchive* zip, int64_t index);

// Appends bytes to the open entry; nothing to write is success.
int zipEntryWrite(ZipArchive* zip, const void* data, size_t length);

// Appends the content of the file at `path` to the open entry, which takes the
// file's modification time and its mode (upper 16 bits of the external attributes,
// with the DOS read-only bit when the owner may not write).
int zipEntryWriteFile(ZipArchive* zip, const char* path);

// Writing modes: finishes the open entry, completing its data and writing its local
// header. Reading mode: forgets the selected entry.
int zipEntryClose(ZipArchive* zip);

// The open or selected entry: its name ("\\" given as "/"; none without an entry),
// its index (-1 without), its uncompressed size and CRC-32 (0 without), and whether
// it is a folder (1 or 0; -1 without an entry).
const char* zipEntryName(ZipArchive* zip);
int64_t zipEntryIndex(ZipArchive* zip);
uint64_t zipEntrySize(ZipArchive* zip);
uint32_t zipEntryCrc32(ZipArchive* zip);
int zipEntryIsDir(ZipArchive* zip);

// Reading mode: the selected entry's data in a new buffer the caller releases with
// free(), and its size. Refused for folders.
int zipEntryRead(ZipArchive* zip, void** data, size_t* size);

// Reading mode: the selected entry's data into the caller's buffer; its size, or -1
// (also when it does not fit).
int64_t zipEntryReadInto(ZipArchive* zip, void* buffer, size_t size);

// Reading mode: hands the selected entry's data to `callback` in pieces, each with
// its offset in the entry. The pointer lives for the call only. A callback that
// takes fewer bytes than it was given stops the extraction with -1.
using ZipDataCallback = size_t (*)(void* user, uint64_t offset, const void* data, size_t size);
int zipEntryExtractWithCallback(ZipArchive* zip, ZipDataCallback callback, void* user);

// Reading mode: writes the selected entry to the file at `path` with the entry's
// time and its permission bits (never set-user-ID, set-group-ID or sticky). The
// file appears under its name only once complete: an existing file, link or
// special file there is replaced, never written through.
int zipEntryExtractToFile(ZipArchive* zip, const char* path);

// Number of entries, -1 without archive.
int64_t zipEntryCount(ZipArchive* zip);

// 1 when the archive carries ZIP64 records or fields, 0 when not, -1 without archive.
int zipIsZip64(ZipArchive* zip);

// A new archive (level 6) holding each file under its base name (drive letter and
// folders removed), as zipEntryWriteFile adds it; -1 at the first file that cannot
// be read, which leaves the archive closed with the files before it.
int zipCreateFromFiles(const char* path, const char* const* files, size_t count);

// An archive opened with 'd': removes the entries with the given names, moving the
// data that follows them down within the file. The number of entries removed, or -1.
// An archive whose entries overlap (one's local header inside another's header or
// data), or whose stated sizes run past the next entry or into the central
// directory, is refused with -1 before anything is written; zipErrorText says why.
int64_t zipDeleteEntries(ZipArchive* zip, const char* const* names, size_t count);

// Why the last zipDeleteEntries on this archive refused it; empty when it did not.
const char* zipErrorText(ZipArchive* zip);

// Called with the path of each extracted file; a negative answer stops the run.
using ZipExtractCallback = int (*)(const char* path, void* user);

// Extracts every entry below `folder` (at most 259 characters; created when
// missing). Leading separators and "." and ".." components are dropped from entry
// names; a name with a NUL byte, a symbolic-link entry, or a folder on the way that
// is a symbolic link stops the run with -1, so nothing lands outside `folder`.
int zipExtractArchive(const char* path, const char* folder, ZipExtractCallback callback, void* user);
int zipExtractStream(const void* data, size_t size, const char* folder, ZipExtractCallback callback, void* user);

// Finishes and releases the archive (also when something failed before): writing
// modes write the central directory and the end record and cut the file there. -1
// when any entry or the archive itself could not be written completely, so the
// caller can tell a whole archive from a broken one.
int zipClose(ZipArchive* zip);

// Owner of an open archive that closes it when it goes out of scope.
struct ZipCloser {
    void operator()(ZipArchive* zip) const { zipClose(zip); }
};
using ZipArchivePtr = std::unique_ptr<ZipArchive, ZipCloser>;

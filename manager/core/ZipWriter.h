#pragma once
// A small streaming ZIP writer: one local header and raw-deflate data per entry,
// then the central directory and the end record. No ZIP64 records, no data
// descriptors, no encryption, no archive comment, so an archive holds at most
// 0xFFFF entries and 4 GiB. Entry data goes to the file as it is compressed; only
// the central directory is kept in memory until the archive is closed.
//
// Each operation returns 0 for success and -1 for failure unless said otherwise.
// A context is used by one thread at a time.

#include <cstddef>
#include <memory>

struct ZipArchive;

// Creates (mode 'w') the archive at `path` (UTF-8), replacing an existing file; a
// new file is private to the user (0600) and a symbolic link in its place is
// refused. The low 4 bits of `level` are the compression level 0 (stored) to 10; a
// negative level means 6. None for an empty path, a level above 10, any other mode,
// or a file that cannot be created.
ZipArchive* zipOpen(const char* path, int level, char mode);

// Starts a new entry; every "\\" in the name is stored as "/". Refused while
// another entry is open, for an empty name, after a write failure, and when the
// entry would not fit the archive's 16- and 32-bit fields.
int zipEntryOpen(ZipArchive* zip, const char* name);

// Appends bytes to the open entry; nothing to write is success.
int zipEntryWrite(ZipArchive* zip, const void* data, size_t length);

// Finishes the open entry: completes its data and writes its local header.
int zipEntryClose(ZipArchive* zip);

// Writes the central directory and the end record and releases the context (also
// when something failed before). -1 when any entry or the archive itself could not
// be written completely, so the caller can tell a whole archive from a broken one.
int zipClose(ZipArchive* zip);

// Owner of an open archive that closes it when it goes out of scope.
struct ZipCloser {
    void operator()(ZipArchive* zip) const { zipClose(zip); }
};
using ZipArchivePtr = std::unique_ptr<ZipArchive, ZipCloser>;

#pragma once
// The files the program carries inside itself (XRC document, language table,
// licence text, PNG images), as read-only data in the order in which names are
// compared. Filled at build time from the files of this folder.

#include <cstddef>

enum class BuiltInFileKind {
    ByteText,  // every byte is one character of the same code (ISO-8859-1)
    Utf8Text,  // decoded as UTF-8
};

struct BuiltInFileEntry {
    const char* name;
    const unsigned char* data;
    std::size_t size;
    BuiltInFileKind kind;
};

extern const BuiltInFileEntry kBuiltInFiles[];
extern const std::size_t kBuiltInFileCount;

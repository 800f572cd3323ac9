/*
 * Searches the compiled-in file table for an exact name and decodes the bytes by the entry's kind.
 * An unknown name gives empty text.
 */
#include "manager/core/BuiltInFiles.h"

#include "manager/resources/BuiltInFileTable.h"

wxString getBuiltInFile(const wxString& name) {
    for (std::size_t i = 0; i < kBuiltInFileCount; ++i) {
        const BuiltInFileEntry& e = kBuiltInFiles[i];
        if (name != wxString::FromAscii(e.name)) continue;
        const char* bytes = reinterpret_cast<const char*>(e.data);
        if (e.kind == BuiltInFileKind::Utf8Text) return wxString::FromUTF8(bytes, e.size);
        // Any kind other than UTF-8 text maps each byte to one character.
        return wxString(bytes, wxConvISO8859_1, e.size);
    }
    return wxString();
}

#pragma once
// Fetching the files that the program carries inside itself.

#include <wx/string.h>

// The content of the built-in file with exactly this name (letter case counts),
// decoded by the file's kind: the XRC document and the images as one character per
// byte (ISO-8859-1), the language table and the licence as UTF-8. An empty text
// when no built-in file has that name.
wxString getBuiltInFile(const wxString& name);

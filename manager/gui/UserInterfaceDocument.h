#pragma once
// The built-in user-interface document, translated into the current language and
// loaded into the toolkit's resource system (through its memory file system, as
// "memory:UserInterface.xrc"), with the images that the document names.

#include <wx/string.h>

namespace UserInterfaceDocument {

// The document with every message key in its texts replaced by the language's
// text (a key the language lacks takes the first language's text, one that no
// language has stays). Only the texts between tags change: element names,
// attributes and comments stay as they are. Longer keys win over keys they
// contain, a key counts only as a whole word, and "&", "<" and ">" in a text are
// written as entities, so no translation can break the document.
wxString translate(const wxString& table, const wxString& language, const wxString& document);

// The built-in document as text: its bytes decoded as UTF-8.
wxString builtInText();

// Translates the built-in document into the current language and (re)loads it
// with its images; false when the toolkit refuses the result (logged).
bool load();

}  // namespace UserInterfaceDocument

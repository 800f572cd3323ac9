#pragma once
// Images of the built-in file table, decoded for the graphical interface.

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/string.h>

// The built-in PNG file of that name decoded; an invalid image for a name that is
// not in the table or data that is not PNG.
wxImage getBuiltInImage(const wxString& name);

// The same as an icon of the screen's colour depth; an invalid icon where the
// image is invalid. Call on the GUI thread.
wxIcon getBuiltInIcon(const wxString& name);

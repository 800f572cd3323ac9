#include "manager/gui/BuiltInIcon.h"

#include <wx/bitmap.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <vector>

#include "manager/core/BuiltInFiles.h"

wxImage getBuiltInImage(const wxString& name) {
    const wxString text = getBuiltInFile(name);
    // The image files are byte texts: one character per byte. A character above
    // 255 cannot come from one, so such a text is no image.
    std::vector<unsigned char> bytes;
    bytes.reserve(text.length());
    for (wxUniChar c : text) {
        if (c.GetValue() > 0xFF) return wxImage();
        bytes.push_back(static_cast<unsigned char>(c.GetValue()));
    }
    if (bytes.empty()) return wxImage();
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream in(bytes.data(), bytes.size());
    wxImage image;
    wxLogNull quiet;  // data that is not PNG just gives an invalid image
    if (!image.LoadFile(in, wxBITMAP_TYPE_PNG)) return wxImage();
    return image;
}

wxIcon getBuiltInIcon(const wxString& name) {
    const wxImage image = getBuiltInImage(name);
    wxIcon icon;
    if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

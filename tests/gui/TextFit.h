#pragma once
// Whether a static text is whole on screen: every line of its (wrapped) label
// fits its width in its own font, all lines fit its height, and it lies inside
// its parent's client area.

#include <gtest/gtest.h>
#include <wx/arrstr.h>
#include <wx/stattext.h>

#include <algorithm>

inline ::testing::AssertionResult wholeOnScreen(wxStaticText* text) {
    if (!text) return ::testing::AssertionFailure() << "no text";
    const wxArrayString lines = wxSplit(text->GetLabel(), '\n', '\0');
    int width = 0;
    for (const wxString& line : lines) width = std::max(width, text->GetTextExtent(line).x);
    const int height = static_cast<int>(lines.size()) * text->GetTextExtent("Ag").y;
    const wxRect rect = text->GetRect();
    const wxRect inside(text->GetParent()->GetClientSize());
    if (rect.width >= width && rect.height >= height && inside.Contains(rect)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text->GetLabel() << "\" needs " << width << "x" << height
                                         << ", has " << rect.width << "x" << rect.height << " at " << rect.x << ","
                                         << rect.y << " in " << inside.width << "x" << inside.height;
}

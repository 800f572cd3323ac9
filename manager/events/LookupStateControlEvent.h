#pragma once
// Start (0), stop (1) or refresh (2) the lookup service of that name, or every lookup service when the name
// is empty. Id 24.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class LookupStateControlEvent : public wxObject {
public:
    LookupStateControlEvent() = default;
    LookupStateControlEvent(const wxString& name_, int32_t state_) : name(name_), state(state_) {}

    wxString name;
    int32_t state = 0;
};

#pragma once
// Clear auto-use settings; the target "*" names every auto-connect setting. Id 93.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class ClearAutoUsePayload : public wxObject {
public:
    ClearAutoUsePayload() = default;
    explicit ClearAutoUsePayload(const wxString& target_) : target(target_) {}

    wxString target;
};

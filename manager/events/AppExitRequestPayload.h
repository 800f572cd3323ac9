#pragma once
// A request to end the program; ask: ask the user first while devices are in use. Id 33.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class AppExitRequestPayload : public wxObject {
public:
    AppExitRequestPayload() = default;
    explicit AppExitRequestPayload(bool ask_) : ask(ask_) {}

    bool ask = false;
};

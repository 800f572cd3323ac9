// Saved device passwords: held back until the hub accepts them, then stored in
// "/General/PresavedPasswords" and sent when a hub asks for them again.

#include <wx/event.h>

#include "manager/application/LocalApplication.h"

void LocalApplication::handleSaveDevicePassword(wxThreadEvent&) {}
void LocalApplication::queuePasswordSave(uint32_t, int, const wxString&) {}
wxString LocalApplication::getPresavedPassword(uint32_t, int) { return wxString(); }
void LocalApplication::storePresavedPassword(uint32_t, const wxString&, const wxString&) {}
void LocalApplication::forgetPresavedPassword(uint32_t, int) {}
void LocalApplication::forgetAllPresavedPasswords() {}

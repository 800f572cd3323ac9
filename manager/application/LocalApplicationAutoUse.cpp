// Auto-use and auto-connect: the settings keys that make the manager use groups
// by itself, their toggles, and the delayed uses.

#include <wx/event.h>

#include "manager/application/LocalApplication.h"

void LocalApplication::handleToggleAutoUseGroup(wxThreadEvent&) {}
void LocalApplication::handleToggleAutoUse(wxThreadEvent&) {}
void LocalApplication::handleAutoConnectAll(wxThreadEvent&) {}
void LocalApplication::handleAutoConnectGroupRequest(wxThreadEvent&) {}
void LocalApplication::handleAutoConnectHubRequest(wxThreadEvent&) {}
void LocalApplication::handleClearAutoUse(wxThreadEvent&) {}
bool LocalApplication::autoUseApplies(const wxString&, int) { return false; }
void LocalApplication::useGroupWithCurrentDelay(int, int) {}
void LocalApplication::startDelayedUseGroup(int, int, int) {}
void LocalApplication::startDelayedUseDevice(uint32_t, int, int) {}
int LocalApplication::retryAutoUseDelay() { return 2; }
bool LocalApplication::autoUseFreedGroup(const GroupEvent&, const wxString&) { return false; }

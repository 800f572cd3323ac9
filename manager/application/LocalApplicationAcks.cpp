// Bind acknowledgements: the second half of the road of a use request.

#include <wx/event.h>

#include "manager/application/LocalApplication.h"

void LocalApplication::handleBindAck(wxThreadEvent&) {}
void LocalApplication::handleGroupBindAck(wxThreadEvent&) {}
void LocalApplication::handleBindAckSucceeded(uint32_t, int) {}
void LocalApplication::handleBindAckFailed(uint32_t, int, int) {}
void LocalApplication::handleGroupBindAckFailed(int, int, int) {}

#include "manager/core/Application.h"

bool Application::isVirtualPortAssigned(const wxString& hub, unsigned portOnHub) {
    const wxString list = "," + configReadString("/General/AssignedVirtualPorts", wxString()) + ",";
    return list.Contains(wxString::Format("=%s.%u,", hub, portOnHub));
}

/*
 * Helpers of the application base class: a check of the virtual-port pin list, the text for a hub
 * connection's pair of error codes, and the name that a hub's settings keys use. None of them
 * touches a hub link. The last two are static.
 */
#include "manager/core/Application.h"

#include "manager/core/HubSettingsKeys.h"

bool Application::isVirtualPortAssigned(const wxString& hub, unsigned portOnHub) {
    // The commas at both ends put every entry between two commas. Matching "=<hub>.<port>," then
    // fixes both bounds, so hub S port 12 does not match S port 112 or XS port 12.
    const wxString list = "," + configReadString("/General/AssignedVirtualPorts", wxString()) + ",";
    return list.Contains(wxString::Format("=%s.%u,", hub, portOnHub));
}

wxString Application::connectionFailureText(int serverError, int clientError, bool showUnable) {
    switch (serverError) {
        case 0:
            switch (clientError) {
                case 0:
                    return showUnable ? wxString("Unable to connect") : wxString();
                case 2:
                    return "Duplicate connection";
                case 3:
                    return "Incompatible Hub";
                case 4:
                    return "Hidden Hub";
                default:
                    // Every client code except 0, 2, 3 and 4 falls here, for example 1 or 7.
                    return "Invalid Hub Cert";
            }
        case 1:
            return "Unregistered Client Id";
        case 2:
            return "Invalid Client Cert";
        // The client code is only read when the server code is 0.
        default:
            // Error codes this manager does not know come from a newer hub.
            return "May need newer Manager";
    }
}

wxString Application::qualifiedName(bool byName, const bool& byInterface, const wxString& hubName,
                                    const wxString& hubSerial, const wxString& interfaceName) {
    wxString name = byName ? hubName : hubSerial;
    if (byInterface && !interfaceName.empty()) name << "|" << interfaceName;
    // The fits check covers the joined text, interface part included.
    return HubSettingsKeys::fits(name) ? name : wxString();
}

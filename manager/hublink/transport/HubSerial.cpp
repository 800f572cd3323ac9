/*
 * Accepts a hub serial exactly when isPlainHubSerial accepts it.
 */
#include "manager/hublink/transport/HubSerial.h"

#include "manager/core/CertificateNames.h"

bool HubSerial::isSafe(const wxString& serial) { return isPlainHubSerial(serial); }

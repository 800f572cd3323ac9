#include "manager/hublink/transport/HubSerial.h"

bool HubSerial::isSafe(const wxString& serial) {
    if (serial.empty() || serial[0] == '.') return false;
    for (wxUniChar c : serial) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

#pragma once
// The certificate files that may be listed, written or removed under the settings
// folder. The names reach the manager from the pipe as well, so only the two kinds
// are reachable: the client certificate and a hub's pinned certificate
// "velmcerts/<serial>.pem". A hub's serial number names its pinned file, so the
// login and the file operations take the same serial numbers: plain names that
// cannot leave the folder.

#include <wx/string.h>

inline const wxString kCertificateFolder = "velmcerts";
inline const wxString kClientCertificate = "velm_client_cert.pem";

// Not empty, not starting with "." (no "." or ".." of its own, no hidden file), and
// nothing but A-Z a-z 0-9 . _ -: no separator, no control character, no NUL. Dots
// inside ("AB..CD") stay within the name.
inline bool isPlainHubSerial(const wxString& serial) {
    if (serial.empty() || serial[0] == '.') return false;
    for (const wxUniChar c : serial) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

inline bool isCertificateName(const wxString& name) {
    if (name == kClientCertificate) return true;
    wxString file, serial;
    return name.StartsWith(kCertificateFolder + "/", &file) && file.EndsWith(".pem", &serial) &&
           isPlainHubSerial(serial);
}

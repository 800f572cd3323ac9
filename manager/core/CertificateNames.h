#pragma once
// The certificate files that may be listed, written or removed under the settings
// folder. The names reach the manager from the pipe as well, so only the two kinds
// are reachable: the client certificate and a hub's pinned certificate
// "velmcerts/<name>.pem" with a plain name. Anything else (another folder, a way
// out with "..", a path that a NUL would cut short) could walk out of the settings
// folder.

#include <wx/string.h>

inline const wxString kCertificateFolder = "velmcerts";
inline const wxString kClientCertificate = "velm_client_cert.pem";

inline bool isCertificateName(const wxString& name) {
    if (name == kClientCertificate) return true;
    wxString file, base;
    if (!name.StartsWith(kCertificateFolder + "/", &file) || !file.EndsWith(".pem", &base)) return false;
    return !base.empty() && file.find('/') == wxString::npos && file.find('\\') == wxString::npos &&
           file.find("..") == wxString::npos && file.find(wxUniChar(0)) == wxString::npos;
}

#pragma once
// Asks the user for the password of an encrypted client key while the TLS library
// loads it. The application installs the source that posts the password request to
// the event loop and waits for the answer; a process without one (and the stand-in
// until then) answers "no password" at once, so a connect never waits for a dialog
// nobody sees.

#include <wx/string.h>

class SslKeyPasswordSource {
public:
    virtual ~SslKeyPasswordSource() = default;

    // True with the answer when the user gave one. Runs on a connect thread, never
    // on the event-loop thread.
    virtual bool askPassword(const wxString& promptKey, wxString* answer);

    static SslKeyPasswordSource& instance();
    static void set(SslKeyPasswordSource* source);  // not owned; nullptr: the stand-in
};

#pragma once
// What a transport needs of the connection that owns it: the connection id for its
// log lines, the receive stop request, the error flag and the connection's failure
// text. The hub connection implements it.

#include <wx/string.h>

class TransportOwner {
public:
    virtual ~TransportOwner() = default;

    virtual int getConnectionId() const = 0;
    // Checked by the reading side whenever its wait ends; whoever sets it wakes the
    // reader with Transport::wakeReader.
    virtual bool isRxStopRequested() const = 0;
    // Set when a message was too long to send.
    virtual void setError() = 0;
    // Why the manager or the hub ended the link; empty while neither did.
    virtual wxString getFailureText() = 0;
};

#pragma once
// Stands in for the hub connection that owns a transport in tests: the connection
// id of the log lines, the receive stop request, the error flag, a failure text.

#include <wx/string.h>

#include <atomic>

#include "manager/hublink/transport/TransportOwner.h"

class TestTransportOwner : public TransportOwner {
public:
    int getConnectionId() const override { return id; }
    bool isRxStopRequested() const override { return rxStop; }
    void setError() override { error = true; }
    wxString getFailureText() override { return failure; }

    int id = 7;
    std::atomic<bool> rxStop{false};
    std::atomic<bool> error{false};
    wxString failure;
};

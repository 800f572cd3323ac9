#include "manager/hublink/driver/ClientDriver.h"

#include "manager/events/AppEvents.h"
#include "manager/hublink/transport/HubMessage.h"

ClientDriver::ClientDriver(Application& application) : application_(application) {
    boundOn_ = appevents::busTarget();
    if (boundOn_) boundOn_->Bind(wxEVT_THREAD, &ClientDriver::handleStopRequest, this, ID_STOP_CLIENT_DRIVER);
}

ClientDriver::~ClientDriver() { unbindEvents(); }

void ClientDriver::unbindEvents() {
    if (boundOn_) boundOn_->Unbind(wxEVT_THREAD, &ClientDriver::handleStopRequest, this, ID_STOP_CLIENT_DRIVER);
    boundOn_ = nullptr;
}

void ClientDriver::handleStopRequest(wxThreadEvent&) {
    unbindEvents();
    stop();
    // Only now may the connections close: the relay no longer sends on them.
    appevents::post(ID_STOP_CONNECTION_MANAGER);
}

void ClientDriver::queueToDriver(HubMessage* message, int) { HubMessage::destroy(message); }

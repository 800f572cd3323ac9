/*
 * Answers ID_REFRESH thread events on the application's event bus with a lookup-state event while
 * the placeholder controller holds its answerer.
 */
#include "manager/app/Placeholders.h"

#include "manager/events/AppEvents.h"
#include "manager/events/LookupStateControlEvent.h"

PlaceholderRefreshAnswer::PlaceholderRefreshAnswer() : bus(appevents::busTarget()) {
    // With no bus target nothing is bound, and the destructor unbinds nothing.
    if (bus) bus->Bind(wxEVT_THREAD, &PlaceholderRefreshAnswer::handleRefresh, this, ID_REFRESH);
}

PlaceholderRefreshAnswer::~PlaceholderRefreshAnswer() {
    if (bus) bus->Unbind(wxEVT_THREAD, &PlaceholderRefreshAnswer::handleRefresh, this, ID_REFRESH);
}

void PlaceholderRefreshAnswer::handleRefresh(wxThreadEvent&) {
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), 2));
}

PlaceholderGUIController::PlaceholderGUIController() : refresh(std::make_unique<PlaceholderRefreshAnswer>()) {}
void PlaceholderGUIController::start() {}
// Dropping the answerer unbinds it from the bus.
void PlaceholderGUIController::stop() { refresh.reset(); }

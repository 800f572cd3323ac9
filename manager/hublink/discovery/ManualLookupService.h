#pragma once
// The lookup service of the hubs that the user listed by host and port in
// "/Settings/ManualHubs": it reports the whole list one second after it is made and
// on every start or refresh, and keeps the list when hubs are added or removed.

#include <condition_variable>
#include <mutex>

#include "manager/hublink/discovery/LookupService.h"
#include "platform/Thread.h"

class ManualLookupService : public LookupService {
public:
    explicit ManualLookupService(Application& application);
    ~ManualLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    void handleStartManualLookup(wxThreadEvent& event);
    void handleAddKnownHub(wxThreadEvent& event);
    void handleRemoveKnownHub(wxThreadEvent& event);

    void runManualLookup();
    void removeKnownHub(const wxString& host, int port);

private:
    void startDelayThreadRoutine();

    // The first report waits a second after construction; the wait ends early when
    // the service goes away, so that the thread never outlives it.
    std::mutex delayLock;
    std::condition_variable delayWake;
    bool delayCancelled = false;
    platform::Thread delayThread;
};

#pragma once
// The DNS-SD lookup service: browses for the hubs' service type on a thread of its
// own, resolves each service it finds to a host name and port, and reports the hub
// as a new TLS transport. Also offers the DNS-SD address lookup that the TCP
// transport uses for names in the ".local." domain.
//
// Each browse pass has its own stop flag, so that a pass that is slow to end can
// never be ended by, or end, the pass after it. A pass that does not end within the
// two seconds that a stop waits is kept and joined before the service goes away.

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/hublink/discovery/LookupService.h"
#include "platform/Thread.h"

class WindowsLookupService : public LookupService {
public:
    // Starts browsing at once when "/General/AutoFind" is on.
    WindowsLookupService(Application& application, const wxString& name, const wxString& serviceType);
    ~WindowsLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    // Addresses of a ".local." host through DNS-SD, with the port set in each. Always
    // 0; the list (possibly empty) is released with freeResolvedAddresses. Only the
    // socket type and protocol of hints are used. Any thread; waits five idle
    // seconds for answers.
    static int ResolveAddress(const wxString& host, const wxString& portText, const addrinfo& hints,
                              addrinfo** result, bool useAllAddresses);
    static void freeResolvedAddresses(addrinfo* list);

    uint8_t getResolverTimeout() const { return resolverTimeout; }
    uint8_t getLookupTimeout() const { return lookupTimeout; }
    // Whether a browse pass runs right now (its thread has not ended).
    bool isBrowsing();

    // The DNS-SD library's code for "the DNS-SD service is not running".
    static constexpr int kServiceNotRunning = -65563;

private:
    struct BrowsePass {
        WindowsLookupService* service = nullptr;
        std::atomic<bool> stop{false};
        platform::Thread thread;
        // Set as the thread's last step, so that a stop can wait for it with a limit.
        std::mutex endLock;
        std::condition_variable endWake;
        bool ended = false;
        // Browse answers of the last DNSServiceProcessResult, resolved after it.
        struct Found {
            uint32_t interfaceIndex;
            std::string name, type, domain;
        };
        std::vector<Found> found;  // browse thread only

        void markEnded();
        bool hasEnded();
        bool waitEnded(std::chrono::milliseconds limit);
    };

    void startLookupThread();
    void stopLookupThread();
    void lookupThreadRoutine(BrowsePass* pass);
    void reapEndedPasses();

    uint8_t resolverTimeout;
    const wxString serviceType;
    uint8_t lookupTimeout;

    // Guarded by the base's lock.
    std::unique_ptr<BrowsePass> current;
    std::vector<std::unique_ptr<BrowsePass>> lingering;

    friend struct DnsSdCallbacks;
};

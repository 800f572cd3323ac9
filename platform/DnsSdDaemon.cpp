/*
 * Asks the DNS-SD daemon directly by creating and freeing a throwaway client on its own simple
 * poll; only a no-daemon error counts as unreachable.
 */
#include "platform/DnsSdDaemon.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <memory>

namespace platform {

namespace {
void ignoreState(AvahiClient*, AvahiClientState, void*) {}
}  // namespace

bool dnsSdDaemonReachable() {
    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(avahi_simple_poll_new(),
                                                                      &avahi_simple_poll_free);
    // Without a poll nothing is learnt, so the daemon counts as reachable.
    if (!poll) return true;
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), &ignoreState, nullptr, &error);
    if (client) {
        avahi_client_free(client);
        return true;
    }
    return error != AVAHI_ERR_NO_DAEMON;
}

}  // namespace platform

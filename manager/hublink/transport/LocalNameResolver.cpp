#include "manager/hublink/transport/LocalNameResolver.h"

#include <atomic>

namespace {
LocalNameResolver g_standIn;
std::atomic<LocalNameResolver*> g_current{nullptr};
}  // namespace

int LocalNameResolver::resolveAddress(const std::string&, const std::string&, const addrinfo&, addrinfo** result,
                                      bool) {
    *result = nullptr;
    return 0;
}

void LocalNameResolver::freeResolvedAddresses(addrinfo* list) {
    // Each node is its own block, so the next pointer is read before the node is freed.
    while (list) {
        addrinfo* next = list->ai_next;
        delete[] reinterpret_cast<char*>(list);  // node and address are one block
        list = next;
    }
}

LocalNameResolver& LocalNameResolver::instance() {
    LocalNameResolver* r = g_current.load(std::memory_order_acquire);
    return r ? *r : g_standIn;
}

void LocalNameResolver::set(LocalNameResolver* resolver) { g_current.store(resolver, std::memory_order_release); }

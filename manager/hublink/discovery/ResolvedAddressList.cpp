/*
 * Builds a chain of addrinfo nodes by hand. Each node and its socket address are one zeroed char
 * block, so freeList releases both with a single delete[]. Ordinary addresses are pushed at the
 * head, and special ones are kept in a separate head/tail list in arrival order. release joins the
 * two lists and hands the chain over.
 */
#include "manager/hublink/discovery/ResolvedAddressList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

ResolvedAddressList::ResolvedAddressList(uint16_t port, const addrinfo& hints, bool useAllAddresses)
    : port(port), socketType(hints.ai_socktype), protocol(hints.ai_protocol), useAllAddresses(useAllAddresses) {}

ResolvedAddressList::~ResolvedAddressList() {
    freeList(ordinary);
    freeList(specialHead);
}

addrinfo* ResolvedAddressList::newNode(int family, size_t addressLength) {
    // Zeroed, so that the unused fields (canonical name, next) are null.
    auto* block = new char[sizeof(addrinfo) + addressLength]();
    auto* ai = reinterpret_cast<addrinfo*>(block);
    ai->ai_flags = AI_NUMERICHOST;
    ai->ai_family = family;
    ai->ai_socktype = socketType;
    ai->ai_protocol = protocol;
    ai->ai_addrlen = static_cast<socklen_t>(addressLength);
    ai->ai_addr = reinterpret_cast<sockaddr*>(block + sizeof(addrinfo));
    return ai;
}

void ResolvedAddressList::addIPv4(const uint8_t address[4]) {
    static const uint8_t kSetupLinkA[4] = {169, 254, 100, 100};
    static const uint8_t kSetupLinkB[4] = {192, 168, 210, 1};
    const bool special = std::memcmp(address, kSetupLinkA, 4) == 0 || std::memcmp(address, kSetupLinkB, 4) == 0;
    // A special address is dropped entirely unless all addresses are wanted.
    if (special && !useAllAddresses) return;

    addrinfo* ai = newNode(AF_INET, sizeof(sockaddr_in));
    auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, address, 4);
    if (special) {
        // Appending at the tail keeps the special addresses in the order they were answered;
        // ordinary addresses are pushed at the head instead, which reverses their order.
        if (specialTail)
            specialTail->ai_next = ai;
        else
            specialHead = ai;
        specialTail = ai;
        return;
    }
    ai->ai_next = ordinary;
    ordinary = ai;
}

void ResolvedAddressList::addIPv6(const uint8_t address[16], uint32_t scopeId) {
    addrinfo* ai = newNode(AF_INET6, sizeof(sockaddr_in6));
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, address, 16);
    sin6->sin6_scope_id = scopeId;
    ai->ai_next = ordinary;
    ordinary = ai;
}

addrinfo* ResolvedAddressList::release() {
    addrinfo* head = ordinary;
    if (!head) {
        head = specialHead;
    } else {
        addrinfo* last = head;
        while (last->ai_next) last = last->ai_next;
        // The special list is hung after the last ordinary node. The members are then cleared, so
        // the destructor frees nothing that was handed to the caller.
        last->ai_next = specialHead;
    }
    ordinary = specialHead = specialTail = nullptr;
    return head;
}

void ResolvedAddressList::freeList(addrinfo* list) {
    while (list) {
        addrinfo* next = list->ai_next;
        // The cast back to char* matches the new char[] in newNode.
        delete[] reinterpret_cast<char*>(list);
        list = next;
    }
}

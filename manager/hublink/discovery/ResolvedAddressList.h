#pragma once
// Builds the address list that a DNS-SD address lookup hands to the TCP transport:
// nodes in the layout of the system's address-information records, each allocated
// with its socket address as one block (released by LocalNameResolver's default
// freeResolvedAddresses, node after node).
//
// Order: ordinary addresses with the last one answered first, then - only when
// every address is wanted - the two addresses that hubs also carry for their own
// set-up links (169.254.100.100, 192.168.210.1), in the order they were answered.

#include <netdb.h>

#include <cstdint>

class ResolvedAddressList {
public:
    // port in host order; only the socket type and protocol of hints are copied.
    ResolvedAddressList(uint16_t port, const addrinfo& hints, bool useAllAddresses);
    ~ResolvedAddressList();
    ResolvedAddressList(const ResolvedAddressList&) = delete;
    ResolvedAddressList& operator=(const ResolvedAddressList&) = delete;

    void addIPv4(const uint8_t address[4]);
    // scopeId: the interface of a link-local address, 0 otherwise.
    void addIPv6(const uint8_t address[16], uint32_t scopeId);

    // The list (owned by the caller from now on), possibly null.
    addrinfo* release();

    static void freeList(addrinfo* list);

private:
    addrinfo* newNode(int family, size_t addressLength);

    const uint16_t port;
    const int socketType;
    const int protocol;
    const bool useAllAddresses;
    addrinfo* ordinary = nullptr;
    addrinfo* specialHead = nullptr;
    addrinfo* specialTail = nullptr;
};
